// Agent wiring in a temporary HOME: the merged hook documents of Claude Code and Codex, the
// shell start-up file, the PATH shim, degraded steps as notes, and a second run that changes no
// byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/integration/agents.hpp"
#include "identity/repo_key.hpp"
#include "support/fake_daemon.hpp"
#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using qv::Json;
using ::testing::ElementsAre;

namespace {

// Written out as literal text instead of from agents::EDIT_COMMAND, so the documents that use it
// fail if that constant changes. The key order here does not matter to the comparisons, since the
// documents are dumped with sorted keys.
Json claude_post() {
  return Json::parse(R"({"hooks":[{"command":"command -v quorvane-sync >/dev/null 2>&1 && quorvane-sync notify --stdin-hook || true","timeout":10,"type":"command"}],"matcher":"Edit|Write|NotebookEdit"})");
}
// Unlike the PostToolUse entry this one carries no matcher key. The braces inside Json::array make
// one hook object, so the list has a single element.
Json claude_start() {
  return Json{{"hooks", Json::array({{{"command", std::string(agents::CLAUDE_START_COMMAND)}, {"timeout", 10},
                                      {"type", "command"}}})}};
}
// Serves both Codex catch-up lists: SessionStart passes "startup|resume", Stop passes nullopt. In
// the second case the matcher key is absent, not null, and the byte comparison would tell the two
// apart.
Json codex_catchup(std::optional<std::string> matcher) {
  Json e{{"hooks", Json::array({{{"command", std::string(agents::CODEX_CATCHUP_COMMAND)}, {"timeout", 10},
                                 {"type", "command"}}})}};
  if (matcher) e["matcher"] = *matcher;
  return e;
}
// Same command as the Claude edit hook, but with a statusMessage and with apply_patch among the
// matched tools.
Json codex_post() {
  return Json{{"hooks", Json::array({{{"command", std::string(agents::EDIT_COMMAND)}, {"statusMessage", "Quorvane sync"},
                                      {"timeout", 10}, {"type", "command"}}})},
              {"matcher", "apply_patch|Edit|Write"}};
}

// Its matcher overlaps ours on Edit, but its command has no marker. Ownership is therefore decided
// by the command, and an entry for the same tool survives a merge.
const Json kForeign = Json::parse(R"({"hooks":[{"command":"prettier --write","type":"command"}],"matcher":"Edit"})");
// An older own entry: another command, but our marker.
const Json kOldOwn = Json::parse(R"({"hooks":[{"command":"quorvane-sync notify --old","type":"command"}]})");

// The lengths catch an accidental edit of text that goes into users' files. The edit command, for
// example, is 44 characters up to and including "&& ", 33 for "quorvane-sync notify --stdin-hook"
// and 8 for " || true", which makes 85. A wanted change of a command has to update its number here
// too.
TEST(AgentTexts, CommandLinesHaveTheirExactLengths) {
  EXPECT_EQ(agents::EDIT_COMMAND.size(), 85u);
  EXPECT_EQ(agents::CLAUDE_START_COMMAND.size(), 127u);
  EXPECT_EQ(agents::CODEX_CATCHUP_COMMAND.size(), 179u);
  EXPECT_TRUE(agents::entry_has_marker(kOldOwn, agents::NOTIFY_MARKER));
  EXPECT_FALSE(agents::entry_has_marker(kForeign, agents::NOTIFY_MARKER));
  // The two markers must stay distinct: an old notify entry must not pass for a catch-up entry.
  EXPECT_FALSE(agents::entry_has_marker(kOldOwn, agents::CATCHUP_MARKER));
}

TEST(AgentDocuments, ANewClaudeFileIsWrittenSortedIndentedAndWithoutAFinalNewline) {
  qvtest::TempDir dir;
  // Nothing creates repo or .claude beforehand, so the merge has to make both folders itself.
  const fs::path file = dir.path() / "repo" / ".claude" / "settings.json";
  ASSERT_TRUE(agents::merge_claude_settings(file));
  // Compares the raw text because a parsed comparison would accept another key order, indentation
  // or last byte.
  EXPECT_EQ(qvtest::read_text(file),
            "{\n"
            "  \"hooks\": {\n"
            "    \"PostToolUse\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"command -v quorvane-sync >/dev/null 2>&1 && quorvane-sync notify "
            "--stdin-hook || true\",\n"
            "            \"timeout\": 10,\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ],\n"
            "        \"matcher\": \"Edit|Write|NotebookEdit\"\n"
            "      }\n"
            "    ],\n"
            "    \"SessionStart\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"command -v quorvane-sync >/dev/null 2>&1 && (quorvane-sync catchup --repo "
            "\\\"${CLAUDE_PROJECT_DIR:-.}\\\" >/dev/null 2>&1 &) || true\",\n"
            "            \"timeout\": 10,\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

// A merge drops the entries that carry our marker and appends one current entry at the end of the
// list. So [old own, foreign, own] becomes [foreign, own], and a Codex Stop list of [own, foreign]
// is reordered the same way. Other keys and lists stay. A hooks value of null is refused like an
// array, not treated as absent. Numbers must keep their spelling: 1.50 would come back as 1.5 and
// is refused, while 0.25 and 18446744073709551615, the largest unsigned 64-bit value, pass.
TEST(AgentDocuments, MergesKeepForeignEntriesAndRefuseShapesTheyDoNotKnow) {
  using Merge = qv::Result<void> (*)(const fs::path&);
  struct Case {
    const char* name;
    // A plain function pointer lets the Claude and the Codex merge share one table and one
    // checking loop.
    Merge merge;
    // Kept as text and not as Json, because parsing would already lose the spelling of a number
    // such as 1.50.
    std::string before;
    std::optional<Json> after;  // none: the merge fails with `error` and the file stays
    std::string error;
  } cases[] = {
      {"claude without hooks keeps its other keys", agents::merge_claude_settings,
       R"({"model":"opus","env":{"B":"2","A":"1"}})",
       Json{{"env", {{"A", "1"}, {"B", "2"}}},
            {"hooks", {{"PostToolUse", {claude_post()}}, {"SessionStart", {claude_start()}}}},
            {"model", "opus"}},
       ""},
      {"claude: two old own entries and a foreign one", agents::merge_claude_settings,
       Json{{"hooks", {{"PostToolUse", {kOldOwn, kForeign, claude_post()}}, {"Stop", {kForeign}}}}}.dump(),
       Json{{"hooks", {{"PostToolUse", {kForeign, claude_post()}}, {"SessionStart", {claude_start()}},
                       {"Stop", {kForeign}}}}},
       ""},
      {"claude hooks as an array", agents::merge_claude_settings, R"({"hooks":[]})", std::nullopt,
       "hooks must be an object"},
      {"claude hooks set to null", agents::merge_claude_settings, R"({"hooks":null})", std::nullopt,
       "hooks must be an object"},
      {"claude root not an object", agents::merge_claude_settings, "[1]", std::nullopt,
       "settings.json root must be an object"},
      {"claude SessionStart as an object", agents::merge_claude_settings, R"({"hooks":{"SessionStart":{}}})",
       std::nullopt, "SessionStart must be an array"},
      {"codex from an empty object", agents::write_codex_hooks, "{}",
       Json{{"hooks", {{"PostToolUse", {codex_post()}}, {"SessionStart", {codex_catchup("startup|resume")}},
                       {"Stop", {codex_catchup(std::nullopt)}}}}},
       ""},
      {"codex keeps a foreign Stop entry first", agents::write_codex_hooks,
       Json{{"hooks", {{"Stop", {codex_catchup(std::nullopt), kForeign}}}}}.dump(),
       Json{{"hooks", {{"PostToolUse", {codex_post()}}, {"SessionStart", {codex_catchup("startup|resume")}},
                       {"Stop", {kForeign, codex_catchup(std::nullopt)}}}}},
       ""},
      {"codex Stop as a text", agents::write_codex_hooks, R"({"hooks":{"Stop":"x"}})", std::nullopt, "Stop"},
      {"codex root not an object", agents::write_codex_hooks, "\"x\"", std::nullopt,
       "hooks.json root must be an object"},
      // A number that would come back as other text (through a double) leaves the file alone.
      {"claude with an integer past 64 bits", agents::merge_claude_settings, R"({"n":12345678901234567890123})",
       std::nullopt, "the number 12345678901234567890123 would not be written back as it stands"},
      {"codex with a fraction written long", agents::write_codex_hooks, R"({"hooks":{},"x":[1.50]})", std::nullopt,
       "the number 1.50 would not be written back as it stands"},
      {"claude with numbers that come back as they are", agents::merge_claude_settings,
       R"({"big":18446744073709551615,"neg":-9223372036854775808,"t":0.25})",
       Json{{"big", 18446744073709551615ull},
            {"hooks", {{"PostToolUse", {claude_post()}}, {"SessionStart", {claude_start()}}}},
            {"neg", INT64_MIN},
            {"t", 0.25}},
       ""},
  };
  qvtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "doc.json";
    // Each row overwrites the same file, so no row sees the result of the one before.
    qvtest::write_file(file, c.before);
    auto r = c.merge(file);
    if (!c.after) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A refused merge must leave the bytes as they were, not just an equivalent document.
      EXPECT_EQ(qvtest::read_text(file), c.before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    // The parsed comparison comes first because it tells a wrong value from wrong formatting; the
    // next check then pins the bytes.
    EXPECT_EQ(Json::parse(qvtest::read_text(file)), *c.after);
    EXPECT_EQ(qvtest::read_text(file), c.after->dump(2)) << "sorted keys, two spaces, no final newline";
  }
  // A file that does not parse is never replaced.
  const fs::path broken = dir.path() / "broken.json";
  // Cut off after the colon, so there is no value to merge into. The error text is not pinned
  // here, just the failure and the untouched bytes.
  qvtest::write_file(broken, "{\"hooks\": ");
  EXPECT_FALSE(agents::merge_claude_settings(broken));
  EXPECT_EQ(qvtest::read_text(broken), "{\"hooks\": ");
}

// A registered checkout in a temporary HOME, no daemon listening.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.py", "x = 1\n");
    repo.commit_all("first");
    // The canonical path has symbolic links resolved. The tests build their expected paths from
    // it, so they hold even when the temporary folder is reached through a link.
    root = fs::canonical(repo.path());
    register_folder(root);
  }

  // The entry is stored under the canonical key of the folder, which is how connect finds it
  // later. A failed ASSERT leaves this function but does not stop the caller.
  static void register_folder(const fs::path& folder) {
    config::SyncConfig cfg;
    cfg.repo_id = "r1";
    cfg.api_url = "http://127.0.0.1:9/";
    ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(folder), cfg).ok());
  }

