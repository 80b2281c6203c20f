/*
 * Feeds hand-built deliveries to watcher::Handler and compares the ordered text that
 * RecordingQueue noted. Most tests need no files on disk, since the outcome follows from path
 * names, delivery flags and fake git answers. HeadCheckWithRealGit lets the handler ask git
 * itself, and LiveRepository adds a real notifier, so it has to poll for results. The last table
 * checks which folders are watched at all.
 */
#include "bin/quorvane-sync/daemon/watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support/git_repo.hpp"
#include "support/temp_home.hpp"
#include "watcher_queue.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Handled {
  std::vector<std::string> calls;
  std::vector<std::string> log;
};

class WatcherHandler : public ::testing::Test {
 protected:
  // Must stay above repo, which is initialised from it: members are built in the order they are
  // declared.
  qvtest::TempDir tmp{"qv-handler-"};
  fs::path repo = tmp.path() / "repo";

  // Runs one delivery through a new handler and a new queue, so nothing, the last head included,
  // carries over between calls. The log lambda refers to the local out, so the handler must not
  // outlive this function.
  Handled handle(const notifier::Delivery& d, watcher::GitQueries git = {}) {
    auto q = std::make_shared<qvtest::RecordingQueue>();
    Handled out;
    watcher::Handler h(repo, q, std::move(git), [&](const std::string& l) { out.log.push_back(l); });
    h(d);
    out.calls = q->calls();
    return out;
  }
  notifier::Delivery rel(std::initializer_list<std::string> paths) {
    notifier::Delivery d;
    // An empty string stands for the repository folder. It needs its own branch because repo / ""
    // would add a trailing separator.
    for (const auto& p : paths) d.paths.push_back(p.empty() ? repo : repo / p);
    return d;
  }
};

