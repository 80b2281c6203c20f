// The machine sign-in file: its two views, the rewrite that keeps other writers' members, and
// the choice of the sign-in by service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"

using config::MachineCreds;
using config::MachineSession;

namespace {

// Writes the text as it is, so a test can store duplicates, wrong types or broken JSON that the
// program's own writer would not produce.
void write_creds(const std::string& text) { qvtest::write_file(config::credentials_path(), text); }

// Call it only once a file that parses is in place, because both results are dereferenced
// unchecked. The comparison is then on parsed values and not on layout.
qv::Json stored() { return *json::parse(*files::read_file(config::credentials_path())); }

}  // namespace

// The same file is loaded through both views, and each may fail without the other. A missing
// gateway_url costs only the creds, a number among the api_keys only the session; text that is not
// one JSON object costs both.
TEST(MachineCreds, ReadsEachViewJudgingOnlyItsOwnMembers) {
  qvtest::TempHome home;
  struct Case {
    std::string file;
    bool creds;
    bool session;
  };
  // A repeated member counts against the view that uses it: gateway_url twice fails the creds
  // alone, while auth_token and org_id twice fail both. White space after the object is accepted,
  // any other character is not.
  const Case cases[] = {
      {R"({"gateway_url":"https://g","auth_token":"a","refresh_token":null,"org_id":"o","api_keys":{"o":"k"}})", true, true},
      {R"({"auth_token":"a","org_id":"o","api_keys":{"o":"k"}})", false, true},
      {R"({"gateway_url":"https://g","api_keys":null})", true, false},
      {R"({"gateway_url":"https://g","api_keys":{"o":5}})", true, false},
      {R"({"gateway_url":"https://g","org_id":7})", true, false},
      {R"({"gateway_url":"https://g","gateway_url":"https://h"})", false, true},
      {R"({"gateway_url":"https://g","auth_token":"a","auth_token":"b","org_id":"o","org_id":"p"})", false, false},
      {R"({"gateway_url":"https://g","api_key":5})", false, true},
      {R"({"gateway_url":null})", false, true},
      {"{\"gateway_url\":\"https://g\"}  \n\t", true, true},
      {R"({"gateway_url":"https://g"} x)", false, false},
      {R"([{"gateway_url":"https://g"}])", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Overwrites the file within one home, so each load must read the file again and not answer
    // from an earlier row.
    write_creds(c.file);
    EXPECT_EQ(MachineCreds::load().has_value(), c.creds);
    EXPECT_EQ(MachineSession::load().has_value(), c.session);
  }
  write_creds(R"({"gateway_url":"https://g","auth_token":"a","refresh_token":null,"oauth_client_id":"c","api_key":"k",
                  "org_id":"o","api_keys":{"o":"k1","p":"k2"},"user_id":"u"})");
  auto c = MachineCreds::load();
  ASSERT_TRUE(c);
  // A null refresh_token reads as no value, and the organisation's members do not show up in this
  // view.
  EXPECT_EQ(*c, (MachineCreds{"https://g", "a", std::nullopt, "c", "k"}));
  auto s = MachineSession::load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->org_id, "o");
  EXPECT_EQ(s->api_keys, (std::map<std::string, std::string>{{"o", "k1"}, {"p", "k2"}}));
  // With the file gone both views are empty, the same answer as for a file that cannot be used.
  std::filesystem::remove(config::credentials_path());
  EXPECT_FALSE(MachineCreds::load());
  EXPECT_FALSE(MachineSession::load());
}

// Storing replaces the members this view owns and carries over the rest. The old api_key
// disappears because the new value has none, while org_id, api_keys and user_id survive.
TEST(MachineCreds, StoreKeepsOtherMembersAndOwnerOnlyPermissions) {
  qvtest::TempHome home;
  write_creds(R"({"gateway_url":"https://old","api_key":"qv_ak_old","org_id":"o","api_keys":{"o":"qv_ak_o"},"user_id":"u"})");
  ::chmod(config::credentials_path().c_str(), 0644);
  ASSERT_TRUE(MachineCreds::store({"https://new", "tok", "ref", "cli", std::nullopt}));
  EXPECT_EQ(stored(), qv::Json::parse(R"({"gateway_url":"https://new","auth_token":"tok","refresh_token":"ref",
      "oauth_client_id":"cli","org_id":"o","api_keys":{"o":"qv_ak_o"},"user_id":"u"})"));
  std::string text = *files::read_file(config::credentials_path());
  // Fixes the layout: members sorted by name, so api_keys comes first, and an indent of two
  // spaces. The 20 characters end inside the indent of the first nested member.
  EXPECT_EQ(text.substr(0, 20), "{\n  \"api_keys\": {\n  ");
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(config::credentials_path().c_str(), &st), 0);
  // The file was set to 0644 above, so this shows that storing narrows the permissions and does
  // not inherit them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary is left beside the file.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(config::credentials_path().parent_path())) {
    (void)e;
    ++entries;
  }
  // Exactly one entry, the credentials file itself.
  EXPECT_EQ(entries, 1u);

  // A file that is not an object contributes nothing.
  write_creds(R"(["x"])");
  ASSERT_TRUE(MachineCreds::store({"https://g", std::nullopt, std::nullopt, std::nullopt, "qv_ak_k"}));
  // Absent values are left out altogether; a null written for one of them would make the objects
  // differ.
  EXPECT_EQ(stored(), qv::Json::parse(R"({"gateway_url":"https://g","api_key":"qv_ak_k"})"));
}

TEST(MachineCreds, StoreCreatesTheStateFolder) {
  qvtest::TempHome home;
  // Makes sure the home starts without the folder, as the test would prove nothing if it were
  // already there.
  ASSERT_FALSE(std::filesystem::exists(config::credentials_path().parent_path()));
  ASSERT_TRUE(MachineCreds::store({"https://g", "t", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(MachineCreds::load(), (MachineCreds{"https://g", "t", std::nullopt, std::nullopt, std::nullopt}));
}

// Slashes at the end are ignored on either side, two of them included. Beyond that the addresses
// are compared as text: another letter case or an explicit :443 makes it a different service, and
// the sign-in is not used.
TEST(MachineCreds, BelongsToTheRepositorysServiceOnly) {
  qvtest::TempHome home;
  struct Case {
    std::string gateway, api_url;
    bool match;
  };
  const Case cases[] = {
      {"https://g.example", "https://g.example", true},
      {"https://g.example//", "https://g.example", true},
      {"https://g.example", "https://g.example/", true},
      {"https://G.example", "https://g.example", false},
      {"HTTPS://g.example", "https://g.example", false},
      {"https://g.example:443", "https://g.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway + " vs " + c.api_url);
    // The token is the same in each row, so only the address can decide the outcome.
    write_creds(json::compact({{"gateway_url", c.gateway}, {"auth_token", "t"}}));
    config::SyncConfig cfg;
    cfg.repo_id = "r";
    cfg.api_url = c.api_url;
    EXPECT_EQ(config::machine_creds(cfg).has_value(), c.match);
  }
}

TEST(MachineCreds, AFileThatIsNoRegularFileIsNoSignInAndNeverBlocks) {
  qvtest::TempHome home;
  // A FIFO with no writer would block a plain read for ever; the daemon and the purge read this
  // file, so it must read as absent at once.
  std::filesystem::create_directories(config::credentials_path().parent_path());
  // A FIFO nobody writes to; if one of the loads below opened it for a plain read, the test would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo(config::credentials_path().c_str(), 0600), 0);
  EXPECT_FALSE(MachineCreds::load().has_value());
  EXPECT_FALSE(config::read_credentials().has_value());
  // The combined load must return as well, with neither view filled.
  const auto both = config::CredsFile::load();
  EXPECT_FALSE(both.creds.has_value());
  EXPECT_FALSE(both.session.has_value());

  // Through a link, a regular file is read as before.
  std::filesystem::remove(config::credentials_path());
  // Lies outside the state folder, so the credentials path is nothing but a link to it.
  const auto real = home.path() / "dotfiles-credentials.json";
  qvtest::write_file(real, R"({"gateway_url":"https://g","api_keys":{"o":"k"}})");
  std::filesystem::create_symlink(real, config::credentials_path());
  ASSERT_TRUE(MachineCreds::load().has_value());
  EXPECT_EQ(MachineCreds::load()->gateway_url, "https://g");
  EXPECT_EQ(config::read_credentials()->at("api_keys").at("o"), "k");
}