  fs::path home() const { return temp.path(); }

  // Every file the wiring may write, with its bytes.
  std::map<std::string, std::string> written() const {
    // A missing file gets no entry, so comparing two of these maps also shows a file that was
    // created or removed between them. The shim is a link and is checked separately.
    std::map<std::string, std::string> out;
    for (const fs::path& p : {home() / ".zshrc", home() / ".bashrc", root / ".claude/settings.json",
                              home() / ".claude/settings.json", root / ".codex/hooks.json",
                              home() / ".codex/hooks.json", root / ".git/hooks/post-commit"})
      if (fs::exists(p)) out[p.string()] = qvtest::read_text(p);
    return out;
  }

  // Members are built in this order and destroyed in reverse. The address override is in place
  // before anything else runs and is lifted last.
  qvtest::ScopedEnv no_daemon{"QUORVANE_DAEMON_ADDR", qvtest::closed_addr()};
  qvtest::TempHome temp;
  // Must stay below temp, because its initializer reads temp.path().
  qvtest::GitRepo repo{temp.path() / "work" / "repo"};
  // Empty until SetUp fills it, after the repository exists on disk.
  fs::path root;
};

// Asks for the address on each call instead of keeping a constant, so call it inside a test, while
// the fixture's override stands.
std::string daemon_note() {
  return "daemon not reachable at " + config::daemon_addr() +
         " — start with `quorvane-sync daemon` (FS watcher + hooks both need it)";
}

