/*
 * Checks how a folder's git state is read: branch, head and dirty flag, the paths changed between
 * two commits, and the remote's address in one normal form. Repositories are made with real git in
 * a temporary folder of the test's own, so the results rest on git's behaviour, while tables cover
 * the functions that only turn texts into texts. The fixture pins git's environment before the
 * test body makes its first repository. Failure is part of the contract: a snapshot falls back to
 * a clean one, optional results come back empty, and git_output() keeps the reason.
 */
#include "bin/quorvane-sync/git/gitstate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

using ::testing::ElementsAre;

namespace {

class GitState : public ::testing::Test {
 protected:
  // Later tests count on what this sets up: "main" as the first branch, and no value for
  // init.defaultBranch.
  void SetUp() override { qvtest::pin_git_env(); }
  qvtest::TempDir tmp;
};

TEST_F(GitState, FolderWithoutGitHasEmptySnapshotAndRunsNothing) {
  qvtest::write_file(tmp.path() / "a.py", "x = 1\n");
  // With PATH emptied no git could start; the snapshot must not need one.
  std::optional<gitstate::GitSnapshot> snap;
  {
    // PATH comes back at the end of the block. `snap` is declared outside it so that the result
    // outlives the change.
    qvtest::ScopedEnv no_programs("PATH", "/nonexistent");
    snap = gitstate::snapshot(tmp.path());
  }
  // The default snapshot has no branch, no head and is not dirty. An optional that was never
  // filled would also fail this comparison.
  EXPECT_EQ(snap, gitstate::GitSnapshot{});
}

TEST_F(GitState, SnapshotFollowsTheRepositoryThroughItsLife) {
  qvtest::GitRepo repo(tmp.path() / "r");
  // No commit yet: neither branch nor head; an untracked file makes it dirty.
  auto empty = gitstate::snapshot(repo.path());
  EXPECT_FALSE(empty.branch);
  EXPECT_FALSE(empty.head);
  EXPECT_FALSE(empty.dirty);
  repo.write("a.py", "x = 1\n");
  EXPECT_TRUE(gitstate::snapshot(repo.path()).dirty);

  std::string c1 = repo.commit_all("first");
  auto clean = gitstate::snapshot(repo.path());
  EXPECT_EQ(clean.branch, "main");
  EXPECT_EQ(clean.head, c1);
  EXPECT_EQ(c1.size(), 40u);
  EXPECT_FALSE(clean.dirty);

  repo.write("b.py", "y = 2\n");
  std::string c2 = repo.commit_all("second");
  repo.git({"checkout", "-q", "--detach", c1});
  auto detached = gitstate::snapshot(repo.path());
  // A detached head gives the text "HEAD" as its branch, as git itself prints it, whereas an empty
  // branch stands for a repository without commits.
  EXPECT_EQ(detached.branch, "HEAD");
  EXPECT_EQ(detached.head, c1);
  // If both commits had the same id, the head check above would pass even when the checkout had
  // moved nothing.
  EXPECT_NE(c1, c2);
}

TEST_F(GitState, PositionIsTheSnapshotWithoutTheDirtyFlag) {
  qvtest::GitRepo repo(tmp.path() / "r");
  // Compares position() and both forms of is_dirty() with a snapshot of the same moment. The
  // states below are thus checked by agreement, so a new state needs no expected values of its
  // own.
  auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    gitstate::GitSnapshot snap = gitstate::snapshot(repo.path());
    gitstate::GitSnapshot pos = gitstate::position(repo.path());
    EXPECT_FALSE(pos.dirty);
    EXPECT_EQ(pos.branch, snap.branch);
    EXPECT_EQ(pos.head, snap.head);
    EXPECT_EQ(gitstate::is_dirty(repo.path()), snap.dirty);
    EXPECT_EQ(gitstate::is_dirty(repo.path(), true), snap.dirty);
  };
  same("no commit yet");
  repo.write("a.py", "x = 1\n");
  same("no commit, an untracked file");
  const std::string c1 = repo.commit_all("first");
  same("on a branch");
  repo.write("new.py", "y = 2\n");
  same("an untracked file alone");
  repo.write("a.py", "x = 3\n");
  same("a tracked file changed too");
  repo.commit_all("second");
  same("clean again");
  repo.git({"checkout", "-q", "-b", "topic/with-slash"});
  // The slash is part of the name: keeping just what follows the last one would give "with-slash".
  EXPECT_EQ(gitstate::position(repo.path()).branch, "topic/with-slash");
  repo.git({"checkout", "-q", "--detach", c1});
  same("detached");
  EXPECT_EQ(gitstate::position(repo.path()).head, c1);
}

