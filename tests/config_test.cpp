/*
 * Checks how the repository registry, a JSON file under the home folder, is read, written and
 * turned into settings and identities. A test sets up a temporary home first, because the registry
 * path depends on it, then writes registry text by hand and calls the config functions on it. The
 * strict reader refuses the whole file for one bad entry, while the raw lookups still answer for
 * the others. Values or warnings kept for the life of a process are checked in a newly executed
 * copy, which must share the parent's home to see the same file.
 */
#include "bin/quorvane-sync/config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "identity/repo_key.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using qvtest::read_text;
using qvtest::ScopedEnv;
using qvtest::TempDir;
using qvtest::TempHome;
using qvtest::write_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Asks for the path at each call instead of keeping it, since successive tests, and even turns of
// one loop, have different homes.
fs::path registry() { return repo_key::repos_registry_path(); }

// Values kept once per process are checked in a freshly executed copy of the test program
// (a plain fork would inherit them): `body` runs there and writes to standard error.
#define EXPECT_IN_FRESH_PROCESS(body, stderr_matcher)                          \
  do {                                                                         \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                            \
    EXPECT_EXIT(                                                               \
        {                                                                      \
          body;                                                                \
          std::fflush(stderr);                                                 \
          _exit(0);                                                            \
        },                                                                     \
        testing::ExitedWithCode(0), stderr_matcher);                          \
  } while (0)

// A temporary HOME that the fresh copy of EXPECT_IN_FRESH_PROCESS, which re-runs the test from
// its start, finds in its inherited environment and uses instead of making one of its own.
class SharedHome {
 public:
  // In the first process the variable is unset, so a home is made and its path exported. In the
  // re-executed copy the variable is set, so HOME is pointed at the parent's folder and home_
  // stays empty.
  SharedHome() {
    if (const char* inherited = getenv(VAR)) {
      setenv("HOME", inherited, 1);
      return;
    }
    home_.emplace();
    setenv(VAR, home_->path().c_str(), 1);
  }
  // Only the process that made the home withdraws the variable. Left set, it would make a later
  // SharedHome in this process adopt a folder that is no longer its own.
  ~SharedHome() {
    if (home_) unsetenv(VAR);
  }
  // A copy's destructor would unset the variable while the other object still relied on it.
  SharedHome(const SharedHome&) = delete;
  SharedHome& operator=(const SharedHome&) = delete;

 private:
  static constexpr const char* VAR = "QV_CONFIG_TEST_SHARED_HOME";
  std::optional<TempHome> home_;
};

// Sets the nine members that the byte-for-byte test expects in the written entry, including the
// four optional texts, so a member lost on writing or reading shows up in a comparison.
config::SyncConfig full_entry() {
  config::SyncConfig c;
  c.repo_id = "r-1";
  c.org_id = "org";
  c.api_url = "https://svc.example";
  c.auth_token = "tok";
  c.refresh_token = "ref";
  c.oauth_client_id = "cli";
  c.sync_git_state = true;
  c.include_ignored = true;
  c.sync_disabled = true;
  return c;
}