TEST_F(Connect, WiresEveryAgentAndNotesTheMissingDaemon) {
  // Passes the path as the repository helper gives it, while the expectations below use root:
  // connect has to resolve the folder itself.
  auto r = agents::connect(repo.path());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path_shim, (home() / ".local/bin/quorvane-sync").string());
  // The link points at the running executable, which in this test is the test binary itself.
  EXPECT_EQ(fs::read_symlink(home() / ".local/bin/quorvane-sync"), fs::canonical("/proc/self/exe"));
  EXPECT_EQ(r->shell_rc, std::nullopt);
  EXPECT_FALSE(fs::exists(home() / ".zshrc")) << "no start-up file is created";
  EXPECT_TRUE(r->git_hooks);
  // Without Claude Code in the home folder only the folder's file is written.
  EXPECT_EQ(r->claude, (root / ".claude/settings.json").string());
  EXPECT_FALSE(fs::exists(home() / ".claude"));
  // Codex differs from Claude Code here: the user's file is written although the home folder had
  // no .codex. Both paths are reported in one text, the folder's first.
  EXPECT_EQ(r->codex, (root / ".codex/hooks.json").string() + ", " + (home() / ".codex/hooks.json").string());
  EXPECT_TRUE(fs::exists(home() / ".codex/hooks.json"));
  EXPECT_FALSE(r->daemon_reached);
  // The list is exact, so having no start-up file must not produce a note.
  EXPECT_THAT(r->notes, ElementsAre(daemon_note()));
}

