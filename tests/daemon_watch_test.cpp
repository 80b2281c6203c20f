// The daemon's file watcher seam on the shared state map, and GET /recommendations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/daemon/recommendations.hpp"
#include "bin/quorvane-sync/daemon/router.hpp"
#include "bin/quorvane-sync/daemon/watch_start.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "identity/repo_key.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace sd = sync_daemon;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Stores a registry entry under the folder's canonical key, with an id made from its last path
// component: a folder named "a" becomes "r-a". The ASSERT leaves only this helper, so a caller
// runs on after a failed write, with the failure recorded.
void register_folder(const fs::path& dir, bool git_state = false) {
  config::SyncConfig c;
  c.repo_id = "r-" + dir.filename().string();
  c.api_url = "http://127.0.0.1:9";
  c.sync_git_state = git_state;
  ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(dir), c).ok());
}

TEST(Recommendations, RepoFilterDecoding) {
  struct Case {
    const char* target;
    std::optional<std::string> want;
  };
  // A missing parameter and an empty value both mean no filter. The value runs to the end of the
  // target, so "&b=1" stays part of it, and "repo=" counts only directly after the "?". Broken
  // escapes such as "100%" or "a%zz" are kept as written, while %ff decodes to a byte that is not
  // UTF-8 and becomes U+FFFD, the three bytes EF BF BD.
  const Case cases[] = {
      {"/recommendations", std::nullopt},
      {"/recommendations?repo=", std::nullopt},
      {"/recommendations?repo=/home/u/app", "/home/u/app"},
      {"/recommendations?repo=%2Fhome%2fu%2Fapp", "/home/u/app"},
      {"/recommendations?repo=/home/u/my+app", "/home/u/my app"},
      {"/recommendations?repo=/a&b=1", "/a&b=1"},
      {"/recommendations?x=1&repo=/a", std::nullopt},
      {"/recommendations?repo=100%", "100%"},
      {"/recommendations?repo=a%2", "a%2"},
      {"/recommendations?repo=a%zz", "a%zz"},
      {"/recommendations?repo=%ff", "\xEF\xBF\xBD"},
      {"/recommendationsX?repo=/a", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(sd::repo_filter(c.target), c.want);
  }
}

// Calls recommendations_json directly on a state map filled by repo(), which tests the merging
// apart from the routing; only the last test of this fixture goes through route().
class RecommendationsRoute : public ::testing::Test {
 protected:
  void SetUp() override { qvtest::pin_git_env(); }
  qvtest::TempHome home;
  sd::SharedState state = std::make_shared<sd::StateMap>();

  // A registered checkout with an origin, known to the daemon, with files in its top folder.
  std::string repo(const std::string& name, const std::string& origin, const std::map<std::string, std::string>& files,
                   bool known = true) {
    qvtest::GitRepo g(home.make_dir(name));
    if (!origin.empty()) g.git({"remote", "add", "origin", origin});
    for (const auto& [f, text] : files) g.write(f, text);
    register_folder(g.path());
    std::string key = repo_key::canonical_key(g.path());
    // The empty path list queues no change; the call is there to give the key a record in the
    // state map. With `known` false the repository is in the registry alone.
    if (known) sd::enqueue_paths(*state, key, {}, false);
    return key;
  }
  std::string get(const std::string& target) { return json::compact(sd::recommendations_json(*state, target)); }
};

TEST_F(RecommendationsRoute, MergesExcludesRegisteredAndOrders) {
  const std::string a = repo("a", "https://github.com/acme/a.git",
                             {{".gitmodules", "url = https://github.com/acme/lib\n"},
                              {".env", "X=https://github.com/acme/shared\nY=https://github.com/acme/registered\n"
                                       "Z=https://github.com/Acme/Registered\n"}});
  const std::string b = repo("b b", "git@github.com:acme/b.git",
                             {{".gitmodules", "url = https://github.com/acme/lib\n"},
                              {".env.example", "X=https://github.com/acme/shared\n"},
                              {"package.json", R"({"dependencies": {"@acme/zed": "1"}})"}});
  // Registered on this machine, but the daemon has not heard of it: its slug is still excluded.
  repo("c", "https://github.com/acme/registered", {{".env", "X=https://github.com/acme/from-c\n"}}, false);

  // acme/shared has weight 2 because its two reasons differ, while acme/lib, found in both
  // .gitmodules files, has one reason and weight 1. Equal weights go by slug in byte order, which
  // puts "Acme/Registered" before "acme/lib". Exclusion compares case too: acme/registered is
  // gone, Acme/Registered stays. Nothing from c's own .env appears.
  EXPECT_EQ(get("/recommendations"),
            R"({"ok":true,"recommendations":[)"
            R"({"host":"github.com","reasons":["referenced in .env","referenced in .env.example"],"slug":"acme/shared","weight":2},)"
            R"({"host":"github.com","reasons":["referenced in .env"],"slug":"Acme/Registered","weight":1},)"
            R"({"host":"github.com","reasons":["git submodule"],"slug":"acme/lib","weight":1},)"
            R"({"reasons":["dependencies on @acme/zed"],"slug":"acme/zed","weight":1}]})");

  // One repository, named with encoded separators or "+" for its blank.
  std::string enc_b;
  // The folder name "b b" gives the blank. Other characters pass unchanged, so this works as long
  // as the temporary path itself has no "%" or "+", which the decoding would alter.
  for (char ch : b) enc_b += ch == '/' ? std::string("%2F") : ch == ' ' ? std::string("+") : std::string(1, ch);
  // With b alone, acme/shared keeps only its .env.example reason and drops from weight 2 to 1, so
  // it now sorts after acme/lib.
  EXPECT_EQ(get("/recommendations?repo=" + enc_b),
            R"({"ok":true,"recommendations":[)"
            R"({"host":"github.com","reasons":["git submodule"],"slug":"acme/lib","weight":1},)"
            R"({"host":"github.com","reasons":["referenced in .env.example"],"slug":"acme/shared","weight":1},)"
            R"({"reasons":["dependencies on @acme/zed"],"slug":"acme/zed","weight":1}]})");
  // Only the canonical text matches: a trailing separator or an unknown folder gives nothing.
  EXPECT_EQ(get("/recommendations?repo=" + a + "/"), R"({"ok":true,"recommendations":[]})");
  EXPECT_EQ(get("/recommendations?repo=/no/such"), R"({"ok":true,"recommendations":[]})");
}

TEST_F(RecommendationsRoute, ServedThroughTheRouterOnceInstalled) {
  repo("a", "", {{".env", "X=https://github.com/acme/w\n"}});
  sd::WatcherMap watchers;
  // The seams are shared by the whole process, so they are put back after the call; otherwise the
  // default jobs would stay installed for later tests.
  auto saved = sd::seams();
  sd::install_default_seams();
  auto r = sd::route(state, watchers, "GET", "/recommendations?repo=", "");
  sd::seams() = saved;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::compact(r.body),
            R"({"ok":true,"recommendations":[{"host":"github.com","reasons":["referenced in .env"],"slug":"acme/w","weight":1}]})");
}