TEST(Registry, RoundTripKeepsOtherEntriesAndTheirUnknownMembers) {
  TempHome home;
  // The entry holds two members that SyncConfig does not carry, connector_id and x. They survive
  // only if the writer works on the raw JSON and not on parsed settings.
  write_file(registry(), R"({"/b": {"repo_id": "b", "api_url": "u", "connector_id": "c/1", "x": [1]}})");
  config::SyncConfig minimal;
  minimal.repo_id = "a";
  minimal.api_url = "https://a.example";
  ASSERT_TRUE(config::put_repo_entry("/a", minimal).ok());
  ASSERT_TRUE(config::put_repo_entry("/c", full_entry()).ok());

  const config::RepoMap map = config::load_repo_map();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("/a"), minimal);
  EXPECT_EQ(map.at("/c"), full_entry());
  EXPECT_EQ(map.at("/b").repo_id, "b");
  EXPECT_EQ(config::registry_entry("/b")->at("connector_id"), "c/1");
  EXPECT_EQ(config::registry_entry("/b")->at("x"), qv::Json::parse("[1]"));
  // Absent optional texts are left out, not written as null.
  EXPECT_FALSE(config::registry_entry("/a")->contains("org_id"));

  // The word struct is needed because a function is also called stat. The mask 0777 below drops
  // the file type bits, leaving 0600: read and write for the owner alone.
  struct stat st {};
  ASSERT_EQ(stat(registry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file ends at the closing brace, with no newline after it.
  EXPECT_EQ(read_text(registry()).back(), '}');
  // After two writes the folder holds the registry alone, so neither a temporary file nor a lock
  // file may be left beside it.
  for (const auto& e : fs::directory_iterator(registry().parent_path()))
    EXPECT_EQ(e.path().filename(), "sync-repos.json");

  // Replacing an entry replaces it whole.
  ASSERT_TRUE(config::put_repo_entry("/b", minimal).ok());
  // A put builds the entry from SyncConfig alone, so connector_id goes. A caller that must keep
  // such members uses edit_repo_entry.
  EXPECT_FALSE(config::registry_entry("/b")->contains("connector_id"));
}

TEST(Registry, RewriteKeepsOtherEntriesByteForByteAndWritesMembersInEntryOrder) {
  TempHome home;
  // Already in the writer's two-space layout, but with members out of alphabetical order (zeta
  // before alpha, y before x), so a writer that sorted members would change these bytes.
  const std::string other =
      "  \"/b\": {\n"
      "    \"repo_id\": \"b\",\n"
      "    \"connector_id\": \"conn-7\",\n"
      "    \"api_url\": \"u\",\n"
      "    \"zeta\": [\n      1,\n      \"two\"\n    ],\n"
      "    \"alpha\": {\n      \"y\": 1,\n      \"x\": 2\n    }\n"
      "  }";
  write_file(registry(), "{\n" + other + "\n}");
  config::SyncConfig c = full_entry();
  // "/c" is put before "/a", yet the expected text runs /a, /b, /c: a new entry goes to its place
  // by key, not to the end.
  ASSERT_TRUE(config::put_repo_entry("/c", c).ok());
  ASSERT_TRUE(config::put_repo_entry("/a", c).ok());
  const std::string entry =
      "{\n"
      "    \"repo_id\": \"" + c.repo_id + "\",\n"
      "    \"org_id\": \"" + *c.org_id + "\",\n"
      "    \"api_url\": \"" + c.api_url + "\",\n"
      "    \"auth_token\": \"" + *c.auth_token + "\",\n"
      "    \"refresh_token\": \"" + *c.refresh_token + "\",\n"
      "    \"oauth_client_id\": \"" + *c.oauth_client_id + "\",\n"
      "    \"sync_git_state\": true,\n"
      "    \"include_ignored\": true,\n"
      "    \"sync_disabled\": true\n"
      "  }";
  EXPECT_EQ(read_text(registry()), "{\n  \"/a\": " + entry + ",\n" + other + ",\n  \"/c\": " + entry + "\n}");
}

TEST(Registry, WriterNeverReplacesARegistryItCannotParse) {
  TempHome home;
  // The text breaks off inside an entry. If the writer took it for an empty registry, the put
  // would wipe out whatever the user could still rescue, so it must fail and leave the file as it
  // was.
  write_file(registry(), "{\"/a\": {\"repo_id\": ");
  auto r = config::put_repo_entry("/b", full_entry());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "parse the repo registry");
  EXPECT_EQ(read_text(registry()), "{\"/a\": {\"repo_id\": ");
}