TEST_F(GitState, AWorkingTreeWithMoreChangesThanTheProbeReadsIsDirty) {
  qvtest::GitRepo repo(tmp.path() / "r");
  repo.write("a.py", "x = 1\n");
  repo.commit_all("first");
  const std::string stem(200, 'n');
  // Each name is longer than 200 bytes and takes a status line of its own, so the output exceeds
  // twice the probe's size. With a probe of 4,096 bytes, i would run from 0 to 40, since 40 * 200
  // = 8,000 is below 8,192 and 41 * 200 is not.
  for (size_t i = 0; i * 200 < gitstate::DIRTY_PROBE_BYTES * 2; ++i)
    qvtest::write_file(repo.path() / (stem + std::to_string(i)), "");
  // Output that is cut short must read as dirty. Treating it as a failed command would report a
  // clean tree.
  EXPECT_TRUE(gitstate::snapshot(repo.path()).dirty);
}

TEST_F(GitState, LinkedWorktreeWithGitFileCounts) {
  qvtest::GitRepo repo(tmp.path() / "r");
  repo.write("a.py", "x = 1\n");
  std::string c1 = repo.commit_all("first");
  repo.git({"worktree", "add", "-q", "-b", "side", (tmp.path() / "wt").string()});
  auto snap = gitstate::snapshot(tmp.path() / "wt");
  EXPECT_EQ(snap.branch, "side");
  EXPECT_EQ(snap.head, c1);
}

TEST_F(GitState, DiffPaths) {
  qvtest::GitRepo repo(tmp.path() / "r");
  repo.write("a.py", "x = 1\n");
  repo.write("keep.txt", "k\n");
  std::string c1 = repo.commit_all("first");
  repo.write("a.py", "x = 2\n");
  repo.write("dir/new file.py", "z\n");
  // Names that git's line output would quote come back exactly as stored.
  repo.write("dir/\xc3\xbc \"q\"\tt.py", "u\n");
  std::string c2 = repo.commit_all("second");
  // Nothing was written since c2, so the two commits differ in id but not in a single path.
  std::string c3 = repo.commit_all("empty");

  EXPECT_THAT(*gitstate::diff_paths(repo.path(), c1, c2),
              ElementsAre("a.py", "dir/new file.py", "dir/\xc3\xbc \"q\"\tt.py"));
  // An empty list and no value are different answers: here the diff ran and found nothing, while
  // the calls below yield no diff at all.
  EXPECT_THAT(*gitstate::diff_paths(repo.path(), c2, c3), ElementsAre());
  EXPECT_FALSE(gitstate::diff_paths(repo.path(), c1, c1));
  EXPECT_FALSE(gitstate::diff_paths(repo.path(), "", c1));
  // Forty f's have the form of an object id, so this one gets past the form check and fails
  // because the object does not exist.
  EXPECT_FALSE(gitstate::diff_paths(repo.path(), c1, std::string(40, 'f')));
  // Texts that git would take for options never reach it: one of them writes a file.
  const auto written = tmp.path() / "written";
  EXPECT_FALSE(gitstate::diff_paths(repo.path(), "--output=" + written.string(), c2));
  EXPECT_FALSE(gitstate::diff_paths(repo.path(), c1, "-R"));
  // Only object ids pass: a revision expression could name anything.
  EXPECT_FALSE(gitstate::diff_paths(repo.path(), "HEAD~1", "HEAD"));
  // Git would resolve this abbreviation, but only ids of full length are accepted.
  EXPECT_FALSE(gitstate::diff_paths(repo.path(), c1.substr(0, 12), c2));
  EXPECT_FALSE(std::filesystem::exists(written));
}

