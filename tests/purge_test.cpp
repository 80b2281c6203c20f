// The purge against a temporary HOME, with pgrep, kill and systemctl replaced on PATH by scripts
// that record their arguments: its report, the kill step (only this program's own daemons of
// this user, never itself), the revocation against the service stand-in, git hooks and state
// folders, every trace in other programs' files (a table of documents), editor extensions and
// log folders, and the `purge` command of the built program.
#include "bin/quorvane-sync/integration/purge.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bin/quorvane-sync/cli/connect.hpp"
#include "bin/quorvane-sync/integration/agents.hpp"
#include "bin/quorvane-sync/integration/hooks.hpp"
#include "bin/quorvane-sync/integration/traces.hpp"
#include "support/fake_service.hpp"
#include "support/fake_tools.hpp"
#include "support/revoke_route.hpp"
#include "support/temp_home.hpp"
#include "util/proc.hpp"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

TEST(ExtEntryMatches, RecognisesOnlyTheProductsFolders) {
  struct Case {
    const char* name;
    bool matches;
  };
  // The rows fix the rule: a known publisher, a dot, a known product with an optional "vscode-"
  // before it, then the end of the name or a dash and more. Letter case does not matter. Both
  // halves must match from their first character, so a foreign publisher with a known product, a
  // known publisher with a foreign product, and "xquorvane" all fail.
  const Case cases[] = {
      {"quorvane.quorvane-1.4.2", true},
      {"tolvik.vscode-quorvane-0.9.0-darwin-arm64", true},
      {"QUORVANE.Pelmarith-2.0.0", true},
      {"tolvik.pelmarith", true},
      {"quorvane.quorvane", true},
      {"quorvane.quorvane-1.0.0.vsix", true},
      {"quorvane.vscode-", false},
      {"other.quorvane-1.0.0", false},
      {"quorvane.other-1.0", false},
      {"", false},
      {"quorvane", false},
      {"xquorvane.quorvane-1.0", false},
      {"tolvik.vscode-other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(purge::ext_entry_matches(c.name), c.matches);
  }
}

TEST(PurgeReport, RendersHeaderAndLinesInOrder) {
  purge::PurgeReport empty;
  // The header appears even when there is nothing to report, and the text has no final newline;
  // the command adds that itself.
  EXPECT_EQ(empty.render(), "Quorvane purge: 0 removed, 0 skipped, 0 failed");
  // All three lists are present in the JSON even when empty, so a reader need not test for missing
  // members.
  EXPECT_EQ(json::compact(empty.to_json()), R"({"failed":[],"removed":[],"skipped":[]})");

  purge::PurgeReport r;
  r.removed = {"state dir: /h/.quorvane", "binary: /h/.local/bin/quorvane-sync"};
  r.skipped = {"/usr/local/bin/quorvane-sync: system path, needs root"};
  r.failed = {"/h/.claude.json: parse error"};
  // The lists are printed in the fixed order removed, skipped, failed, with the labels padded so
  // that the texts start in the same column.
  EXPECT_EQ(r.render(),
            "Quorvane purge: 2 removed, 1 skipped, 1 failed\n"
            "  removed  state dir: /h/.quorvane\n"
            "  removed  binary: /h/.local/bin/quorvane-sync\n"
            "  skipped  /usr/local/bin/quorvane-sync: system path, needs root\n"
            "  FAILED   /h/.claude.json: parse error");
  // The member names are sorted, but the entries inside a list keep the order in which they were
  // added: "state dir" stays before "binary".
  EXPECT_EQ(json::compact(r.to_json()),
            R"({"failed":["/h/.claude.json: parse error"],"removed":["state dir: /h/.quorvane",)"
            R"("binary: /h/.local/bin/quorvane-sync"],"skipped":["/usr/local/bin/quorvane-sync: system path, needs root"]})");
}

TEST(CollapseBlankRuns, KeepsTheFirstBlankLineOfEachRun) {
  // A line of spaces or tabs counts as blank. The three blank lines between a and b shrink to the
  // first, which is the empty one, while the single blank line after b is no run and stays.
  EXPECT_EQ(purge::collapse_blank_runs("a\n\n \n\t\nb\n\n"), "a\n\nb\n\n");
  EXPECT_EQ(purge::collapse_blank_runs("a\nb"), "a\nb");
  // Two blank lines and no text: the run at the very start is shortened to one line but not
  // removed.
  EXPECT_EQ(purge::collapse_blank_runs("\n\n"), "\n");
}

// The system tools the purge runs, replaced by scripts that record their arguments. pgrep prints
// the file "pids" of the tools' folder (when present) with PARENT standing for its own parent.
class Purge : public ::testing::Test {
 protected:
  void SetUp() override {
    // $PPID is the process that started pgrep, which lets a test put the purging process itself on
    // the list. The final "exit 0" keeps a missing "pids" file from looking like a failed command;
    // pgrep then simply lists nothing.
    tools.add("pgrep", "[ -f \"$dir/pids\" ] && sed \"s/PARENT/$PPID/\" \"$dir/pids\"\nexit 0\n");
    tools.add("kill");
    tools.add("systemctl");
  }

  // Joining with an empty path would append a trailing slash, and the result would no longer match
  // the home folder as the report prints it.
  fs::path h(const std::string& rel = "") const { return rel.empty() ? home.path() : home.path() / rel; }

  qvtest::TempHome home;
  // Declared before the two members that are built from its path; members are initialised in the
  // order of their declaration, so this order must stay.
  qvtest::TempDir tools_dir{"qv-tools-"};
  qvtest::FakeTools tools{tools_dir.path()};
  fs::path pids = tools_dir.path() / "pids";
  // Cleared so that a value from the caller's environment cannot lead the purge to a configuration
  // folder outside the temporary home.
  qvtest::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
};

// ---- the kill step ----

// A process this test starts and ends itself: `exe` with `args`, in `cwd`, its standard input a
// pipe kept open until the end so that a shell reading it waits without using the processor.
struct Started {
  // Both values stay at -1 when the pipe cannot be made. The destructor then does nothing, and
  // running() ends in failure, since there is no /proc/-1.
  pid_t pid = -1;
  int keep = -1;
  Started(const fs::path& exe, const std::vector<std::string>& args, const fs::path& cwd,
          std::optional<std::string> home = std::nullopt) {
    int p[2];
    // Close-on-exec keeps the write end out of every program started later. A copy held there
    // would keep the pipe open after this object closes its own end. The child's standard input
    // survives because dup2 clears the flag on the copy.
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer to the strings in argv, which must not change or move from here until
    // the exec.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(p[0], 0);
      // _exit ends the forked copy without running the test program's exit handlers or flushing
      // its buffers a second time.
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      // Set in the child only, before the exec, so it is part of the environment the new program
      // starts with while this process keeps its own HOME.
      if (home) ::setenv("HOME", home->c_str(), 1);
      ::execv(exe.c_str(), cargv.data());
      ::_exit(127);
    }
    ::close(p[0]);
    // As long as this end stays open and nothing is written, "read x" in the child's script
    // blocks.
    keep = p[1];
  }
  // This kill is the system call, not the recording script on PATH, so it really ends the process.
  // Waiting afterwards removes the zombie; until then the pid cannot be given to another process.
  ~Started() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (keep >= 0) ::close(keep);
  }
  // Waits until the process runs its program (its executable is no longer this test's).
  bool running(const fs::path& exe) const {
    return qvtest::wait_for(
        [&] {
          std::error_code ec;
          // Between fork and exec the link still names the test program. It holds a resolved path,
          // so the expected one is made canonical too. A read error gives an empty path, which
          // counts as not yet running.
          return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::canonical(exe);
        },
        std::chrono::seconds(5));
  }
};

