// The built quorvane-sync run as a child process in a temporary HOME: wake-up commands against a
// recording stand-in for the daemon, their in-process fallback against the graph-service
// stand-in, the agent hook input, and the error report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "bin/quorvane-sync/config/config.hpp"
#include "identity/repo_key.hpp"
#include "support/fake_daemon.hpp"
#include "support/git_repo.hpp"
#include "upload_world.hpp"
#include "util/proc.hpp"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

class Cli : public ::testing::Test {
 protected:
  // Each test starts from one commit with two files in a registered repository. Expected numbers
  // further down rest on this: five elements for the first git-sync are the commit, its two files,
  // the author and the branch.
  void SetUp() override {
    repo.write("a.py", "def alpha():\n    return 1\n");
    repo.write("sub/b.py", "class Beta:\n    pass\n");
    head = repo.commit_all("first");
    world.register_repo(repo.path());
    // Requests and reports carry the resolved path, so expectations use root while the commands
    // are given repo.path().
    root = fs::canonical(repo.path());
  }

  // Runs the program with the daemon address `addr` (the recording stand-in by default).
  proc::Output run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                   std::optional<fs::path> cwd = std::nullopt, std::optional<std::string> addr = std::nullopt) {
    std::vector<std::string> argv{(qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options opts;
    opts.input = std::move(input);
    opts.cwd = std::move(cwd);
    // Without an address the child talks to the recording daemon; tests that want nobody listening
    // pass closed_addr() instead.
    opts.env = {"QUORVANE_DAEMON_ADDR=" + addr.value_or(daemon.addr())};
    opts.timeout = std::chrono::seconds(60);
    auto out = proc::run(argv, opts);
    // A child that ends with a failing status still counts as a successful run here, which lets
    // tests check exit_code themselves. Only a run that gave no result fails at this point.
    EXPECT_TRUE(out.ok());
    // After a failed run the caller gets an empty result, so it can go on to its own checks
    // without reading a missing value.
    return out.ok() ? std::move(out).value() : proc::Output{};
  }

  // Loads the stored entry, changes one switch and puts it back under the canonical key, which
  // keeps the other settings. A failed ASSERT in here leaves only this helper, not the test that
  // called it.
  void set_disabled() {
    config::SyncConfig cfg = config::SyncConfig::load(root).value();
    cfg.sync_disabled = true;
    ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(root), cfg).ok());
  }

  // Must be declared before repo, whose initializer asks world for its home folder; members are
  // built in the order they are declared.
  qvtest::UploadWorld world;
  qvtest::FakeDaemon daemon;
  qvtest::GitRepo repo{world.home() / "work" / "repo"};
  std::string head;
  fs::path root;
};

TEST_F(Cli, NotifyPostsTheListAsGivenAndPrintsNothing) {
  // Three paths are passed in two options with a.py twice. The request must hold them in this
  // order with the duplicate kept, so the command neither sorts nor filters the list.
  auto out = run({"notify", "--repo", repo.path().string(), "--paths", "sub/b.py,a.py", "--paths", "a.py"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out + out.err, "");
  auto reqs = daemon.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/notify");
  EXPECT_EQ(reqs[0].json(), (qv::Json{{"paths", {"sub/b.py", "a.py", "a.py"}}, {"repo", root.string()}}));
  // The daemon accepted the request, so the command itself uploaded nothing.
  EXPECT_TRUE(world.svc().chunks().empty());

  // catchup asks for a full pass: no paths.
  out = run({"catchup", "--repo", repo.path().string()});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out + out.err, "");
  ASSERT_EQ(daemon.requests().size(), 2u);
  EXPECT_EQ(daemon.requests()[1].json(), (qv::Json{{"paths", qv::Json::array()}, {"repo", root.string()}}));
}