TEST_F(GitState, RemoteUrl) {
  qvtest::GitRepo repo(tmp.path() / "r");
  EXPECT_FALSE(gitstate::remote_url(repo.path()));
  // An address of blanks counts as no remote.
  repo.git({"config", "remote.origin.url", "   "});
  EXPECT_FALSE(gitstate::remote_url(repo.path()));
  repo.git({"config", "remote.origin.url", "git@GitServer:Team/App.git"});
  EXPECT_EQ(gitstate::remote_url(repo.path()), "gitserver/Team/App");
}

TEST(NormalizeRemote, Forms) {
  // Order shows in two cases: "/srv/App/.git" keeps the slash that removing ".git" uncovers, and
  // "App.git.git" loses both endings.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ssh://git@GitServer:2222/Team/App.git/", "gitserver:2222/Team/App"},
      {"git@GitServer:Team/App.git", "gitserver/Team/App"},
      {"ssh://git@gitserver/Team/App", "gitserver/Team/App"},
      {"svc://builder@Mirror/Team/App", "mirror/Team/App"},
      {"  /srv/repos/App.git  ", "/srv/repos/App"},
      {"file:///srv/repos/App", "/srv/repos/App"},
      {"Mirror", "mirror"},
      {"/srv/App/.git", "/srv/App/"},
      {"https://host/x/App.git.git", "host/x/App"},
      {"git@GitServer:team/app", "gitserver/team/app"},
      {"https://ÄRGER.example/Repo", "ärger.example/Repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(gitstate::normalize_remote(c.in), c.out);
  }
}

TEST_F(GitState, RunnerTrimsOutputAndFailsQuietly) {
  qvtest::GitRepo repo(tmp.path() / "r");
  // `git config --get` exits with a failure status for an unset key, and the runner turns that
  // into no value.
  EXPECT_EQ(gitstate::git(repo.path(), {"config", "--get", "init.defaultBranch"}), std::nullopt);
  repo.git({"config", "qv.value", "  padded  "});
  EXPECT_EQ(gitstate::git(repo.path(), {"config", "--get", "qv.value"}), "padded");
  EXPECT_FALSE(gitstate::git(tmp.path() / "missing", {"status"}));
}