TEST_F(Purge, KillsOnlyThisProgramsOwnDaemonsAndNeverItself) {
  // Stand-ins for daemons: copies of the shell under the names and places of the program, each
  // reading a script named "daemon" (or "status") from its folder, so that its first argument is
  // what the purge looks at.
  const fs::path scripts = tools_dir.path() / "scripts";
  qvtest::write_file(scripts / "daemon", "read x\n");
  qvtest::write_file(scripts / "status", "read x\n");
  const auto copy_shell = [](const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file("/bin/sh", to);
    fs::permissions(to, fs::perms(0755));
    return to;
  };
  const fs::path managed = copy_shell(h(".quorvane/bin/quorvane-sync"));
  const fs::path extension = copy_shell(h(".vscode/extensions/quorvane.quorvane-1.2.0/bin/quorvane-sync"));
  const fs::path elsewhere = copy_shell(tools_dir.path() / "other/quorvane-sync");

  Started own_daemon(managed, {"daemon"}, scripts);
  Started extension_daemon(extension, {"daemon"}, scripts);
  // Has the right file name and argument but lies in neither the state folder nor an extension
  // folder of this home, so it must be left alone.
  Started other_checkout(elsewhere, {"daemon"}, scripts);
  // The managed program with another first argument: the place of the executable alone does not
  // make it a daemon.
  Started not_a_daemon(managed, {"status"}, scripts);
  // The user's real daemon, of the same program, while this purge runs under another HOME.
  Started other_home(managed, {"daemon"}, scripts, tools_dir.path().string());
  // The same home named through a link still is this purge's.
  fs::create_directory_symlink(h(), tools_dir.path() / "home-link");
  Started linked_home(managed, {"daemon"}, scripts, (tools_dir.path() / "home-link").string());
  Started unrelated("/bin/sleep", {"30"}, scripts);
  // All of them must have reached their program before the purge looks. One still between fork and
  // exec would show the test's own executable and be passed over, which would make the count
  // depend on timing.
  ASSERT_TRUE(own_daemon.running(managed));
  ASSERT_TRUE(extension_daemon.running(extension));
  ASSERT_TRUE(other_checkout.running(elsewhere));
  ASSERT_TRUE(not_a_daemon.running(managed));
  ASSERT_TRUE(other_home.running(managed));
  ASSERT_TRUE(linked_home.running(managed));
  ASSERT_TRUE(unrelated.running(fs::canonical("/bin/sleep")));

  // The list mixes in what must be ignored: the purging process itself, an unrelated process, pid
  // 1, a word and a negative number. Two pids share one line to show that spaces separate entries
  // as well as line ends.
  qvtest::write_file(pids, "PARENT\n" + std::to_string(unrelated.pid) + "\n" + std::to_string(own_daemon.pid) + " " +
                               std::to_string(other_checkout.pid) + "\n" + std::to_string(not_a_daemon.pid) + "\n" +
                               std::to_string(extension_daemon.pid) + "\n" + std::to_string(other_home.pid) + "\n" +
                               std::to_string(linked_home.pid) + "\n1\nabc\n-1\n");
  // Three remain: the managed daemon, the one in the extension folder and the one whose HOME is a
  // link to this home.
  EXPECT_EQ(purge::kill_other_daemons(), 3u);
  // The recorder writes one argument per line and "--" after each call, so this is a single call
  // with two arguments.
  EXPECT_EQ(tools.calls("pgrep"), "-f\nquorvane-sync daemon\n--\n");
  // Each daemon gets a kill call of its own, in the order in which pgrep listed them.
  EXPECT_EQ(tools.calls("kill"), "-9\n" + std::to_string(own_daemon.pid) + "\n--\n-9\n" +
                                     std::to_string(extension_daemon.pid) + "\n--\n-9\n" +
                                     std::to_string(linked_home.pid) + "\n--\n");
  EXPECT_FALSE(purge::is_own_daemon(::getpid()));

  // The report says "stopped" only when a daemon was signalled.
  purge::PurgeReport report = purge::purge_all();
  ASSERT_FALSE(report.removed.empty());
  EXPECT_EQ(report.removed.front(), "quorvane-sync daemon process(es) (stopped)");
  // Now only processes that are not daemons are listed. The first purge has already cleared this
  // home's state and extension folders, so nothing else can fill the list either.
  qvtest::write_file(pids, "PARENT\n" + std::to_string(unrelated.pid) + "\n");
  report = purge::purge_all();
  EXPECT_THAT(report.removed, IsEmpty());
}

// ---- revocation ----

class Revoke : public Purge {
 protected:
  void sign_in(const qv::Json& creds) {
    qvtest::write_file(h(".quorvane/credentials.json"), json::pretty(creds));
  }
  // With keys = 3 the file holds r1, k1, r1 again under w0, k2 and k3: five entries but four
  // different secrets. With keys = 1 no further workspace key is added. The access token is in the
  // file but is not among the secrets that are sent.
  qv::Json creds(const std::string& gateway, int keys) {
    qv::Json c = {{"gateway_url", gateway}, {"auth_token", "access"}, {"refresh_token", "r1"}, {"api_key", "k1"}};
    // Keys come in the order of their workspace ids; a repeat of the refresh token is sent once.
    c["api_keys"] = {{"w0", "r1"}};
    // Members are sorted as text, so the expected order holds for single digits only; "w10" would
    // come before "w2".
    for (int i = 2; i <= keys; ++i) c["api_keys"]["w" + std::to_string(i)] = "k" + std::to_string(i);
    return c;
  }
  // Must be declared before the route, which is attached to it and is destroyed first.
  qvtest::FakeService svc;
  qvtest::RevokeRoute revoke{svc};
};