TEST(Registry, WholeOrNothing) {
  struct Case {
    const char* what;
    const char* text;
    // Expected keys in sorted order, whatever the order in the text: the first case writes /b
    // before /a and expects /a, /b. An empty list means the whole registry was refused.
    std::vector<std::string> keys;
  };
  // Null counts as absent for org_id but is refused for a flag, api_url or repo_id. A repeated
  // top-level key is settled before entries are checked, so the bad first "/a" does no harm,
  // whereas a member repeated inside an entry is refused.
  const Case cases[] = {
      {"two valid", R"({"/b": {"repo_id": "2"}, "/a": {"repo_id": "1", "org_id": null}})", {"/a", "/b"}},
      {"trailing white space", "{\"/a\": {\"repo_id\": \"1\"}}\n\t ", {"/a"}},
      {"unknown members", R"({"/a": {"repo_id": "1", "pending_deletion_at": 5}})", {"/a"}},
      {"later top-level name wins", R"({"/a": {"api_url": 1}, "/a": {"repo_id": "1"}})", {"/a"}},
      {"one entry lacks repo_id", R"({"/a": {"repo_id": "1"}, "/b": {"api_url": "u"}, "/c": {"repo_id": "3"}})", {}},
      {"null flag", R"({"/a": {"repo_id": "1", "sync_disabled": null}})", {}},
      {"null api_url", R"({"/a": {"repo_id": "1", "api_url": null}})", {}},
      {"null repo_id", R"({"/a": {"repo_id": null}})", {}},
      {"numeric org_id", R"({"/a": {"repo_id": "1", "org_id": 7}})", {}},
      {"member twice in an entry", R"({"/a": {"repo_id": "1", "repo_id": "2"}})", {}},
      {"entry not an object", R"({"/a": "r"})", {}},
      {"text after the object", R"({"/a": {"repo_id": "1"}} x)", {}},
      {"top level array", R"([{"repo_id": "1"}])", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    write_file(registry(), c.text);
    std::vector<std::string> got;
    for (const auto& p : config::registered_repos()) got.push_back(p.string());
    EXPECT_EQ(got, c.keys);
  }
}

TEST(Registry, MissingApiUrlFollowsTheEnvironmentAtEachRead) {
  TempHome home;
  write_file(registry(), R"({"/a": {"repo_id": "1"}})");
  {
    ScopedEnv url("QUORVANE_API_URL", "http://127.0.0.1:9");
    EXPECT_EQ(config::load_repo_map().at("/a").api_url, "http://127.0.0.1:9");
  }
  {
    // A variable that is set but empty is taken as it stands and does not fall back to the
    // built-in address.
    ScopedEnv url("QUORVANE_API_URL", "");
    EXPECT_EQ(config::load_repo_map().at("/a").api_url, "");
  }
  // With the variable unset the built-in address applies. Only its form is fixed here: https, and
  // no slash at the end.
  ScopedEnv url("QUORVANE_API_URL", std::nullopt);
  const std::string built_in = config::load_repo_map().at("/a").api_url;
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  EXPECT_FALSE(built_in.ends_with("/")) << built_in;
}

TEST(Registry, MalformedEntryIsReportedOncePerProcess) {
  SharedHome home;
  write_file(registry(), R"({"/good": {"repo_id": "1"}, "/bad": {"repo_id": 5}})");
  // The matcher compares the whole of standard error, so a second warning from the three reads
  // below, or the "entries seen" line, would fail it. The text contains the registry path, which
  // is why both processes need one home.
  const std::string one_warning = "quorvane-sync: ignoring the repository registry " + registry().string() +
                                  ": its entry \"/bad\" is malformed (\"repo_id\" is not a text); no "
                                  "repository is synced until it is fixed\n";
  EXPECT_IN_FRESH_PROCESS(
      {
        const bool none = config::load_repo_map().empty() && config::registered_repos().empty() &&
                          !config::SyncConfig::load("/good").ok();
        std::fprintf(stderr, "%s", none ? "" : "entries seen\n");
      },
      testing::Eq(one_warning));

  // The second copy also starts the test from the top: it writes the bad registry again, passes
  // over the first check, writes this good one and then runs its own body. No warning may precede
  // the 1.
  write_file(registry(), R"({"/good": {"repo_id": "1"}})");
  EXPECT_IN_FRESH_PROCESS(std::fprintf(stderr, "%zu\n", config::load_repo_map().size()), testing::Eq("1\n"));
}

TEST(Registry, LoadFindsEntriesThroughLinksAndForDeletedFolders) {
  TempHome home;
  const fs::path repo = home.make_dir("work/repo");
  const fs::path link = home.path() / "link";
  fs::create_directory_symlink(repo, link);
  // This folder is never created, so its path cannot be resolved on disk and the entry must be
  // found by the path text itself.
  const std::string gone = (home.path() / "gone").string();
  // A braced list of pairs that each begin with a text becomes a JSON object, here with two keys.
  // The first is the canonical path, so loading through the link works only if the link is
  // resolved.
  write_file(registry(), qv::Json{{repo_key::canonical_key(repo), {{"repo_id", "r"}}},
                                  {gone, {{"repo_id", "g"}}}}.dump());
  EXPECT_EQ(config::SyncConfig::load(link)->repo_id, "r");
  EXPECT_EQ(config::SyncConfig::load(gone)->repo_id, "g");
  // Cut at the zero byte, as a C string would be, this path would name the registered link and
  // succeed. It has to be refused instead.
  EXPECT_FALSE(config::SyncConfig::load(link.string() + std::string(1, '\0') + "x").ok());
  // The folder exists and contains a registered repository, but that does not make it registered.
  // The message names the resolved path.
  auto missing = config::SyncConfig::load(home.path() / "work");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "repo not registered for sync (" + fs::canonical(home.path() / "work").string() + ")");
}

