// The git hook scripts: their exact texts, installation beside another tool's hooks, and the
// scripts run by real git commits, merges, rewrites and checkouts with a stand-in program named
// quorvane-sync on PATH that records its arguments.
#include "bin/quorvane-sync/integration/hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "identity/repo_key.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

namespace {

// The test of $0.local comes first, so a missing or non-executable file is skipped quietly. Its
// exit status is not looked at: the script goes on to the next line whatever the other tool
// returned.
const std::string HEAD =
    "#!/bin/sh\n"
    "# quorvane-sync hook (auto-generated)\n"
    "# Original hook (if any) preserved as \"$0.local\" and runs first.\n"
    "[ -x \"$0.local\" ] && \"$0.local\" \"$@\"\n";
// The command -v test keeps the hook silent where the program is not installed. The final & puts
// the whole line in the background, so git does not wait for it, and all output is dropped.
const std::string NOTIFY =
    "command -v quorvane-sync >/dev/null 2>&1 && quorvane-sync notify --repo \"$(git rev-parse --show-toplevel)\" "
    ">/dev/null 2>&1 &\n";
const std::string GIT_SYNC =
    "command -v quorvane-sync >/dev/null 2>&1 && quorvane-sync git-sync --repo \"$(git rev-parse --show-toplevel)\" "
    ">/dev/null 2>&1 &\n";
const std::string STATE_SYNC =
    "command -v quorvane-sync >/dev/null 2>&1 && quorvane-sync git-state-sync --repo \"$(git rev-parse "
    "--show-toplevel)\" >/dev/null 2>&1 &\n";
// Git passes post-checkout the old HEAD, the new HEAD and a flag, which is 1 for a branch checkout
// and 0 for a checkout of files. Without the test, restoring a file would be reported as a branch
// switch.
const std::string SWITCH =
    "if [ \"$3\" = \"1\" ]; then\n"
    "command -v quorvane-sync >/dev/null 2>&1 && quorvane-sync branch-switch --repo \"$(git rev-parse "
    "--show-toplevel)\" --from \"$1\" --to \"$2\" >/dev/null 2>&1 &\n"
    "fi\n";

// In the order the installer writes them, for a repository where nothing had to be preserved.
std::string installed_lines() {
  return "quorvane-sync: installed .git/hooks/post-checkout\n"
         "quorvane-sync: installed .git/hooks/post-commit\n"
         "quorvane-sync: installed .git/hooks/post-merge\n"
         "quorvane-sync: installed .git/hooks/post-rewrite\n";
}

// A real repository and a PATH whose first folder holds the recording program. PATH is set before
// the repository is made, so git and the hooks it runs inherit it.
class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    // Records every run of the program, one line of arguments each.
    qvtest::write_file(bin / "quorvane-sync", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n");
    // Without the execute bit command -v would not find it and the hooks would record nothing.
    fs::permissions(bin / "quorvane-sync", fs::perms(0755));
    repo.write("a.txt", "one\n");
    // Made before any hook is installed, so it leaves no recorded runs; the tests need a HEAD to
    // start from.
    repo.commit_all("first");
  }