TEST_F(Revoke, EverySecretOnceWithoutAuthorisation) {
  // The trailing slashes must go before the path is added: the report shows the plain address, and
  // each request's target is exactly "/oauth/revoke".
  sign_in(creds(svc.url() + "//", 3));
  purge::PurgeReport report;
  purge::revoke_credentials(report, {});
  EXPECT_THAT(report.removed, ElementsAre("server-side: 4 credential(s) revoked at " + svc.url()));
  // The refresh token comes first, then the main key, then the workspace keys. The second r1 under
  // w0 is not sent.
  EXPECT_THAT(revoke.tokens(), ElementsAre("r1", "k1", "k2", "k3"));
  for (const auto& rec : svc.requests()) {
    EXPECT_EQ(rec.target, "/oauth/revoke");
    EXPECT_FALSE(rec.header("Authorization"));
    EXPECT_EQ(rec.header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  }
}

TEST_F(Revoke, RefusedOrUnansweredSecretsAreCountedAndTheStepIsBounded) {
  sign_in(creds(svc.url(), 3));
  // One refusal in the middle: the secrets after it are still sent, which gives 3 of 4.
  revoke.set_status("k1", 401);
  purge::PurgeReport report;
  purge::revoke_credentials(report, {});
  // A partial result is one line under skipped, not a failure, because the local copies are
  // deleted whatever the service answers.
  EXPECT_THAT(report.skipped,
              ElementsAre("server-side revocation: 3/4 reached " + svc.url() + "; the rest were still deleted locally"));

  // A service that never answers: each request ends at its time-out, none is sent after the
  // deadline, and the step ends at most one time-out after it.
  sign_in(creds(svc.url(), 4));
  revoke.set_never_answer(true);
  // The route keeps the tokens of the first half of this test, so only the difference counts for
  // the second.
  const size_t before = revoke.tokens().size();
  report = {};
  // Requests that run into their time-out start at about 0, 200 and 400 ms. The next would start
  // at 600, past the deadline of 500, so at most three of the five secrets are sent.
  const purge::RevokeLimits limits{std::chrono::milliseconds(200), std::chrono::milliseconds(500)};
  const auto start = std::chrono::steady_clock::now();
  purge::revoke_credentials(report, limits);
  const auto took = std::chrono::steady_clock::now() - start;
  // The last request may start just before 500 ms and take 200 more, so 700 ms is the bound; the
  // other 700 are slack for a slow machine.
  EXPECT_LT(took, limits.deadline + limits.request_timeout + std::chrono::milliseconds(700));
  const size_t sent = revoke.tokens().size() - before;
  EXPECT_GE(sent, 1u);
  EXPECT_LE(sent, 3u);
  EXPECT_THAT(report.skipped,
              ElementsAre("server-side revocation: 0/5 reached " + svc.url() + "; the rest were still deleted locally"));
}

TEST_F(Revoke, CredentialsGoOnlyOverHttpsOrToThisMachine) {
  purge::PurgeReport report;
  sign_in(creds("http://graph.test", 1));
  purge::revoke_credentials(report, {});
  EXPECT_THAT(report.skipped, ElementsAre("server-side revocation: not sent to http://graph.test (credentials go only "
                                          "over https or to a loopback address); they were still deleted locally"));
  report = {};
  // Nothing to revoke, or no base left once the slashes go: no line at all.
  sign_in(creds("///", 1));
  purge::revoke_credentials(report, {});
  // An access token alone gives nothing to revoke, so even a usable address leaves no line in the
  // report.
  sign_in({{"gateway_url", svc.url()}, {"auth_token", "access"}});
  purge::revoke_credentials(report, {});
  EXPECT_EQ(report.render(), "Quorvane purge: 0 removed, 0 skipped, 0 failed");
  // Covers all three attempts: the service has not received a single token.
  EXPECT_THAT(revoke.tokens(), IsEmpty());
}

// ---- git hooks, state folders, login entry, program copies ----

TEST_F(Purge, RestoresForeignHooksAndRemovesStateFolders) {
  // Each repository stands for one outcome: a has hooks to undo and a folder with only known
  // files, b has no hooks folder, c and d hold something else beside the known files, and e has a
  // link in place of the folder.
  const fs::path a = home.make_dir("work/a");
  const fs::path b = home.make_dir("work/b");  // no .git/hooks: its folder stays
  const fs::path hooks = a / ".git/hooks";
  qvtest::write_file(hooks / "post-commit", hooks::script("post-commit"));
  // The user's earlier hook, set aside under ".local" when ours took its name. The purge has to
  // move it back, not just delete ours.
  qvtest::write_file(hooks / "post-commit.local", "#!/bin/sh\necho theirs\n");
  qvtest::write_file(hooks / "post-merge", hooks::script("post-merge"));
  qvtest::write_file(hooks / "post-checkout", "#!/bin/sh\necho foreign\n");
  qvtest::write_file(a / ".quorvane/config.json", "{}");
  qvtest::write_file(a / ".quorvane/sync-state.json", "{}");
  qvtest::write_file(b / ".quorvane/config.json", "{}");
  // A folder of that name that holds the user's own files stays whole.
  const fs::path c = home.make_dir("work/c");
  qvtest::write_file(c / ".git/hooks/post-commit", hooks::script("post-commit"));
  qvtest::write_file(c / ".quorvane/config.json", "{}");
  qvtest::write_file(c / ".quorvane/NOTES.md", "mine\n");
  const fs::path d = home.make_dir("work/d");
  fs::create_directories(d / ".git/hooks");
  qvtest::write_file(d / ".quorvane/config.json", "{}");
  // The name ends in .json, but it lies in a subfolder, which is enough to count the whole folder
  // as the user's.
  qvtest::write_file(d / ".quorvane/drafts/plan.json", "{}");
  // No version made the name a link: one is the user's, even to a folder of JSON files alone.
  const fs::path e = home.make_dir("work/e");
  fs::create_directories(e / ".git/hooks");
  qvtest::write_file(home.path() / "mine/settings.json", "{}");
  fs::create_directory_symlink(home.path() / "mine", e / ".quorvane");
  // The same folder in both registries is visited once; the legacy one adds b.
  qvtest::write_file(h(".quorvane/sync-repos.json"),
                     json::pretty({{a.string(), qv::Json::object()}, {c.string(), qv::Json::object()},
                                   {d.string(), qv::Json::object()}, {e.string(), qv::Json::object()}}));
  // The empty name and the relative path "work/a" must both be dropped: a relative path would mean
  // a different folder depending on where the purge is started.
  qvtest::write_file(h(".varnel/sync-repos.json"),
                     json::pretty({{a.string(), qv::Json::object()}, {b.string(), qv::Json::object()},
                                   {"", qv::Json::object()}, {"work/a", qv::Json::object()}}));
  // The current registry is read before the legacy one, so b comes last although its name sorts
  // second.
  EXPECT_THAT(purge::registered_repos(), ElementsAre(a, c, d, e, b));
  qvtest::write_file(h(".varnel/credentials.json"), "{}");
  // Not a file the program writes, so the legacy folder must outlive the purge while the known
  // files beside it are removed one by one.
  qvtest::write_file(h(".varnel/notes.txt"), "mine");
  // A login entry, enabled, and the PATH shim pointing into the state folder.
  const fs::path unit = h(".config/systemd/user/quorvane-sync.service");
  qvtest::write_file(unit, "[Unit]\n");
  fs::create_directories(unit.parent_path() / "default.target.wants");
  fs::create_symlink(unit, unit.parent_path() / "default.target.wants/quorvane-sync.service");
  qvtest::write_file(h(".quorvane/bin/quorvane-sync"), "binary");
  fs::create_directories(h(".local/bin"));
  // The link points into the state folder, which is removed earlier in the same purge, so by the
  // time its turn comes it leads nowhere and must still be recognised and deleted.
  fs::create_symlink(h(".quorvane/bin/quorvane-sync"), h(".local/bin/quorvane-sync"));

  const purge::PurgeReport report = purge::purge_all();
  // The order is checked too: repositories in registry order, then the login entry, the state
  // folder, the legacy files by name and the PATH link. b is missing from both lists because a
  // folder without .git/hooks is passed over silently.
  EXPECT_THAT(report.removed, ElementsAre("git hook restored from .local: " + (hooks / "post-commit").string(),
                                          "git hook: " + (hooks / "post-merge").string(),
                                          "legacy in-repo config: " + (a / ".quorvane").string(),
                                          "git hook: " + (c / ".git/hooks/post-commit").string(),
                                          "login entry: " + unit.string(), "state dir: " + h(".quorvane").string(),
                                          "legacy state: " + h(".varnel/credentials.json").string(),
                                          "legacy state: " + h(".varnel/sync-repos.json").string(),
                                          "binary: " + h(".local/bin/quorvane-sync").string()));
  // In c, d and e the whole folder is left, including the known files in it; the purge does not
  // pick single files out of a folder it does not own entirely.
  EXPECT_THAT(report.skipped,
              ElementsAre((hooks / "post-checkout").string() + ": not a Quorvane hook, left as-is",
                          (c / ".quorvane").string() + ": left in place, holds non-Quorvane files",
                          (d / ".quorvane").string() + ": left in place, holds non-Quorvane files",
                          (e / ".quorvane").string() + ": left in place, holds non-Quorvane files",
                          h(".varnel").string() + ": left in place, holds non-Quorvane files"));
  EXPECT_EQ(qvtest::read_text(c / ".quorvane/NOTES.md"), "mine\n");
  EXPECT_TRUE(fs::exists(c / ".quorvane/config.json"));
  EXPECT_TRUE(fs::exists(d / ".quorvane/drafts/plan.json"));
  EXPECT_TRUE(fs::is_symlink(e / ".quorvane"));
  // Read through the link: neither the link nor the user's file behind it was touched.
  EXPECT_TRUE(fs::exists(e / ".quorvane/settings.json"));
  EXPECT_THAT(report.failed, IsEmpty());
  EXPECT_EQ(qvtest::read_text(hooks / "post-commit"), "#!/bin/sh\necho theirs\n");
  EXPECT_FALSE(fs::exists(hooks / "post-commit.local"));
  EXPECT_FALSE(fs::exists(hooks / "post-merge"));
  EXPECT_EQ(qvtest::read_text(hooks / "post-checkout"), "#!/bin/sh\necho foreign\n");
  EXPECT_TRUE(fs::exists(b / ".quorvane/config.json"));
  EXPECT_EQ(qvtest::read_text(h(".varnel/notes.txt")), "mine");
  EXPECT_FALSE(fs::exists(h(".quorvane")));
  // symlink_status looks at the link itself. Its target is gone by now, so a plain exists would
  // answer false even if the link had been left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(h(".local/bin/quorvane-sync"))));
  EXPECT_FALSE(fs::exists(unit));
  // The service is stopped through systemctl in a single call; the unit file is removed directly.
  EXPECT_EQ(tools.calls("systemctl"), "--user\nstop\nquorvane-sync.service\n--\n");

  // Holding only the known files, the legacy folder goes too.
  fs::remove(h(".varnel/notes.txt"));
  // Another name the purge knows. With the foreign note gone, nothing is left to protect, so the
  // folder itself goes once its files are deleted.
  qvtest::write_file(h(".varnel/signed-out"), "");
  const purge::PurgeReport again = purge::purge_all();
  EXPECT_THAT(again.removed, ElementsAre("legacy state: " + h(".varnel/signed-out").string(),
                                         "legacy state dir (was empty): " + h(".varnel").string()));
  EXPECT_FALSE(fs::exists(h(".varnel")));
}

// ---- traces in other programs' files ----

TEST_F(Purge, AgentDocuments) {
  struct Case {
    const char* name;
    std::string file;                   // below HOME
    std::string input;
    std::optional<std::string> output;  // none: the file is gone
    std::string list;                   // where the one report line goes ("" for none)
    std::string line;                   // "H/" is the home folder; a line ending in "*" is a prefix
  };
  // Complete entries in the shape the agents' hook files hold: a shell line that does nothing when
  // the program is absent, and for the catch-up one that runs in the background. Recognising them
  // must not depend on the bare command standing alone.
  const std::string own_notify =
      R"({"hooks":[{"command":"command -v quorvane-sync >/dev/null 2>&1 && quorvane-sync notify --stdin-hook || true","timeout":10,"type":"command"}],"matcher":"Edit|Write|NotebookEdit"})";
  const std::string own_catchup =
      R"({"hooks":[{"command":"command -v quorvane-sync >/dev/null 2>&1 && (quorvane-sync catchup --repo \"${CLAUDE_PROJECT_DIR:-.}\" >/dev/null 2>&1 &) || true","timeout":10,"type":"command"}]})";
  // Shares the event and the Edit matcher with our own entry, so only the command can tell the two
  // apart.
  const std::string foreign = R"({"hooks":[{"command":"lint","type":"command"}],"matcher":"Edit"})";
  // Rows that change nothing expect their input back byte for byte, key order and spacing
  // included, while a JSON file that is rewritten comes back sorted with two-space indentation. A
  // file is deleted when only our content was in it; for the Cursor hooks a lone "version": 1
  // counts as nothing, but version 2 stays.
  const Case cases[] = {
      {"JSON entry removed, document sorted", ".claude.json",
       R"({"zeta": 1, "mcpServers": {"quorvane": {"command": "q"}, "other": {"command": "o"}}, "alpha": [1, 2]})",
       "{\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"o\"\n    }\n  },\n"
       "  \"zeta\": 1\n}\n",
       "removed", "Claude Code MCP entry: H/.claude.json"},
      {"JSON without the entry untouched", ".cursor/mcp.json", R"({"mcpServers": {"other": {}}, "b": 1, "a": 2})",
       R"({"mcpServers": {"other": {}}, "b": 1, "a": 2})", "", ""},
      {"JSON that does not parse untouched", ".codeium/windsurf/mcp_config.json", "{\"mcpServers\": {",
       "{\"mcpServers\": {", "failed", "H/.codeium/windsurf/mcp_config.json: *"},
      {"Opencode's own member name", ".config/opencode/opencode.json", R"({"mcp": {"quorvane": {}}})",
       "{\n  \"mcp\": {}\n}\n", "removed", "Opencode MCP entry: H/.config/opencode/opencode.json"},
      {"TOML table with sub-table, brackets in values, comment of the next table", ".codex/config.toml",
       "model = \"x\"\n\n[mcp_servers.quorvane]\ncommand = \"q\"\nargs = [\n  \"a\",\n  [\"[nested]\"],\n]\n"
       "note = \"\"\"\n[mcp_servers.fake]\n\"\"\"\n\n[mcp_servers.quorvane.env]\nKEY = \"v\"\n\n# my server\n"
       "[mcp_servers.other]\ncommand = \"o\"\n",
       "model = \"x\"\n\n# my server\n[mcp_servers.other]\ncommand = \"o\"\n", "removed",
       "Codex MCP entry: H/.codex/config.toml"},
      {"TOML sub-table apart from its table, quoted header", ".codex/config.toml",
       "[ \"mcp_servers\" . 'quorvane' ] # ours\ncommand = \"q\"\n[other]\nx = 1\n\n\n[mcp_servers.quorvane.env]\nK = "
       "\"v\"\n",
       "[other]\nx = 1\n", "removed", "Codex MCP entry: H/.codex/config.toml"},
      {"TOML header only in a comment and a string", ".codex/config.toml",
       "# [mcp_servers.quorvane]\n[a]\ns = '''\n[mcp_servers.quorvane]\n'''\n",
       "# [mcp_servers.quorvane]\n[a]\ns = '''\n[mcp_servers.quorvane]\n'''\n", "", ""},
      {"TOML inline entry left and said", ".codex/config.toml", "[mcp_servers]\nquorvane = { command = \"q\" }\n",
       "[mcp_servers]\nquorvane = { command = \"q\" }\n", "skipped",
       "H/.codex/config.toml: the quorvane MCP entry is not a table of its own (inline or dotted keys), left as-is"},
      {"TOML that does not parse untouched", ".codex/config.toml", "[mcp_servers.quorvane]\ncommand = \n",
       "[mcp_servers.quorvane]\ncommand = \n", "failed", "H/.codex/config.toml: *"},
      // The user's own broken configuration, without a word of ours, fails nothing of the purge.
      {"TOML that does not parse and never names us", ".codex/config.toml", "model = \"x\n[[[oops\n",
       "model = \"x\n[[[oops\n", "", ""},
      {"prompt block between texts, blank run at the seam", ".claude/CLAUDE.md",
       "# Mine\n\n\n<!-- quorvane:instructions:start -->\nUse the graph.\n<!-- quorvane:instructions:end -->\n\nMore\n\n\nEnd",
       "# Mine\n\nMore\n\n\nEnd", "removed", "Claude Code prompt block: H/.claude/CLAUDE.md"},
      {"prompt file holding only the block", ".codex/AGENTS.md",
       "<!-- quorvane:instructions:start -->\nx\n<!-- quorvane:instructions:end -->\n", std::nullopt, "removed",
       "Codex prompt file (contained only Quorvane's block): H/.codex/AGENTS.md"},
      {"prompt block without its end left as it is", ".config/opencode/AGENTS.md",
       "a\n<!-- quorvane:instructions:start -->\nmine\n", "a\n<!-- quorvane:instructions:start -->\nmine\n", "skipped",
       "Opencode prompt block: H/.config/opencode/AGENTS.md: no end marker, left as-is"},
      {"text after the end marker on its line stays", ".codeium/windsurf/memories/global_rules.md",
       "a\n<!-- quorvane:instructions:start -->x<!-- quorvane:instructions:end -->tail\n", "a\ntail\n", "removed",
       "Devin prompt block: H/.codeium/windsurf/memories/global_rules.md"},
      {"end marker before the start", ".claude/CLAUDE.md",
       "<!-- quorvane:instructions:end -->\na\n<!-- quorvane:instructions:start -->\nb\n"
       "<!-- quorvane:instructions:end -->\r\nc\n",
       "<!-- quorvane:instructions:end -->\na\nc\n", "removed", "Claude Code prompt block: H/.claude/CLAUDE.md"},
      {"guard hook of Claude Code", ".claude/settings.json",
       R"({"model": "x", "hooks": {"PreToolUse": [{"hooks": [{"command": "node ~/.quorvane/claude-guard.cjs"}]}]}})",
       "{\n  \"model\": \"x\"\n}\n", "removed", "Claude Code guard hooks: H/.claude/settings.json"},
      {"Cursor guard hooks with only version 1 left", ".cursor/hooks.json",
       R"({"version": 1, "hooks": {"preToolUse": [{"command": "node /x/cursor-guard.cjs"}]}})", std::nullopt,
       "removed", "Cursor guard hooks: H/.cursor/hooks.json"},
      {"Cursor guard named in powershell, version 2", ".cursor/hooks.json",
       R"({"version": 2, "hooks": {"postToolUse": [{"command": "x", "powershell": "node cursor-guard.cjs"}, {"command": "y"}]}})",
       "{\n  \"hooks\": {\n    \"postToolUse\": [\n      {\n        \"command\": \"y\"\n      }\n    ]\n  },\n  \"version\": 2\n}\n",
       "removed", "Cursor guard hooks: H/.cursor/hooks.json"},
      {"own hook entries of Claude Code, foreign kept", ".claude/settings.json",
       R"({"hooks": {"PostToolUse": [)" + foreign + "," + own_notify + R"(], "SessionStart": [)" + own_catchup + "]}}",
       "{\n  \"hooks\": {\n    \"PostToolUse\": [\n      {\n        \"hooks\": [\n          {\n            \"command\": "
       "\"lint\",\n            \"type\": \"command\"\n          }\n        ],\n        \"matcher\": \"Edit\"\n      }\n    ]\n"
       "  }\n}\n",
       "removed", "Claude Code hook entries: H/.claude/settings.json"},
      {"own Codex hook file holding nothing else", ".codex/hooks.json",
       R"({"hooks": {"PostToolUse": [)" + own_notify + R"(], "Stop": [)" + own_catchup + "]}}", std::nullopt, "removed",
       "Codex hook entries: H/.codex/hooks.json"},
      {"shell PATH block", ".bashrc", "alias a=b\n\n# quorvane-sync PATH\nexport PATH=\"$HOME/.local/bin:$PATH\"\n",
       "alias a=b\n", "removed", "shell PATH block: H/.bashrc"},
      {"shell PATH block edited by hand", ".zshrc", "# quorvane-sync PATH\nexport PATH=\"$HOME/bin:$PATH\"\n",
       "# quorvane-sync PATH\nexport PATH=\"$HOME/bin:$PATH\"\n", "skipped",
       "H/.zshrc: the quorvane-sync PATH block was edited, left as-is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for every row, since several rows use the same file and a leftover would change
    // the next result.
    qvtest::TempHome scratch;
    const fs::path file = scratch.path() / c.file;
    qvtest::write_file(file, c.input);
    purge::PurgeReport report;
    // All four steps run on every row, so each row also proves that the steps it is not about
    // neither change the file nor add a line.
    purge::clean_agent_targets(report);
    purge::clean_guard_hooks(report);
    purge::clean_own_hook_entries(report, {});
    purge::clean_shell_path_block(report);
    if (c.output) EXPECT_EQ(qvtest::read_text(file), *c.output);
    else EXPECT_FALSE(fs::exists(file));
    std::string line = c.line;
    // Past each replacement: the temporary folder's own name may end in "H".
    const std::string home = scratch.path().string() + "/";
    for (size_t at = line.find("H/"); at != std::string::npos; at = line.find("H/", at + home.size()))
      line.replace(at, 2, home);
    const std::vector<std::string>* lists[] = {&report.removed, &report.skipped, &report.failed};
    const char* names[] = {"removed", "skipped", "failed"};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      // An empty list name matches none of the three, so such a row demands that all of them are
      // empty.
      if (c.list != names[i]) {
        EXPECT_THAT(*lists[i], IsEmpty());
      } else if (line.ends_with("*")) {
        ASSERT_EQ(lists[i]->size(), 1u);
        EXPECT_THAT(lists[i]->front(), StartsWith(line.substr(0, line.size() - 1)));
        // The line still carries its "*", so the reported text must be at least two characters
        // longer than the prefix: the path alone, without a reason after it, is not enough.
        EXPECT_GT(lists[i]->front().size(), line.size());
      } else {
        EXPECT_THAT(*lists[i], ElementsAre(line));
      }
    }
  }
}