TEST_F(Cli, WithoutADaemonTheWorkRunsHereAndPrintsOnlyItsResult) {
  // A status of 400 or 500 is a daemon that answers but does not take the work, and 0 a port where
  // nothing listens. Both must lead to the same result: the command does the sync in its own
  // process.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int daemon_status;  // 0: nothing listens
    std::string line;   // the report line, as a regular expression
  } cases[] = {
      {"daemon refuses", {"catchup"}, 400,
       "quorvane-sync: synced elements=[1-9][0-9]* deletes=0 batches=1 branch=main sha=" + head.substr(0, 12)},
      {"no daemon, nothing changed", {"notify"}, 0, "quorvane-sync: nothing to sync"},
      {"edited file", {"notify", "--paths", "a.py"}, 500,
       "quorvane-sync: synced elements=[1-9][0-9]* deletes=1 batches=1 branch=main sha=" + head.substr(0, 12)},
      {"branch switch without commits", {"branch-switch", "--from", "", "--to", ""}, 0,
       "quorvane-sync: nothing to sync"},
  };
  // The rows share one repository and one graph, so their order matters. The catchup uploads both
  // files, the notify after it finds nothing new, the edit gives a second upload, and the branch
  // switch again finds nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The edit has to wait for its own row; made earlier, it would give the "nothing changed" row
    // something to upload.
    if (std::string(c.what) == "edited file") repo.write("a.py", "def alpha():\n    return 2\n");
    daemon.answer(c.daemon_status ? c.daemon_status : 200);
    std::vector<std::string> args = c.args;
    // Goes in right after the subcommand, ahead of the row's own options.
    args.insert(args.begin() + 1, {"--repo", repo.path().string()});
    auto out = run(args, std::nullopt, std::nullopt,
                   c.daemon_status ? std::nullopt : std::optional<std::string>(qvtest::closed_addr()));
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, "");
    // The failed attempt to reach the daemon must leave no trace in the output, since the work was
    // done all the same.
    EXPECT_THAT(out.err, Not(HasSubstr("unreachable")));
    EXPECT_THAT(out.err, Not(HasSubstr("refused")));
    // Cuts the final line break and then keeps what follows the last one left. With "x\ny\n" this
    // gives "y"; with a single line rfind finds nothing, and adding one to npos wraps to 0, so the
    // whole line stays.
    std::string last = out.err.substr(0, out.err.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_TRUE(std::regex_match(last, std::regex(c.line))) << out.err;
  }
  // One chunk from the catchup and one from the edited file; the two "nothing to sync" rows sent
  // none.
  EXPECT_EQ(world.svc().chunks().size(), 2u);
}

// Each row depends on what the one before it has synced. The first git-sync sends five elements,
// the repeat only the two that are sent again, and the backfill ignores that progress and sends
// five once more.
TEST_F(Cli, GitHistoryCommandsUploadHereWhenNoDaemonAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string report;  // the last line of standard error
  } cases[] = {
      // One commit with two changed files, its author and the branch main.
      {{"git-sync"}, "quorvane-sync: git-sync pushed 5 elements (1 batches)"},
      // Nothing new since: the author and the branch again.
      {{"git-sync"}, "quorvane-sync: git-sync pushed 2 elements (1 batches)"},
      // The whole history whatever was synced.
      {{"git-backfill"}, "quorvane-sync: git-backfill pushed 5 elements (1 batches, all refs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--repo", repo.path().string()});
    auto out = run(args, std::nullopt, std::nullopt, qvtest::closed_addr());
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, "");
    std::string last = out.err.substr(0, out.err.empty() ? 0 : out.err.size() - 1);
    EXPECT_EQ(last.substr(last.rfind('\n') + 1), c.report) << out.err;
  }
  // One batch for each of the three commands, the repeat included.
  EXPECT_EQ(world.svc().chunks().size(), 3u);
  EXPECT_TRUE(daemon.requests().empty());
}

// These commands can be called for folders nobody registered, so they must end with status 0, no
// output and no work. Five commands, two kinds of folder, and a daemon present or absent make
// twenty runs.
TEST_F(Cli, UnregisteredOrDisabledFoldersAreLeftAloneSilently) {
  const fs::path other = world.home() / "work" / "plain";
  fs::create_directories(other);
  const std::vector<std::vector<std::string>> commands = {
      {"notify", "--paths", "a.py"}, {"catchup"}, {"branch-switch", "--from", "a", "--to", "b"},
      {"git-sync"}, {"git-state-sync"}};
  // The first round uses a plain folder that was never registered, the second the registered
  // repository after its sync is switched off.
  for (int disabled = 0; disabled < 2; ++disabled) {
    if (disabled) set_disabled();
    const fs::path folder = disabled ? repo.path() : other;
    for (const auto& cmd : commands) {
      SCOPED_TRACE(cmd[0] + (disabled ? " disabled" : " unregistered"));
      // Both ways out are covered: with a daemon no request may be sent, and without one the
      // fallback may not start.
      for (bool with_daemon : {true, false}) {
        std::vector<std::string> args = cmd;
        args.insert(args.begin() + 1, {"--repo", folder.string()});
        auto out = run(args, std::nullopt, std::nullopt,
                       with_daemon ? std::nullopt : std::optional<std::string>(qvtest::closed_addr()));
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_EQ(out.out + out.err, "");
      }
    }
  }
  // Requests and chunks pile up over the runs, so one look at the end covers the whole loop.
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_TRUE(world.svc().chunks().empty());
}