TEST(Registry, StateBucketIdentifier) {
  struct Case {
    const char* what;
    qv::Json entry;
    std::optional<std::string> expected;
  };
  // connector_id is used if it is a non-empty text, otherwise repo_id under the same test,
  // otherwise nothing. The identifier comes back raw: "c/1" keeps its slash here.
  const Case cases[] = {
      {"connector wins", {{"connector_id", "c/1"}, {"repo_id", "r"}}, "c/1"},
      {"empty connector falls through", {{"connector_id", ""}, {"repo_id", "abc"}}, "abc"},
      {"non-text connector falls through", {{"connector_id", 3}, {"repo_id", "abc"}}, "abc"},
      {"numeric repo id", {{"repo_id", 7}}, std::nullopt},
      {"empty ids", {{"connector_id", ""}, {"repo_id", ""}}, std::nullopt},
      {"not an object", "r", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    // Another entry that the full reader refuses does not hide this one's bucket.
    write_file(registry(), qv::Json{{"/repo", c.entry}, {"/other", {{"api_url", 1}}}}.dump());
    EXPECT_EQ(config::state_bucket_id("/repo"), c.expected);
  }
  // This home is new and has no registry yet. A missing file and one that cannot be parsed both
  // give no identifier.
  TempHome home;
  EXPECT_EQ(config::state_bucket_id("/repo"), std::nullopt);
  write_file(registry(), "not json");
  EXPECT_EQ(config::state_bucket_id("/repo"), std::nullopt);
}

// One resolution gives every part of a repository's identity from one reading of the registry,
// through a symbolic link as through the folder itself; a later resolution sees the registry anew.
TEST(RepoIdentity, ResolvesEveryPartFromOneReading) {
  TempHome home;
  const fs::path folder = home.make_dir("work/repo");
  const fs::path link = home.path() / "link";
  fs::create_directory_symlink(folder, link);
  const std::string canonical = repo_key::canonical_key(folder);
  write_file(registry(), qv::Json{{canonical, {{"repo_id", "r-1"}, {"connector_id", "c/2"}}}}.dump());

  const config::RepoIdentity id = config::RepoIdentity::resolve(link);
  // root keeps the path as the caller gave it, while canonical, dir_key and state_dir are those of
  // the folder behind the link.
  EXPECT_EQ(id.root, link);
  EXPECT_EQ(id.canonical, canonical);
  ASSERT_TRUE(id.entry);
  EXPECT_EQ(id.entry->at("repo_id"), "r-1");
  EXPECT_EQ(id.dir_key, repo_key::dir_key(folder));
  // The identifier is made fit for a folder name: "c/2" becomes "c_2", so the slash adds no
  // further level to state_dir. Further down, "r-1" likewise becomes "r_1".
  EXPECT_EQ(id.bucket, "c_2");
  EXPECT_EQ(id.state_dir, repo_key::repo_state_root(folder) / "c_2");
  EXPECT_EQ(id.state_file("sync-state.json"), id.state_dir / "sync-state.json");
  ASSERT_TRUE(id.config.ok()) << id.config.error().to_string();
  EXPECT_EQ(id.config->repo_id, "r-1");

  write_file(registry(), "{}");
  // What was read stays: a job takes its settings from its identity, not from a second reading.
  EXPECT_EQ(id.config->repo_id, "r-1");
  // A folder without an entry still gets a usable state folder under a fixed bucket name; only the
  // settings carry the error.
  const config::RepoIdentity gone = config::RepoIdentity::resolve(link);
  EXPECT_FALSE(gone.entry);
  EXPECT_EQ(gone.bucket, "_unregistered");
  EXPECT_EQ(gone.state_dir, repo_key::repo_state_root(folder) / "_unregistered");
  ASSERT_FALSE(gone.config.ok());
  EXPECT_EQ(gone.config.error().message(), "repo not registered for sync (" + canonical + ")");

  // An unusable other entry keeps the raw entry and its bucket but fails the settings, as
  // SyncConfig::load does.
  write_file(registry(), qv::Json{{canonical, {{"repo_id", "r-1"}}}, {"/other", {{"api_url", 1}}}}.dump());
  ::testing::internal::CaptureStderr();
  // Both calls finish and the capture ends before the first ASSERT. An early return with the
  // capture still on would swallow later output and make the next capture abort.
  const config::RepoIdentity spoiled = config::RepoIdentity::resolve(link);
  const auto loaded = config::SyncConfig::load(link);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(spoiled.entry);
  EXPECT_EQ(spoiled.bucket, "r_1");
  ASSERT_FALSE(spoiled.config.ok());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(spoiled.config.error().message(), loaded.error().message());
}

TEST(Config, DaemonAddressIsReadOncePerProcess) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // Unset gives the default, and an empty value is kept as empty. The byte 0xff cannot occur in
  // UTF-8 text, and that value gives the default too.
  const Case cases[] = {{std::nullopt, "127.0.0.1:7077"}, {"", ""}, {"127.0.0.1:9999", "127.0.0.1:9999"},
                        {std::string("\xff"), "127.0.0.1:7077"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_IN_FRESH_PROCESS(
        {
          ScopedEnv addr("QUORVANE_DAEMON_ADDR", c.value);
          const std::string first = config::daemon_addr();
          setenv("QUORVANE_DAEMON_ADDR", "127.0.0.1:1", 1);
          std::fprintf(stderr, "%s|%s", first.c_str(), config::daemon_addr().c_str());
        },
        testing::Eq(c.expected + "|" + c.expected));
  }
}

}  // namespace