TEST_F(Connect, AUserWithClaudeCodeGetsTheUserFileTooAndASecondRunChangesNoByte) {
  // The mere existence of this folder, even empty, is what makes connect write the user's Claude
  // file.
  fs::create_directories(home() / ".claude");
  qvtest::write_file(home() / ".zshrc", "alias ll='ls -l'\n");
  ASSERT_TRUE(agents::connect(root));
  const auto once = written();
  // Six of the seven paths that written() looks at: .bashrc was never there and is not created.
  EXPECT_EQ(once.size(), 6u);
  EXPECT_TRUE(once.count((home() / ".claude/settings.json").string()));
  // Equal bytes do not prove that a file was left alone. Replacing it through a temporary and a
  // rename would give it a new inode, so the inode is compared as well.
  struct stat before {};
  ASSERT_EQ(::stat((root / ".claude/settings.json").c_str(), &before), 0);
  auto again = agents::connect(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(written(), once);
  EXPECT_EQ(again->shell_rc, (home() / ".zshrc").string() + " (already on PATH)");
  struct stat after {};
  ASSERT_EQ(::stat((root / ".claude/settings.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged document is not rewritten";
}

// The first start-up file found is the one handled, .zshrc before .bashrc, and the other keeps its
// bytes. A line equal to the block's export counts as being on PATH even without our marker;
// another spelling that mentions .local/bin is reported differently. Neither gets the block.
TEST_F(Connect, TheShellStartUpFileGetsTheBlockOnce) {
  // The block starts with a newline of its own. A file that ends without one, such as "b",
  // therefore still gets the marker on a fresh line.
  const std::string block(agents::SHELL_BLOCK);
  struct Case {
    const char* name;
    // No value means that the file does not exist, which differs from an empty file.
    std::optional<std::string> zshrc, bashrc;
    // May carry a remark after the file name, as in ".zshrc (already on PATH)". Joining it to the
    // home path still gives the expected text.
    std::optional<std::string> outcome;       // relative to HOME
    std::optional<std::string> zsh_after, bash_after;
  } cases[] = {
      {"zshrc before bashrc", "a\n", "b\n", ".zshrc", "a\n" + block, "b\n"},
      {"bashrc alone", std::nullopt, "b", ".bashrc", std::nullopt, "b" + block},
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"already on PATH by hand", "export PATH=\"$HOME/.local/bin:$PATH\"\n", std::nullopt, ".zshrc (already on PATH)",
       "export PATH=\"$HOME/.local/bin:$PATH\"\n", std::nullopt},
      {"already references .local/bin", std::nullopt, "PATH=~/.local/bin:$PATH\n",
       ".bashrc (already references .local/bin)", std::nullopt, "PATH=~/.local/bin:$PATH\n"},
      {"bytes that are not text survive", "\xff\xfe\n", std::nullopt, ".zshrc", "\xff\xfe\n" + block, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one HOME, so the files of the row before must go first. Removing a file that
    // is not there is no error.
    fs::remove(home() / ".zshrc");
    fs::remove(home() / ".bashrc");
    if (c.zshrc) qvtest::write_file(home() / ".zshrc", *c.zshrc);
    if (c.bashrc) qvtest::write_file(home() / ".bashrc", *c.bashrc);
    auto r = agents::connect(root);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->shell_rc, c.outcome ? std::optional((home() / *c.outcome).string()) : std::nullopt);
    // Reading into an optional also checks that a missing file was not created.
    EXPECT_EQ(fs::exists(home() / ".zshrc") ? std::optional(qvtest::read_text(home() / ".zshrc")) : std::nullopt,
              c.zsh_after);
    EXPECT_EQ(fs::exists(home() / ".bashrc") ? std::optional(qvtest::read_text(home() / ".bashrc")) : std::nullopt,
              c.bash_after);
  }
  // "a\n" plus the block leaves one empty line before the marker.
  EXPECT_EQ("a\n" + block, "a\n\n# quorvane-sync PATH\nexport PATH=\"$HOME/.local/bin:$PATH\"\n");
}

TEST_F(Connect, AStartUpFileThatCannotBeReadIsLeftAloneWithANote) {
  // Something that is no file to read (here a FIFO, which a plain read would block on).
  const fs::path rc = home() / ".zshrc";
  ASSERT_EQ(::mkfifo(rc.c_str(), 0644), 0);
  auto r = agents::connect(root);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->shell_rc, std::nullopt);
  // Has to be an ASSERT, since front() on an empty list is undefined.
  ASSERT_FALSE(r->notes.empty());
  // The note comes first in the list because the shell step runs before the daemon check.
  EXPECT_EQ(r->notes.front(), "shell PATH skipped: " + rc.string() + ": not a regular file");
  // The FIFO must still be one: replacing it with a regular file holding the block would be a loss
  // for the user.
  EXPECT_EQ(fs::status(rc).type(), fs::file_type::fifo);
}

TEST_F(Connect, AStartUpFileThatCannotBeReplacedStopsTheWiring) {
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind the superuser";
  // No temporary can be made beside the file: the wiring ends with that error, the shim stays.
  const fs::path rc = home() / ".zshrc";
  qvtest::write_file(rc, "a\n");
  // Made while the home folder is still writable. The shim step comes before the shell step and
  // would otherwise fail first, on creating this folder, and the test would see the wrong error.
  fs::create_directories(home() / ".local/bin");
  // Read and enter but no write: files in the home folder can be read, but no new name can be
  // added there. The folder .local/bin keeps its own permissions, so the link can still be made.
  fs::permissions(home(), fs::perms(0555));
  auto r = agents::connect(root);
  // Restored before the first ASSERT, because an early return would leave a folder whose contents
  // cannot be removed.
  fs::permissions(home(), fs::perms(0755));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Permission denied"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(qvtest::read_text(rc), "a\n");
  EXPECT_TRUE(fs::is_symlink(home() / ".local/bin/quorvane-sync"));
}

TEST_F(Connect, WhateverStandsAtTheShimPathGivesWayToTheLink) {
  const fs::path link = home() / ".local/bin/quorvane-sync";
  // A dangling link is the awkward case: fs::exists follows it and answers false, yet the name is
  // taken and creating a link there would fail.
  for (const char* what : {"dangling link", "plain file"}) {
    SCOPED_TRACE(what);
    fs::create_directories(link.parent_path());
    // Removes the link itself, not its target. In the second round this clears the link that the
    // first connect made.
    fs::remove(link);
    // Converted to std::string because comparing two const char pointers would compare addresses.
    if (std::string(what) == "plain file")
      qvtest::write_file(link, "old copy");
    else
      fs::create_symlink(home() / "gone", link);
    ASSERT_TRUE(agents::connect(root));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::canonical("/proc/self/exe"));
  }
}

// A step that cannot be done leaves its result field empty and adds one note, and the following
// steps still run. The text after "skipped:" is the message of the failed merge, the same one the
// merge table expects.
TEST_F(Connect, DegradedStepsBecomeNotesInStepOrder) {
  // A registered plain folder (no git), whose Claude Code hooks are an array and whose Codex
  // Stop list is a text.
  const fs::path plain = temp.make_dir("plain");
  register_folder(fs::canonical(plain));
  qvtest::write_file(plain / ".claude/settings.json", R"({"hooks":[]})");
  qvtest::write_file(plain / ".codex/hooks.json", R"({"hooks":{"Stop":"x"}})");
  auto r = agents::connect(plain);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->git_hooks);
  EXPECT_EQ(r->claude, std::nullopt);
  // One bad Codex file empties the whole field: the user's file is not reported either.
  EXPECT_EQ(r->codex, std::nullopt);
  EXPECT_THAT(r->notes, ElementsAre("git hooks skipped: " + fs::canonical(plain).string() +
                                        " is not a git repository (no .git/hooks)",
                                    "Claude Code hooks skipped: hooks must be an object",
                                    "Codex hooks skipped: Stop", daemon_note()));
  // The refused document keeps its bytes when reached through connect as well.
  EXPECT_EQ(qvtest::read_text(plain / ".claude/settings.json"), R"({"hooks":[]})");
  EXPECT_TRUE(fs::exists(home() / ".local/bin/quorvane-sync")) << "the shim comes before the degraded steps";
}

TEST_F(Connect, StopsEarlyOnlyForTheFatalSteps) {
  // This folder exists, so the failure comes from the registry lookup and not from resolving the
  // path.
  const fs::path unregistered = temp.make_dir("other");
  auto r = agents::connect(unregistered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fs::canonical(unregistered).string() +
                                     " is not registered — run `quorvane-sync init` or the VS Code Sign In flow first");
  r = agents::connect(temp.path() / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "repo path " + (temp.path() / "missing").string());
  // The message above is just the outer context; the second link of the chain is the underlying
  // cause.
  EXPECT_EQ(r.error().chain().size(), 2u);
  {
    // The registry is still found through the other home variable; the wiring needs HOME itself.
    qvtest::ScopedEnv profile("USERPROFILE", home().string());
    // An empty optional unsets the variable. The enclosing block limits both overrides to this one
    // call.
    qvtest::ScopedEnv no_home("HOME", std::nullopt);
    r = agents::connect(root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "HOME");
  }
  // Covers all three failures at once: each must come before the shim, whose folder would be the
  // first trace in HOME.
  EXPECT_FALSE(fs::exists(home() / ".local")) << "nothing was wired";
}

}  // namespace