TEST_F(Cli, GitStateSyncReconcilesHereWithoutADaemon) {
  // The setting is stored before the first run, through the same load, change and put as in
  // set_disabled().
  config::SyncConfig cfg = config::SyncConfig::load(root).value();
  cfg.sync_git_state = true;
  ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(root), cfg).ok());
  // Gives the working tree something to report: the commit from SetUp left it with no changes.
  repo.write("untracked.txt", "new\n");

  // First with the daemon answering: the command hands the work over, prints nothing and uploads
  // nothing.
  auto out = run({"git-state-sync", "--repo", repo.path().string()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "");
  // The size is tested first in the same condition, so an empty list fails the check without being
  // indexed.
  EXPECT_TRUE(daemon.requests().size() == 1 && daemon.requests()[0].target == "/git-state-sync");
  EXPECT_TRUE(world.svc().chunks().empty());

  // The same command with nobody listening now does the work itself and reports it.
  out = run({"git-state-sync", "--repo", repo.path().string()}, std::nullopt, std::nullopt, qvtest::closed_addr());
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_TRUE(std::regex_match(out.err, std::regex("quorvane-sync: git-state pushed [1-9][0-9]* elements, 0 deletes\n")))
      << out.err;
  ASSERT_EQ(world.svc().chunks().size(), 1u);
  EXPECT_THAT(json::compact(world.svc().chunks()[0]), HasSubstr("\"id\":\"r1:working:untracked.txt\""));

  // Nothing changed since the last run, so it reports zero and sends no empty chunk: the count
  // stays at one.
  out = run({"git-state-sync", "--repo", repo.path().string()}, std::nullopt, std::nullopt, qvtest::closed_addr());
  EXPECT_EQ(out.err, "quorvane-sync: git-state pushed 0 elements, 0 deletes\n");
  EXPECT_EQ(world.svc().chunks().size(), 1u);
}

// The report is compared whole: what was being done, then the cause on an indented line where
// there is one. An unregistered folder is an error for git-backfill, whereas git-sync passes over
// it in silence in the test above.
TEST_F(Cli, FailuresEndWithTheErrorReportAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string report;
  } cases[] = {
      {{"git-sync", "--repo", "/nonexistent/repo"}, "Error: repo path\n  caused by: No such file or directory\n"},
      {{"catchup", "--repo", "/nonexistent/repo"}, "Error: repo path\n  caused by: No such file or directory\n"},
      {{"git-backfill", "--repo", world.home().string()},
       "Error: repo not registered for sync (" + fs::canonical(world.home()).string() + ")\n"},
      {{"init", "--repo", "/nonexistent/repo"}, "Error: repo path\n  caused by: No such file or directory\n"},
      {{"remote", "start", "--cwd", "/nonexistent/folder"}, "Error: folder\n  caused by: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto out = run(c.args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, c.report);
  }
  // The daemon was listening during these runs, so this shows that each failure came before a
  // request was sent.
  EXPECT_TRUE(daemon.requests().empty());
}