TEST_F(Purge, OwnHookEntriesInEveryRegisteredRepository) {
  const fs::path repo = home.make_dir("work/r");
  // The bare command without the shell wrapping of the table above is recognised as well.
  const std::string own =
      R"({"hooks": {"PostToolUse": [{"hooks": [{"command": "quorvane-sync notify --stdin-hook"}]}]}, "theirs": true})";
  qvtest::write_file(repo / ".claude/settings.json", own);
  qvtest::write_file(repo / ".codex/hooks.json", own);
  purge::PurgeReport report;
  // The repositories are handed in by the caller; nothing is registered in this home, so the step
  // cannot have found this one by itself.
  purge::clean_own_hook_entries(report, {repo});
  EXPECT_THAT(report.removed, ElementsAre("Claude Code hook entries: " + (repo / ".claude/settings.json").string(),
                                          "Codex hook entries: " + (repo / ".codex/hooks.json").string()));
  // When the last entry goes, the emptied event list and the "hooks" member go with it. The user's
  // member keeps the file alive.
  EXPECT_EQ(qvtest::read_text(repo / ".codex/hooks.json"), "{\n  \"theirs\": true\n}\n");
}

TEST_F(Purge, UndoesWhatAgentWiringAndConnectWrote) {
  const fs::path repo = home.make_dir("work/r");
  // Brought into the serialiser's own form first. Writing and cleaning both reformat the file, so
  // only a start in that form can be compared byte for byte at the end.
  const std::string settings =
      json::pretty(json::parse(R"({"hooks": {"PostToolUse": [{"hooks": [{"command": "lint", "type": "command"}]}]},
                                   "model": "x"})").value()) + "\n";
  qvtest::write_file(repo / ".claude/settings.json", settings);
  // The real writers are used here instead of fixed texts, so a change to what they write that the
  // purge does not follow fails this test.
  ASSERT_TRUE(agents::merge_claude_settings(repo / ".claude/settings.json").ok());
  ASSERT_TRUE(agents::write_codex_hooks(h(".codex/hooks.json")).ok());
  qvtest::write_file(h(".bashrc"), "alias a=b\n" + std::string(agents::SHELL_BLOCK));
  qvtest::write_file(h(".codex/config.toml"), "model = \"x\"\n");
  connect_command::codex_feature_flag(h(".codex/config.toml"));
  // Proves that the flag was really written; if it had not been, the comparison after the purge
  // would pass without testing anything.
  ASSERT_NE(qvtest::read_text(h(".codex/config.toml")), "model = \"x\"\n");

  purge::PurgeReport report;
  // The flag is undone from the record connect left, which tells a block it added from a table the
  // user wrote.
  purge::clean_codex_feature_flag(report, purge::read_codex_flag_record());
  purge::clean_own_hook_entries(report, {repo});
  purge::clean_shell_path_block(report);
  EXPECT_THAT(report.failed, IsEmpty());
  EXPECT_THAT(report.skipped, IsEmpty());
  EXPECT_EQ(qvtest::read_text(repo / ".claude/settings.json"), settings);
  // This file held our entries only, so it is deleted, whereas the repository's settings above
  // return to their earlier text.
  EXPECT_FALSE(fs::exists(h(".codex/hooks.json")));
  EXPECT_EQ(qvtest::read_text(h(".bashrc")), "alias a=b\n");
  EXPECT_EQ(qvtest::read_text(h(".codex/config.toml")), "model = \"x\"\n");

  // Under the user's own "[features]" header the key's line goes, the header and its keys stay.
  const std::string features = "[features]\nweb = true\n\n[model]\nname = \"x\"\n";
  qvtest::write_file(h(".codex/config.toml"), features);
  // This call replaces the first record with one for a key placed into an existing table, so a
  // different way of undoing it applies below.
  connect_command::codex_feature_flag(h(".codex/config.toml"));
  ASSERT_NE(qvtest::read_text(h(".codex/config.toml")), features);
  report = {};
  purge::clean_codex_feature_flag(report, purge::read_codex_flag_record());
  // The report line is the same whether a whole block or a single line was taken out.
  EXPECT_THAT(report.removed, ElementsAre("Codex hooks feature flag: " + h(".codex/config.toml").string()));
  EXPECT_EQ(qvtest::read_text(h(".codex/config.toml")), features);

  // A configuration that connect created holds only the flag: it goes whole.
  fs::remove(h(".codex/config.toml"));
  connect_command::codex_feature_flag(h(".codex/config.toml"));
  ASSERT_TRUE(fs::exists(h(".codex/config.toml")));
  report = {};
  purge::clean_codex_feature_flag(report, purge::read_codex_flag_record());
  EXPECT_THAT(report.removed, ElementsAre("Codex hooks feature flag: " + h(".codex/config.toml").string()));
  EXPECT_FALSE(fs::exists(h(".codex/config.toml")));
}