// Configuration can name programs for git to start: a file monitor, an external diff, a text
// converter, a signature check. git_argv() switches these off with `-c` settings ahead of the
// folder and options right behind the subcommand, before the caller's own arguments.
TEST(GitArgv, NoRepositorySettingRunsACommand) {
  struct Case {
    std::vector<std::string> args;
    // What must follow the fixed start that ends in "-C /r". The cases show that leading `-c`
    // pairs are stepped over to find the subcommand, that "stash show" gets the options after
    // "show", and that a caller's own --no-ext-diff is not doubled.
    std::vector<std::string> after_repo;
  } cases[] = {
      {{"status", "--porcelain"}, {"status", "--ignore-submodules=dirty", "--porcelain"}},
      {{"diff", "--cached"}, {"diff", "--no-textconv", "--no-ext-diff", "--cached"}},
      {{"diff"}, {"diff", "--no-textconv", "--no-ext-diff", "--ignore-submodules=dirty"}},
      {{"diff", "--no-ext-diff", "--no-index", "--", "/dev/null", "x"},
       {"diff", "--no-textconv", "--no-ext-diff", "--no-index", "--", "/dev/null", "x"}},
      {{"log", "--all", "--numstat"}, {"log", "--no-textconv", "--no-ext-diff", "--all", "--numstat"}},
      {{"show", "HEAD"}, {"show", "--no-textconv", "--no-ext-diff", "HEAD"}},
      {{"stash", "show", "-p", "stash@{0}"}, {"stash", "show", "--no-textconv", "--no-ext-diff", "-p", "stash@{0}"}},
      {{"stash", "list"}, {"stash", "list"}},
      {{"-c", "diff.autoRefreshIndex=false", "diff", "--numstat"},
       {"-c", "diff.autoRefreshIndex=false", "diff", "--no-textconv", "--no-ext-diff", "--ignore-submodules=dirty",
        "--numstat"}},
      {{"config", "--get", "diff.x"}, {"config", "--get", "diff.x"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(proc::display_command(c.args));
    std::vector<std::string> want{"git", "-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "-C", "/r"};
    want.insert(want.end(), c.after_repo.begin(), c.after_repo.end());
    EXPECT_EQ(gitstate::git_argv("/r", c.args), want);
  }
}

// 40 digits are a SHA-1 id and 64 a SHA-256 one. The "--output=" case is 15 + 25 = 40 characters
// long, so a check of length alone would accept it.
TEST(ObjectId, OnlyFullHexIds) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(40, 'a'), true},           {std::string(64, '0'), true},
      {"0123456789ABCDEFabcdef0123456789abcdef01", true},
      {std::string(39, 'a'), false},          {std::string(41, 'a'), false},
      {"", false},                            {"HEAD", false},
      {"--output=/tmp/x" + std::string(25, 'a'), false},
      {std::string(39, 'a') + "g", false},    {" " + std::string(40, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gitstate::is_object_id(c.text), c.ok);
  }
}

TEST_F(GitState, HangingGitIsEndedWithItsHelpersAndTheReasonKept) {
  qvtest::GitRepo repo(tmp.path() / "r");
  repo.write("a.py", "x = 1\n");
  // Committed while no filter called "slow" is defined yet, so the attribute has no effect on this
  // commit.
  repo.write(".gitattributes", "*.py filter=slow\n");
  repo.commit_all("first");
  // A clean filter that hangs: status runs it for a file whose metadata changed since the index.
  const auto hook = tmp.path() / "filter.sh";
  // The script notes its own pid before it sleeps, so that the test can look for the process
  // later. 125 seconds is far beyond both the time limit and the bound checked below.
  qvtest::write_file(hook, "#!/bin/sh\necho $$ > \"" + (tmp.path() / "hook.pid").string() + "\"\nsleep 125\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  // The user's own filter (the repository's own ones never run), as a large-file store sets one.
  const auto user_config = tmp.path() / "gitconfig";
  qvtest::write_file(user_config, "[filter \"slow\"]\n\tclean = " + hook.string() + "\n");
  qvtest::ScopedEnv user_settings("GIT_CONFIG_GLOBAL", user_config.string());
  // The same bytes again: only the metadata differs, so status compares the content through it.
  repo.write("a.py", "x = 1\n");

  // exchange() hands back the old limit, which is restored right after the calls because other
  // tests in the process share it.
  const int64_t saved = gitstate::GIT_TIME_LIMIT_MS.exchange(400);
  auto start = std::chrono::steady_clock::now();
  auto snap = gitstate::snapshot(repo.path());
  auto out = gitstate::git_output(repo.path(), {"status", "--porcelain"});
  auto took = std::chrono::steady_clock::now() - start;
  gitstate::GIT_TIME_LIMIT_MS = saved;

  // A status that timed out reads as clean, and the branch, which does not depend on it, is still
  // reported.
  EXPECT_FALSE(snap.dirty);
  EXPECT_EQ(snap.branch, "main");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().message(), ::testing::HasSubstr("git -c core.fsmonitor=false -c log.showSignature=false -C " +
                                                           repo.path().string() +
                                                           " status --ignore-submodules=dirty --porcelain timed out"));
  // A few git calls of 400 ms each fit in easily, but waiting out the script's sleep would not.
  EXPECT_LT(took, std::chrono::seconds(10));
  auto pid_text = files::read_file(tmp.path() / "hook.pid").value_or("");
  // Without a pid the filter never ran, and the time-out would prove nothing about helpers.
  ASSERT_FALSE(pid_text.empty());
  const auto proc_dir = "/proc/" + std::string(text::trim(pid_text));
  // A process that has died but has not been reaped yet still has its /proc entry, with an empty
  // cmdline, so that counts as ended too. The end may take a moment, hence the polling.
  EXPECT_TRUE(qvtest::wait_for([&] { return !std::filesystem::exists(proc_dir + "/cmdline") ||
                                            files::read_file(proc_dir + "/cmdline").value_or("").empty(); },
                               std::chrono::seconds(5)))
      << "the fsmonitor hook outlived the time-out";
}

// 128 is the status git gives for a fatal error, here because -C names a folder that does not
// exist.
TEST_F(GitState, GitFailuresCarryTheirStderrTail) {
  auto out = gitstate::git_output(tmp.path() / "missing", {"status"});
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().message(), ::testing::HasSubstr("exited with status 128: fatal: cannot change to"));
}

}  // namespace