// The output is one JSON object. Its start and end are pinned, while the folder part of the entry
// path between them is left open. The expected platform and service path belong to Linux.
TEST_F(Cli, AutostartStatusPrintsOneLineAndChangesNothing) {
  auto out = run({"autostart", "status"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");
  const fs::path home = world.home();
  EXPECT_THAT(out.out, StartsWith(R"({"binary":")" + (home / ".quorvane/bin/quorvane-sync").string() +
                                  R"(","binary_present":false,"enabled":false,"entry":")"));
  EXPECT_THAT(out.out, testing::EndsWith(R"(systemd/user/quorvane-sync.service","platform":"linux","version":null})" "\n"));
  // Asking for the status must not create the folder it names.
  EXPECT_FALSE(fs::exists(home / ".quorvane/bin"));
}

// The parser's results are tested on their own elsewhere; here the built program must carry its
// status and texts out to the right streams.
TEST_F(Cli, TheProgramEndsWithTheParsersStatusAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err_start;
  } cases[] = {
      {{}, 2, "", "Keeps your Quorvane code graph"},
      {{"--version"}, 0, "quorvane-sync 0.1.0\n", ""},
      {{"autostart"}, 2, "", "Start the sync daemon at login"},
      {{"remote"}, 2, "", "Remote sessions (preview)"},
      {{"catchup", "--help"}, 0, "Full manifest-diff catch-up", ""},
      {{"catchup", "--repo"}, 2, "", "error: a value is required for '--repo <REPO>'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto out = run(c.args);
    EXPECT_EQ(out.exit_code, c.status);
    // An empty start in the table means the stream must be empty, not that its content is left
    // unchecked.
    if (c.out_start.empty()) EXPECT_EQ(out.out, "");
    else EXPECT_THAT(out.out, StartsWith(c.out_start));
    if (c.err_start.empty()) EXPECT_EQ(out.err, "");
    else EXPECT_THAT(out.err, StartsWith(c.err_start));
  }
}

TEST_F(Cli, AgentHookInputWakesTheRepositoryItNamesAndNeverSpeaks) {
  const std::string r = root.string();
  const fs::path elsewhere = world.home() / "elsewhere";
  fs::create_directories(elsewhere);
  // Only markers at the start of a line, in exact case and with a path, count, so the indented,
  // the lower-case and the blank one are dropped. The carriage return and the trailing spaces are
  // cut from the paths. The three left are expected in sorted order: b.txt, c.txt, src/a.rs.
  const std::string patch =
      "*** Begin Patch\n*** Update File: src/a.rs\n*** Add File: b.txt\r\n*** Delete File: c.txt  \n"
      "  *** Update File: indented.rs\n*** update file: lower.rs\n*** Add File:   \n*** End Patch\n";
  // The repository is found from the file named in the input, or from the working folder when none
  // is named. A relative path is resolved against the working folder: b.py in sub becomes sub/b.py
  // under the root. Input that cannot be read sends nothing, and a path named twice is sent once.
  struct Case {
    const char* what;
    std::string input;
    fs::path cwd;
    std::optional<qv::Json> body;  // none: nothing is sent
  } cases[] = {
      {"absolute file path", R"({"tool_input":{"file_path":")" + r + R"(/sub/b.py"}})", elsewhere,
       qv::Json{{"paths", {r + "/sub/b.py"}}, {"repo", r}}},
      {"relative file path from a subfolder", R"({"tool_input":{"file_path":"b.py"}})", root / "sub",
       qv::Json{{"paths", {r + "/sub/b.py"}}, {"repo", r}}},
      {"notebook and path, with a duplicate",
       R"({"tool_input":{"notebook_path":")" + r + R"(/n.ipynb","path":")" + r + R"(/n.ipynb"}})", elsewhere,
       qv::Json{{"paths", {r + "/n.ipynb"}}, {"repo", r}}},
      {"patch markers", qv::Json{{"tool_input", {{"command", patch}}}}.dump(), root,
       qv::Json{{"paths", {r + "/b.txt", r + "/c.txt", r + "/src/a.rs"}}, {"repo", r}}},
      {"empty object inside the repository", "{}", root / "sub", qv::Json{{"paths", qv::Json::array()}, {"repo", r}}},
      {"empty object elsewhere", "{}", elsewhere, std::nullopt},
      {"a file outside any repository", R"({"tool_input":{"file_path":")" + elsewhere.string() + R"(/x.rs"}})",
       root, std::nullopt},
      {"not JSON", "tool_input: file_path", root, std::nullopt},
      {"not UTF-8", "{\"tool_input\":{\"file_path\":\"\xff.rs\"}}", root, std::nullopt},
      {"no input", "", root, std::nullopt},
  };
  // The second round repeats the inputs against a daemon that refuses. Requests are still sent,
  // and the hook stays silent with status 0.
  for (int refusing = 0; refusing < 2; ++refusing) {
    daemon.answer(refusing ? 400 : 200);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (refusing ? ", daemon refusing" : ""));
      const size_t before = daemon.requests().size();
      // The --repo given here does not exist, yet the requests name the real repository: with
      // --stdin-hook the input and the working folder decide.
      auto out = run({"notify", "--stdin-hook", "--repo", "/nonexistent"}, c.input, c.cwd);
      EXPECT_EQ(out.exit_code, 0);
      EXPECT_EQ(out.out + out.err, "");
      auto reqs = daemon.requests();
      if (!c.body) {
        EXPECT_EQ(reqs.size(), before);
        continue;
      }
      // Stops the test if nothing arrived, so that back() is not called on an empty list.
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().target, "/notify");
      EXPECT_EQ(reqs.back().json(), *c.body);
    }
  }
  // Without a daemon the hook still ends silently and syncs nothing itself.
  auto out = run({"notify", "--stdin-hook"}, "{}", root, qvtest::closed_addr());
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out + out.err, "");
  // Covers the refusing round as well: unlike a plain notify, the hook does not fall back to
  // syncing in its own process.
  EXPECT_TRUE(world.svc().chunks().empty());
}

}  // namespace