namespace {

// Two processes and several threads register repositories at once: under the registry lock no
// registration is lost to another writer's read-modify-write; new folders and files are private.
TEST(Registry, ConcurrentWritersLoseNothingAndStatePermissionsArePrivate) {
  TempHome home;
  // Stops at the first failed put. Each writer has its own prefix, so no two write the same key
  // and a missing entry can only be a lost one.
  auto put_many = [](const std::string& prefix) {
    for (int i = 0; i < 15; ++i) {
      config::SyncConfig c;
      c.repo_id = prefix + std::to_string(i);
      c.api_url = "https://a.example";
      if (!config::put_repo_entry("/" + prefix + std::to_string(i), c).ok()) return false;
    }
    return true;
  };
  // The fork comes before the threads start, because a child gets only the calling thread and
  // could inherit a lock held by another one for good.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit keeps the child from running the parent's cleanup, which would remove the home while
  // others still write to it. The exit status carries the result back.
  if (child == 0) ::_exit(put_many("child") ? 0 : 1);
  std::thread t1([&] { EXPECT_TRUE(put_many("t1-")); });
  std::thread t2([&] { EXPECT_TRUE(put_many("t2-")); });
  // The joins come before the next ASSERT, which returns on failure: destroying a thread that is
  // still joinable ends the program.
  t1.join();
  t2.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Three writers with 15 entries each make 45. The count is taken only after the threads and the
  // child have finished.
  EXPECT_EQ(config::load_repo_map().size(), 45u);

  struct stat st {};
  ASSERT_EQ(::stat(repo_key::state_home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(registry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An entry edit keeps every member it does not touch and refuses a missing entry.
TEST(Registry, EditEntryKeepsUnknownMembers) {
  TempHome home;
  write_file(registry(), R"({"/b": {"repo_id": "b", "connector_id": "c/1", "x": [1]}})");
  // The callback changes the raw entry in place, and an empty result tells the editor to go on and
  // save it.
  ASSERT_TRUE(config::edit_repo_entry("/b", [](qv::Json& e) -> qv::Result<void> {
                e["repo_id"] = "b2";
                e.erase("connector_id");
                return {};
              }).ok());
  auto entry = config::registry_entry("/b");
  ASSERT_TRUE(entry);
  // The compact text fixes the order as well: the changed repo_id stays ahead of x, and the
  // removed member leaves no trace.
  EXPECT_EQ(json::compact(*entry), R"({"repo_id":"b2","x":[1]})");
  auto missing = config::edit_repo_entry("/nope", [](qv::Json&) -> qv::Result<void> { return {}; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "repo not registered for sync (/nope)");
}

// Both writers leave the entries they do not change byte for byte, members in the order the
// user or another program wrote them.
TEST(Registry, WritersKeepOtherEntriesAsWritten) {
  TempHome home;
  // Written on one line, while the expected text is indented: a rewrite lays the white space out
  // anew but keeps z ahead of repo_id.
  write_file(registry(), R"({"/a": {"z": 1, "repo_id": "a", "api_url": "u"}, "/b": {"repo_id": "b"}})");
  const std::string kept = "  \"/a\": {\n    \"z\": 1,\n    \"repo_id\": \"a\",\n    \"api_url\": \"u\"\n  }";
  ASSERT_TRUE(config::edit_repo_entry("/b", [](qv::Json& e) -> qv::Result<void> {
                e["sync_disabled"] = true;
                return {};
              }).ok());
  std::string text = *files::read_file(registry());
  EXPECT_THAT(text, HasSubstr(kept));
  EXPECT_EQ(config::registry_entry("/b")->at("sync_disabled"), true);

  config::SyncConfig c;
  c.repo_id = "c";
  c.api_url = "u";
  ASSERT_TRUE(config::put_repo_entry("/c", c).ok());
  text = *files::read_file(registry());
  EXPECT_THAT(text, HasSubstr(kept));
  // The flag added by the earlier edit follows repo_id and must survive the later put of "/c", so
  // each writer preserves the other's work.
  EXPECT_THAT(text, HasSubstr("\"/b\": {\n    \"repo_id\": \"b\",\n    \"sync_disabled\": true\n  }"));
  EXPECT_EQ(config::load_repo_map().size(), 3u);
}

}  // namespace