TEST_F(WatcherHandler, SortsPathsIntoWork) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> want;
  };
  // Calls come out in a fixed order, git, state, full, paths, however the delivery was ordered;
  // only the paths inside one call keep their order. An ignore file causes the full pass but is
  // not listed as a path, so {"src/gen/.gitignore", "src/a.py"} ends in "paths[src/a.py]". Names
  // such as node_modules exclude a path only at the top level. The byte \xff never occurs in valid
  // UTF-8, and a path holding it is dropped.
  const Case cases[] = {
      {{".git/index"}, {"state"}},
      {{".git/refs/heads/main", "src/a.py"}, {"git", "state", "paths[src/a.py]"}},
      {{".git/logs/HEAD"}, {"state"}},
      {{".git/HEAD.lock"}, {}},
      {{".git"}, {}},
      {{".git/config"}, {"state"}},
      {{".git/MERGE_HEAD"}, {"state"}},
      {{".git/packed-refs"}, {"git", "state"}},
      {{".git/worktrees/side/HEAD"}, {"state"}},
      {{".git/objects/ab/cdef01", ".git/ORIG_HEAD", ".git/FETCH_HEAD", ".git/refs"}, {}},
      {{"node_modules/x.js", "build/out.py", ".venv/lib.py", "target/debug/a.rs", ".quorvane/x"}, {}},
      {{"src/node_modules/x.js"}, {"state", "paths[src/node_modules/x.js]"}},
      {{".hidden.py", "src/.env", "package-lock.json", "img/logo.png", "app.js.map", "credentials.json"}, {}},
      {{"icons/logo.svg"}, {"state", "paths[icons/logo.svg]"}},  // a language wins over the media table
      {{"notes.unknownext"}, {"state", "paths[notes.unknownext]"}},
      {{"newdir"}, {"state", "paths[newdir]"}},  // folders are not told apart from files
      {{""}, {"state", "paths[]"}},              // the repository folder itself, judged by its own name
      {{"a\\b.py"}, {"state", "paths[a/b.py]"}},
      {{"src/\xff.py"}, {}},
      {{"b.py", "a.py"}, {"state", "paths[b.py,a.py]"}},
      // A changed ignore pattern can take in or leave out any file: a full pass.
      {{".gitignore"}, {"state", "full"}},
      {{"src/gen/.gitignore", "src/a.py"}, {"state", "full", "paths[src/a.py]"}},
      {{"docs/.ignore"}, {"state", "full"}},
      {{".git/info/exclude"}, {"state", "full"}},
      {{"node_modules/.gitignore", ".git/info/attributes"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    notifier::Delivery d;
    for (const auto& p : c.paths) d.paths.push_back(p.empty() ? repo : repo / p);
    EXPECT_EQ(handle(d).calls, c.want);
  }
}

TEST_F(WatcherHandler, PathsOutsideTheRepositoryAreSkipped) {
  notifier::Delivery d;
  // "repository" begins with the same letters as "repo", so a plain string prefix test would let
  // it in. The last two contain the repository but do not lie inside it.
  d.paths = {tmp.path() / "elsewhere.py", tmp.path() / "repository" / "a.py", "/", repo.parent_path()};
  EXPECT_THAT(handle(d).calls, IsEmpty());
  // A hidden repository folder is judged by its own name, as any other path.
  auto hidden = std::make_shared<qvtest::RecordingQueue>();
  watcher::Handler(tmp.path() / ".hidden", hidden, {})(notifier::Delivery{{tmp.path() / ".hidden"}});
  EXPECT_THAT(hidden->calls(), IsEmpty());
}

TEST_F(WatcherHandler, LostEventsRecheckEverythingAndIgnoreThePaths) {
  // Without the flag these paths would bring a head check and "paths[src/a.py]". Neither shows up,
  // as the full pass stands in for both.
  notifier::Delivery rescan = rel({"src/a.py", ".git/HEAD"});
  rescan.rescan = true;
  auto r = handle(rescan);
  EXPECT_THAT(r.calls, ElementsAre("full", "git", "state"));
  EXPECT_THAT(r.log, ElementsAre("quorvane-sync: " + repo.string() +
                                 ": file events were lost (the OS asked for a rescan); rechecking every file"));

  notifier::Delivery failed;
  // An error alone, with no paths and no rescan flag set, leads to the same three calls; only the
  // reason in the log differs.
  failed.error = "reading inotify events: Bad file descriptor";
  auto e = handle(failed);
  EXPECT_THAT(e.calls, ElementsAre("full", "git", "state"));
  // Stops the test here if nothing was logged, since the next line reads element 0.
  ASSERT_EQ(e.log.size(), 1u);
  EXPECT_THAT(e.log[0], HasSubstr("file events were lost (reading inotify events: Bad file descriptor)"));
}

TEST_F(WatcherHandler, AFolderThatLeftQueuesAFullPass) {
  notifier::Delivery d = rel({"src/old"});
  // The folder is in both lists, so it is queued as an ordinary path besides causing the full
  // pass.
  d.folders_left = {repo / "src/old"};
  EXPECT_THAT(handle(d).calls, ElementsAre("state", "full", "paths[src/old]"));
  // Neither a skipped folder nor one inside .git causes a full pass when it leaves. The ref folder
  // still counts as a ref change and gives "git".
  notifier::Delivery skipped = rel({"node_modules", ".git/refs/heads/topic"});
  skipped.folders_left = {repo / "node_modules", repo / ".git/refs/heads/topic"};
  EXPECT_THAT(handle(skipped).calls, ElementsAre("git", "state"));
}

TEST_F(WatcherHandler, HeadCheckDecidesByThePairOfHeads) {
  struct Case {
    const char* name;
    std::optional<std::string> before, now;
    // The answer of the fake diff query: nullopt means no diff could be had, an empty list means
    // that no file differs. For c1 to c2 the first gives "full!", the second "paths![]".
    std::optional<std::vector<std::string>> diff;
    std::vector<std::string> want;
  };
  // With no earlier head, or no diff between two different heads, the whole repository is queued.
  // With no head now, or the same one, an empty urgent path list is queued. The "x" in "nothing
  // moved" must not turn up in the calls, because equal heads need no diff.
  const Case cases[] = {
      {"first sighting", std::nullopt, "c1", std::nullopt, {"swap(c1)->-", "full!", "git", "state"}},
      {"no head now", "c1", std::nullopt, std::nullopt, {"swap(-)->c1", "paths![]", "git", "state"}},
      {"nothing moved", "c1", "c1", std::vector<std::string>{"x"}, {"swap(c1)->c1", "paths![]", "git", "state"}},
      {"moved, no diff", "c1", "c2", std::nullopt, {"swap(c2)->c1", "full!", "git", "state"}},
      {"moved", "c1", "c2", std::vector<std::string>{"a.py", "b.py"},
       {"swap(c2)->c1", "paths![a.py,b.py]", "git", "state"}},
      {"moved, same tree", "c1", "c2", std::vector<std::string>{}, {"swap(c2)->c1", "paths![]", "git", "state"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> diffs;
    watcher::GitQueries git{[&](const fs::path& r) {
                              EXPECT_EQ(r, repo);
                              return c.now;
                            },
                            [&](const fs::path&, std::string_view from, std::string_view to) {
                              diffs.push_back(std::string(from) + ".." + std::string(to));
                              return c.diff;
                            }};
    auto q = std::make_shared<qvtest::RecordingQueue>();
    q->set_last_head(c.before);
    watcher::Handler(repo, q, git)(rel({".git/HEAD", "src/a.py"}));
    // The ordinary path from the same delivery comes last and is not urgent, after all the work of
    // the head check.
    auto want = c.want;
    want.push_back("paths[src/a.py]");
    EXPECT_EQ(q->calls(), want);
    // The diff is asked for once, from the old head to the new ("c1..c2"), and only when both
    // exist and differ.
    if (c.before && c.now && *c.before != *c.now) EXPECT_THAT(diffs, ElementsAre(*c.before + ".." + *c.now));
    else EXPECT_THAT(diffs, IsEmpty());
  }
}

TEST_F(WatcherHandler, HeadCheckWithRealGit) {
  qvtest::pin_git_env();
  qvtest::GitRepo g(repo);
  g.write("a.py", "a = 1\n");
  std::string c1 = g.commit_all("one");
  g.write("b.py", "b = 1\n");
  std::string c2 = g.commit_all("two");
  auto q = std::make_shared<qvtest::RecordingQueue>();
  q->set_last_head(c1);
  // No queries are passed in, so the handler has to read HEAD and the diff from the repository.
  // a.py was already in the first commit, which leaves only b.py.
  watcher::Handler(repo, q)(rel({".git/HEAD"}));
  EXPECT_THAT(q->calls(), ElementsAre("swap(" + c2 + ")->" + c1, "paths![b.py]", "git", "state"));
}

// The handler on a real notifier over a real repository.
TEST_F(WatcherHandler, LiveRepository) {
  qvtest::pin_git_env();
  qvtest::GitRepo g(repo);
  g.write("README.md", "# r\n");
  std::string c1 = g.commit_all("one");
  auto q = std::make_shared<qvtest::RecordingQueue>();
  std::vector<std::string> log;
  notifier::Options opts;
  opts.log = [&](const std::string& l) { log.push_back(l); };
  auto w = watcher::start(repo, q, std::move(opts));
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  // .git/objects is never entered, nor the top-level node_modules.
  fs::create_directories(repo / "node_modules/pkg");
  qvtest::write_file(repo / "node_modules/x.js", "x\n");
  qvtest::write_file(repo / ".hidden.py", "h\n");
  // Opening a FIFO for reading blocks until a writer appears, and none does here, so a sniff that
  // opened it would hang.
  ASSERT_EQ(::mkfifo((repo / "pipe.h").c_str(), 0600), 0);  // its language sniff must not open it
  // Written last because the wait below ends on it: the absence checks would prove little if they
  // ran before the earlier files could be reported. The file may also exist before its new folder
  // is watched, and must be reported even so.
  qvtest::write_file(repo / "src/new.py", "def f():\n    pass\n");
  auto has = [&](const std::string& p) {
    auto all = q->paths();
    return std::find(all.begin(), all.end(), p) != all.end();
  };
  ASSERT_TRUE(qvtest::wait_for([&] { return has("src/new.py"); }, 5s));
  EXPECT_TRUE(has("src"));
  EXPECT_TRUE(has("pipe.h"));
  EXPECT_FALSE(has("node_modules/x.js"));
  EXPECT_FALSE(has("node_modules"));
  EXPECT_FALSE(has(".hidden.py"));

  // A commit moves HEAD's branch: a git sync and a head check with the changed paths.
  q->set_last_head(c1);
  g.write("b.py", "b = 1\n");
  g.commit_all("two");
  auto saw = [&](const std::string& call) {
    auto calls = q->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  // Waits for the commit to be noticed before the checkout. The new branch points at the same
  // commit, so the files listed below come from comparing the seeded c1 with the second commit.
  // They include paths the handler skips as file events, so the diff is not filtered that way.
  // README.md is unchanged, and git does not track the FIFO.
  EXPECT_TRUE(qvtest::wait_for([&] { return saw("git"); }, 5s));
  // A checkout rewrites HEAD: the head check compares with the head recorded before.
  g.git({"checkout", "-q", "-b", "topic"});
  // (The commit took every file, so the diff names them all.)
  EXPECT_TRUE(qvtest::wait_for([&] { return saw("paths![.hidden.py,b.py,node_modules/x.js,src/new.py]"); }, 5s))
      << ::testing::PrintToString(q->calls());
  // Drops the watcher before log is read, as that vector has no lock of its own.
  w->reset();
  EXPECT_TRUE(log.empty());
}

TEST(WatcherFolders, WorthWatching) {
  struct Case {
    const char* rel;
    bool want;
  };
  // Skipped names count only at the top level, so "src/node_modules" is watched. Inside the
  // top-level .git just a few folders pass, matched by whole names: ".git/refs" does, ".git/refsx"
  // does not. A .git deeper down is refused with all its contents, while ".github" is an ordinary
  // folder.
  const Case cases[] = {
      {"", true},           {"src", true},          {"src/node_modules", true}, {".github/workflows", true},
      {".git", true},       {".git/refs", true},    {".git/refs/heads", true},  {".git/logs/refs", true},
      {".git/worktrees/x", true}, {".git/info", true},
      {".git/objects", false}, {".git/objects/ab", false}, {".git/hooks", false}, {".git/refsx", false},
      {"node_modules", false}, {"node_modules/pkg", false}, {"build", false}, {"__pycache__", false},
      {"vendor/lib/.git", false}, {"vendor/lib/.git/objects", false}, {"vendor/.github", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(watcher::worth_watching(c.rel), c.want);
  }
}

}  // namespace