  // Runs the installer and keeps what it printed in `err`, which holds the output of the latest
  // call alone.
  qv::Result<void> install(const fs::path& folder) {
    ::testing::internal::CaptureStderr();
    auto r = hooks::install(folder);
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  fs::path hook(const std::string& name) const { return repo.path() / ".git" / "hooks" / name; }
  // The recorded runs once `n` of them arrived (the hooks start the program in the background).
  std::vector<std::string> runs(size_t n) const {
    std::vector<std::string> out;
    // Polls for up to 10 s. On a timeout the lines found so far are returned, so the caller's
    // matcher shows what is missing. It returns as soon as `n` are there, so `n` should be the
    // full number a git command causes, or late lines would land in the next step's log.
    qvtest::wait_for(
        [&] {
          // The whole log is read again on each try, so the lines of the last try must go.
          out.clear();
          const std::string all = qvtest::read_text(log);
          for (auto line : text::split(all, '\n'))
            if (!line.empty()) out.emplace_back(line);
          return out.size() >= n;
        },
        std::chrono::seconds(10));
    return out;
  }

  qvtest::TempHome home;
  fs::path bin = home.make_dir("bin");
  fs::path log = home.path() / "runs.log";
  qvtest::ScopedEnv path{"PATH", bin.string() + ":" + env::get("PATH").value_or("/usr/bin:/bin")};
  qvtest::GitRepo repo{home.path() / "repo"};
  // The hooks pass on the top folder as git prints it, with links resolved, so the expected
  // arguments need the canonical path and not the one the test used.
  std::string top = repo_key::canonical_key(repo.path());
  std::string err;
};

TEST_F(Hooks, FourScriptsByteForByteExecutableInOrder) {
  ASSERT_TRUE(install(repo.path()).ok());
  EXPECT_EQ(err, installed_lines());
  const std::pair<const char*, std::string> expected[] = {
      {"post-checkout", HEAD + SWITCH + GIT_SYNC + STATE_SYNC + "exit 0\n"},
      {"post-commit", HEAD + NOTIFY + GIT_SYNC + STATE_SYNC + "exit 0\n"},
      {"post-merge", HEAD + NOTIFY + GIT_SYNC + STATE_SYNC + "exit 0\n"},
      {"post-rewrite", HEAD + NOTIFY + GIT_SYNC + STATE_SYNC + "exit 0\n"},
  };
  for (const auto& [name, text] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(qvtest::read_text(hook(name)), text);
    // What lies on disk and what script() returns must be the same text, as later tests compare
    // files with script().
    EXPECT_EQ(hooks::script(name), text);
    struct stat st {};
    ASSERT_EQ(::stat(hook(name).c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits as well, so the mode must be 0755 and
    // nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(hook(std::string(name) + ".local")));
  }
  // The byte counts the lines are known by.
  EXPECT_EQ(NOTIFY.size(), 125u);
  // The comparison above would still pass if these texts and the program's changed together; the
  // fixed sizes would not.
  EXPECT_EQ(GIT_SYNC.size(), 127u);
  EXPECT_EQ(STATE_SYNC.size(), 133u);
  EXPECT_EQ(SWITCH.size(), 181u);
}

// Each step runs one git command, waits for all the runs it causes, then deletes the log, so the
// next step starts from none. The program creates the log again when it next runs.
TEST_F(Hooks, RealGitRunsThemForCommitMergeRewriteAndBranchCheckout) {
  ASSERT_TRUE(install(repo.path()).ok());
  repo.write("a.txt", "two\n");
  repo.commit_all("second");
  // Compared in any order: the three lines run in the background at the same time and may finish
  // in any sequence.
  EXPECT_THAT(runs(3), UnorderedElementsAre("notify --repo " + top, "git-sync --repo " + top,
                                            "git-state-sync --repo " + top));
  fs::remove(log);

  const std::string main_head = std::string(text::trim(repo.git({"rev-parse", "HEAD"})));
  repo.git({"checkout", "-q", "-b", "topic"});
  // The new branch starts at the current commit, so the old and new HEAD are equal, and it still
  // counts as a switch because the flag is 1.
  EXPECT_THAT(runs(3), UnorderedElementsAre("branch-switch --repo " + top + " --from " + main_head + " --to " + main_head,
                                            "git-sync --repo " + top, "git-state-sync --repo " + top));
  fs::remove(log);

  // A checkout of files is not a branch switch.
  repo.write("a.txt", "scribbled\n");
  repo.git({"checkout", "-q", "--", "a.txt"});
  EXPECT_THAT(runs(2), UnorderedElementsAre("git-sync --repo " + top, "git-state-sync --repo " + top));
  fs::remove(log);

  repo.write("b.txt", "b\n");
  repo.commit_all("on topic");
  // Waited for just to empty the pipeline; without it, late lines could be counted in the merge
  // step.
  runs(3);
  fs::remove(log);
  repo.git({"checkout", "-q", "main"});
  runs(3);
  fs::remove(log);
  repo.git({"merge", "-q", "--ff-only", "topic"});
  // A fast-forward creates no commit, so post-commit stays quiet and the three runs come from
  // post-merge alone.
  EXPECT_THAT(runs(3), UnorderedElementsAre("notify --repo " + top, "git-sync --repo " + top,
                                            "git-state-sync --repo " + top));
  fs::remove(log);

  repo.git({"commit", "-q", "--amend", "-m", "amended"});
  // post-commit and post-rewrite both run.
  auto amended = runs(6);
  // Three runs from each of the two hooks make six, and each hook sends one notify.
  EXPECT_EQ(std::count(amended.begin(), amended.end(), "notify --repo " + top), 2);
}

TEST_F(Hooks, ForeignHookMovedAsideAndRunFirstWithTheSameArguments) {
  const fs::path seen = home.path() / "foreign.log";
  // Records its arguments and then fails, to show both that they are passed on and that the status
  // is ignored.
  const std::string foreign = "#!/bin/sh\necho \"foreign $*\" >> '" + seen.string() + "'\nexit 3\n";
  qvtest::write_file(hook("post-checkout"), foreign);
  fs::permissions(hook("post-checkout"), fs::perms(0755));
  ASSERT_TRUE(install(repo.path()).ok());
  EXPECT_EQ(err,
            "quorvane-sync: preserved existing post-checkout as post-checkout.local\n" + installed_lines());
  EXPECT_EQ(qvtest::read_text(hook("post-checkout.local")), foreign);

  const std::string head = std::string(text::trim(repo.git({"rev-parse", "HEAD"})));
  // The preserved hook fails; the checkout still succeeds because our script ends with exit 0.
  repo.git({"checkout", "-q", "-b", "topic"});
  // Read without waiting: the preserved hook runs in the foreground, so it has finished when git
  // returns.
  EXPECT_EQ(qvtest::read_text(seen), "foreign " + head + " " + head + " 1\n");
  runs(3);

  // Installing again keeps the one preserved copy and says nothing about it.
  ASSERT_TRUE(install(repo.path()).ok());
  // The hook now carries our marker, so it is overwritten and not moved aside. Moving it would
  // replace the foreign copy with our own script.
  EXPECT_EQ(err, installed_lines());
  EXPECT_EQ(qvtest::read_text(hook("post-checkout.local")), foreign);
  EXPECT_FALSE(fs::exists(hook("post-checkout.local.local")));
}

// Between keeping a foreign hook and writing ours, the hook's name still holds the foreign hook,
// so a commit at that moment runs it; afterwards ours stands there and the ".local" name holds the
// foreign hook (a link stays a link to the same place).
TEST_F(Hooks, TheHookNameHoldsAnExecutableHookAtEveryStep) {
  // Two different texts, so a mix-up between the hooks would show.
  const std::string commit_hook = "#!/bin/sh\necho commit tool\n";
  const std::string merge_hook = "#!/bin/sh\necho merge tool\n";
  qvtest::write_file(hook("post-commit"), commit_hook);
  fs::permissions(hook("post-commit"), fs::perms(0755));
  qvtest::write_file(repo.path() / "tools/merge-hook", merge_hook);
  fs::permissions(repo.path() / "tools/merge-hook", fs::perms(0755));
  // Relative to .git/hooks, so two levels up is the repository's root.
  fs::create_symlink("../../tools/merge-hook", hook("post-merge"));
  const std::map<std::string, std::string> foreign = {{"post-commit", commit_hook}, {"post-merge", merge_hook}};

  std::vector<std::string> seen;
  ::testing::internal::CaptureStderr();
  // The callback runs once for each hook name, after a foreign hook has been kept and before our
  // script is written. It is also called for the two names with nothing to keep.
  auto r = hooks::install(repo.path(), [&](std::string_view name) {
    const std::string n(name);
    seen.push_back(n);
    auto it = foreign.find(n);
    if (it == foreign.end()) return;
    SCOPED_TRACE(n);
    // access follows the link, so for post-merge this checks the tool's script behind it.
    EXPECT_EQ(::access(hook(n).c_str(), X_OK), 0) << "no executable hook under the name";
    EXPECT_EQ(qvtest::read_text(hook(n)), it->second);
    EXPECT_EQ(qvtest::read_text(hook(n + ".local")), it->second);
  });
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_THAT(seen, ElementsAre("post-checkout", "post-commit", "post-merge", "post-rewrite"));
  EXPECT_EQ(err,
            "quorvane-sync: installed .git/hooks/post-checkout\n"
            "quorvane-sync: preserved existing post-commit as post-commit.local\n"
            "quorvane-sync: installed .git/hooks/post-commit\n"
            "quorvane-sync: preserved existing post-merge as post-merge.local\n"
            "quorvane-sync: installed .git/hooks/post-merge\n"
            "quorvane-sync: installed .git/hooks/post-rewrite\n");
  for (const auto& [name, text] : foreign) {
    SCOPED_TRACE(name);
    EXPECT_EQ(qvtest::read_text(hook(name)), hooks::script(name));
    // Also shows that writing our post-merge did not go through the link: that would have
    // overwritten the tool's own script, which the preserved link still points to.
    EXPECT_EQ(qvtest::read_text(hook(name + ".local")), text);
    EXPECT_EQ(::access(hook(name + ".local").c_str(), X_OK), 0);
  }
  // The relative target still holds, because the new name is in the same folder.
  EXPECT_EQ(fs::read_symlink(hook("post-merge.local")), "../../tools/merge-hook");
  EXPECT_FALSE(fs::is_symlink(hook("post-merge")));
}

// A kill between the two steps leaves the foreign hook under both names (one file, or two equal
// copies): the next installation takes it as kept and writes ours.
TEST_F(Hooks, AnInstallationCutShortBetweenTheStepsIsCompletedNextTime) {
  const std::string foreign = "#!/bin/sh\necho tool\n";
  struct Case {
    const char* what;
    bool same_file;
  };
  for (const Case c : {Case{"one file under both names", true}, Case{"two equal copies", false}}) {
    SCOPED_TRACE(c.what);
    // Both names are cleared first, as the previous case left our script and its preserved copy
    // there. Removing a file that does not exist is no error.
    fs::remove(hook("post-rewrite"));
    fs::remove(hook("post-rewrite.local"));
    qvtest::write_file(hook("post-rewrite"), foreign);
    fs::permissions(hook("post-rewrite"), fs::perms(0755));
    if (c.same_file) {
      fs::create_hard_link(hook("post-rewrite"), hook("post-rewrite.local"));
    } else {
      // copy_file copies the permissions too, so this copy is executable like the original.
      fs::copy_file(hook("post-rewrite"), hook("post-rewrite.local"));
    }
    ASSERT_TRUE(install(repo.path()).ok());
    // Equal contents tell this state from two different foreign hooks, which the installer would
    // leave alone.
    EXPECT_THAT(err, ::testing::Not(HasSubstr("left .git/hooks/post-rewrite alone")));
    EXPECT_EQ(qvtest::read_text(hook("post-rewrite")), hooks::script("post-rewrite"));
    EXPECT_EQ(qvtest::read_text(hook("post-rewrite.local")), foreign);
  }
}

// The marker line decides: a script with it is ours and is replaced with no copy kept, even when
// the rest of its text is old. A marker that follows invalid UTF-8 does not count, and an empty
// file is kept like a foreign one.
TEST_F(Hooks, WhichExistingFilesAreOursOrForeign) {
  struct Case {
    const char* name;
    std::string content;
    bool preserved;
  };
  const Case cases[] = {
      {"older own script", "#!/bin/sh\n# quorvane-sync hook (auto-generated)\nquorvane-sync notify\n", false},
      {"foreign script", "#!/bin/sh\necho hi\n", true},
      {"marker behind invalid UTF-8", "#!/bin/sh\n\xff\xfe\n# quorvane-sync hook (auto-generated)\n", true},
      {"empty file", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy left by the case before would occupy the .local name, and a different foreign hook
    // would then be left in place.
    fs::remove(hook("post-commit.local"));
    qvtest::write_file(hook("post-commit"), c.content);
    ASSERT_TRUE(install(repo.path()).ok());
    EXPECT_EQ(fs::exists(hook("post-commit.local")), c.preserved);
    if (c.preserved) {
      EXPECT_EQ(qvtest::read_text(hook("post-commit.local")), c.content);
    }
    EXPECT_EQ(err.find("preserved existing post-commit as post-commit.local") != std::string::npos, c.preserved);
    EXPECT_EQ(qvtest::read_text(hook("post-commit")), hooks::script("post-commit"));
  }
}

// With two different foreign hooks there is no free name to keep the newer one under, so neither
// is touched. The installer still reports success and says which hook it left.
TEST_F(Hooks, ForeignHookAndPreservedCopyBothStayUntouched) {
  qvtest::write_file(hook("post-merge"), "#!/bin/sh\necho newer tool\n");
  qvtest::write_file(hook("post-merge.local"), "#!/bin/sh\necho older tool\n");
  ASSERT_TRUE(install(repo.path()).ok());
  EXPECT_EQ(qvtest::read_text(hook("post-merge")), "#!/bin/sh\necho newer tool\n");
  EXPECT_EQ(qvtest::read_text(hook("post-merge.local")), "#!/bin/sh\necho older tool\n");
  EXPECT_THAT(err, HasSubstr("quorvane-sync: left .git/hooks/post-merge alone"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("installed .git/hooks/post-merge")));
  // The other three are installed all the same.
  for (const char* name : {"post-checkout", "post-commit", "post-rewrite"})
    EXPECT_EQ(qvtest::read_text(hook(name)), hooks::script(name)) << name;
}

// Three ways to lack the folder: no .git at all, a linked worktree, where .git is a file, and a
// .git folder without hooks in it.
TEST_F(Hooks, FoldersWithoutAHooksFolderAreRefusedAndNothingIsWritten) {
  const fs::path plain = home.make_dir("plain");
  const fs::path linked = home.path() / "linked";
  repo.git({"worktree", "add", "-q", linked.string()});
  const fs::path bare_hooks = home.make_dir("nohooks");
  fs::create_directories(bare_hooks / ".git");
  for (const fs::path& folder : {plain, linked, bare_hooks}) {
    SCOPED_TRACE(folder.string());
    auto r = install(folder);
    ASSERT_FALSE(r.ok());
    // The message names the folder as the caller gave it, not its canonical path.
    EXPECT_EQ(r.error().to_string(), folder.string() + " is not a git repository (no .git/hooks)");
    EXPECT_EQ(err, "");
  }
  // A missing hooks folder is not created on the way to the refusal.
  EXPECT_FALSE(fs::exists(bare_hooks / ".git" / "hooks"));
}

}  // namespace