// The watcher seam: a registered repository's edits reach its record without any request.
TEST(DaemonWatch, EditsReachTheStateMap) {
  qvtest::pin_git_env();
  qvtest::TempHome home;
  qvtest::GitRepo g(home.make_dir("repo"));
  g.write("README.md", "# r\n");
  g.commit_all("one");
  register_folder(g.path(), true);
  const std::string key = repo_key::canonical_key(g.path());
  auto state = std::make_shared<sd::StateMap>();
  // Declared after the home folder and the state map, so an early return from a failed ASSERT
  // destroys the watchers before the things they use.
  sd::WatcherMap watchers;
  auto saved = sd::seams();
  sd::install_default_seams();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sd::ensure_watched(state, watchers, key).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("quorvane-sync: watching " + key));

  // These two are written before src/new.py, so once that later file is pending, the checks below
  // would be expected to find them too if they were not filtered out.
  g.write("node_modules/x.js", "x\n");
  g.write(".hidden.py", "h\n");
  g.write("src/new.py", "def f():\n    pass\n");
  // Copies the record under the lock, so the checks read a steady snapshot while the watcher goes
  // on changing the map. A repository without a record gives an empty one, which lets the polling
  // start before the first event.
  auto record = [&] {
    auto locked = state->lock();
    auto* s = locked.find(key);
    return s ? *s : sd::RepoState{};
  };
  EXPECT_TRUE(qvtest::wait_for([&] { return record().pending.count("src/new.py") > 0; }, 5s));
  auto s = record();
  // Watched edits are not urgent: they go through the quiet time instead of running at the next
  // tick.
  EXPECT_FALSE(s.urgent);
  EXPECT_TRUE(s.git_state);
  EXPECT_EQ(s.pending.count("node_modules/x.js"), 0u);
  EXPECT_EQ(s.pending.count(".hidden.py"), 0u);
  // No worker runs here, so the pending paths stay in the record, and last_head is already the
  // first commit before the second one is made.
  EXPECT_EQ(s.last_head, gitstate::git(g.path(), {"rev-parse", "HEAD"}));

  // A commit: the branch ref moves, so a git history sync is queued.
  g.commit_all("two");
  EXPECT_TRUE(qvtest::wait_for([&] { return record().git; }, 5s));
  watchers.lock()->clear();  // stops the watcher before the folders go
  sd::seams() = saved;
}

}  // namespace