TEST_F(Purge, RewritesKeepTheModeAndTheLink) {
  // A dotfiles checkout links the agent's file; the target is edited, the link stays a link.
  const fs::path target = home.make_dir("dotfiles") / "claude.json";
  qvtest::write_file(target, R"({"mcpServers": {"quorvane": {}}})");
  // A mode that a newly created file would hardly have by chance, so a rewrite that does not carry
  // the old mode over shows up.
  fs::permissions(target, fs::perms(0640));
  fs::create_symlink(target, h(".claude.json"));
  purge::PurgeReport report;
  purge::clean_agent_targets(report);
  EXPECT_THAT(report.removed, ElementsAre("Claude Code MCP entry: " + h(".claude.json").string()));
  // Renaming a new file over the path would put a regular file in place of the link and leave the
  // checkout's copy unchanged.
  EXPECT_TRUE(fs::is_symlink(h(".claude.json")));
  EXPECT_EQ(qvtest::read_text(target), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(Purge, ADocumentLeftEmptyGoesBehindItsLinkAndABrokenOneFailsOnce) {
  // Only our entries, in a file a dotfiles checkout links: the content goes, the link stays.
  const fs::path target = home.make_dir("dotfiles") / "hooks.json";
  // Written to the target directly, so the file behind the link holds our entries and nothing
  // else.
  ASSERT_TRUE(agents::write_codex_hooks(target).ok());
  fs::create_directories(h(".codex"));
  fs::create_symlink(target, h(".codex/hooks.json"));
  // Cut off after the member name, so it does not parse. Both steps below read this file.
  qvtest::write_file(h(".claude/settings.json"), "{\"hooks\": ");
  purge::PurgeReport report;
  purge::clean_guard_hooks(report);
  purge::clean_own_hook_entries(report, {});
  EXPECT_THAT(report.removed, ElementsAre("Codex hook entries: " + h(".codex/hooks.json").string()));
  // The link now leads nowhere; is_symlink looks at the link itself and so still sees it.
  EXPECT_TRUE(fs::is_symlink(h(".codex/hooks.json")));
  EXPECT_FALSE(fs::exists(target));
  // Read by two steps, the document that does not parse is one failure.
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_THAT(report.failed[0], StartsWith(h(".claude/settings.json").string() + ": "));
}

TEST_F(Purge, CodexFeatureFlagOnlyWhereConnectWroteIt) {
  struct Case {
    const char* name;
    // Tells three situations apart: no record at all, a file that existed before connect, and one
    // that connect created. Only the last may be deleted when it ends up empty.
    std::optional<bool> created;  // none: no record
    // True when just the key was put under a header the user already had. Then only that line may
    // go, and only while it still stands directly below the header; otherwise the whole table was
    // ours and goes as a block.
    bool inserted;
    std::string input;
    std::optional<std::string> output;
    std::string list;
    std::string line;
  };
  // The first rows show the seam: the blank line that set our block apart goes with it, and a
  // table added after it keeps one blank line before it. Once the table has gained a key or the
  // line has moved, the file stays as it is and is reported as skipped.
  const Case cases[] = {
      {"appended after a blank line", false, false, "model = \"x\"\n\n[features]\nhooks = true\n", "model = \"x\"\n", "removed",
       "Codex hooks feature flag: H/.codex/config.toml"},
      {"followed by a table added later", false, false, "[a]\nx = 1\n\n[features]\nhooks = true\n\n[b]\ny = 2\n",
       "[a]\nx = 1\n\n[b]\ny = 2\n", "removed", "Codex hooks feature flag: H/.codex/config.toml"},
      {"created by connect and holding only the block", true, false, "[features]\nhooks = true\n", std::nullopt, "removed",
       "Codex hooks feature flag: H/.codex/config.toml"},
      {"created by connect, then the user added settings", true, false, "[features]\nhooks = true\n\n[a]\nx = 1\n",
       "[a]\nx = 1\n", "removed", "Codex hooks feature flag: H/.codex/config.toml"},
      {"the table grew a key of the user's", false, false, "[features]\nhooks = true\nweb = true\n",
       "[features]\nhooks = true\nweb = true\n", "skipped",
       "H/.codex/config.toml: Codex [features] table changed since connect wrote it, left as-is"},
      {"put under the user's header", false, true, "# mine\n[features] # theirs\nhooks = true\nweb = true\n",
       "# mine\n[features] # theirs\nweb = true\n", "removed", "Codex hooks feature flag: H/.codex/config.toml"},
      {"put under the user's header, then moved", false, true, "[features]\nweb = true\nhooks = true\n",
       "[features]\nweb = true\nhooks = true\n", "skipped",
       "H/.codex/config.toml: Codex [features] table changed since connect wrote it, left as-is"},
      {"no record: connect did not write it", std::nullopt, false, "[features]\nhooks = true\n",
       "[features]\nhooks = true\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempHome scratch;
    const fs::path file = scratch.path() / ".codex/config.toml";
    qvtest::write_file(file, c.input);
    // Without a record the step must keep quiet even though the text looks exactly like what
    // connect writes, because the user may have typed it.
    if (c.created) {
      // The record's path depends on HOME, so it has to be written after the scratch home is in
      // place, and it names the very file it describes.
      qvtest::write_file(purge::codex_flag_record_path(),
                         json::pretty({{"config", file.string()}, {"created_file", *c.created},
                                       {"inserted_in_table", c.inserted}}));
    }
    purge::PurgeReport report;
    purge::clean_codex_feature_flag(report, purge::read_codex_flag_record());
    if (c.output) EXPECT_EQ(qvtest::read_text(file), *c.output);
    else EXPECT_FALSE(fs::exists(file));
    std::string line = c.line;
    if (auto at = line.find("H/"); at != std::string::npos) line.replace(at, 2, scratch.path().string() + "/");
    // Both lists are compared whole, so a line in the wrong list or one too many fails the row.
    EXPECT_EQ(report.removed, c.list == "removed" ? std::vector<std::string>{line} : std::vector<std::string>{});
    EXPECT_EQ(report.skipped, c.list == "skipped" ? std::vector<std::string>{line} : std::vector<std::string>{});
    EXPECT_THAT(report.failed, IsEmpty());
  }
}

TEST_F(Purge, ExtensionsCachesAndLogFolders) {
  qvtest::write_file(h(".vscode/extensions/quorvane.quorvane-1.0.0/package.json"), "{}");
  qvtest::write_file(h(".vscode/extensions/other.tool-1.0.0/package.json"), "{}");
  qvtest::write_file(h(".cursor/data/CachedExtensionVSIXs/quorvane.quorvane-1.0.0"), "vsix");
  // Lies one level deeper, in the cache's own ".trash", and below a path with spaces; both must be
  // found.
  qvtest::write_file(h("Library/Application Support/Code/CachedExtensionVSIXs/.trash/tolvik.pelmarith-2"), "vsix");
  // The folder matches whatever its letter case and is removed and reported as a whole, so the
  // matching log inside gets no line of its own.
  qvtest::write_file(h(".vscode/data/logs/20260101/window1/Quorvane-MCP/inner-quorvane.log"), "log");
  qvtest::write_file(h(".vscode/data/logs/20260101/window1/other.log"), "log");
  // The name matches, but it lies five folders below "logs", past the depth the search goes to.
  qvtest::write_file(h(".vscode/data/logs/1/2/3/4/5/quorvane-too-deep.log"), "log");
  qvtest::write_file(h(".cache/claude-cli-nodejs/proj/MCP-LOGS-QUORVANE/x.txt"), "log");
  purge::PurgeReport report;
  purge::clean_extensions(report);
  purge::clean_logs(report);
  // The order follows the two calls: extension folders and cached packages first, then the log
  // folders.
  EXPECT_THAT(report.removed,
              ElementsAre("extension dir: " + h(".vscode/extensions/quorvane.quorvane-1.0.0").string(),
                          "cached VSIX: " + h(".cursor/data/CachedExtensionVSIXs/quorvane.quorvane-1.0.0").string(),
                          "cached VSIX: " +
                              h("Library/Application Support/Code/CachedExtensionVSIXs/.trash/tolvik.pelmarith-2").string(),
                          "MCP log: " + h(".vscode/data/logs/20260101/window1/Quorvane-MCP").string(),
                          "MCP logs: " + h(".cache/claude-cli-nodejs/proj/MCP-LOGS-QUORVANE").string()));
  EXPECT_TRUE(fs::exists(h(".vscode/extensions/other.tool-1.0.0")));
  EXPECT_TRUE(fs::exists(h(".vscode/data/logs/20260101/window1/other.log")));
  EXPECT_TRUE(fs::exists(h(".vscode/data/logs/1/2/3/4/5/quorvane-too-deep.log")));
}

// ---- the command ----

proc::Output run_purge(const std::vector<std::string>& args) {
  // Starts the program from the build tree as a separate process. It takes HOME and PATH from this
  // one, so it works on the temporary home and calls the recording scripts.
  std::vector<std::string> argv{(qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string(), "purge"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opts;
  // A purge that hangs is killed after a minute and fails the caller's check of the exit status,
  // instead of blocking the whole test run.
  opts.timeout = std::chrono::seconds(60);
  auto out = proc::run(argv, opts);
  EXPECT_TRUE(out.ok());
  return out.ok() ? std::move(out).value() : proc::Output{};
}

TEST_F(Purge, CommandOnAnEmptyHome) {
  auto out = run_purge({});
  EXPECT_EQ(out.exit_code, 0);
  // The command prints the rendered report and adds the final newline.
  EXPECT_EQ(out.out, "Quorvane purge: 0 removed, 0 skipped, 0 failed\n");
  EXPECT_EQ(out.err, "");
  out = run_purge({"--json"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "{\"failed\":[],\"removed\":[],\"skipped\":[]}\n");
  EXPECT_EQ(out.err, "");
  // A purge that finds nothing must leave nothing behind either, such as a folder or log of its
  // own.
  EXPECT_TRUE(fs::is_empty(h()));

  // One failure: the same report, status 1, no error report.
  qvtest::write_file(h(".claude.json"), "{");
  out = run_purge({"--json"});
  // A failed step reaches the caller through the exit status and the "failed" list; standard error
  // stays empty, so the JSON output can still be parsed.
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.out, StartsWith("{\"failed\":[\"" + h(".claude.json").string() + ": "));
  EXPECT_EQ(out.err, "");
  out = run_purge({});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.out, StartsWith("Quorvane purge: 0 removed, 0 skipped, 1 failed\n  FAILED   " +
                                  h(".claude.json").string() + ": "));
}

}  // namespace
