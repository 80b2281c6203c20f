// `connect`: the Codex feature flag and its record, and the built program's printed report
// against a recording daemon stand-in, a refusing one, and none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bin/quorvane-sync/cli/connect.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "identity/repo_key.hpp"
#include "support/fake_daemon.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;
using qv::Json;

namespace {

// The exact text expected wherever a whole block is appended or a new file is made. Rows with an
// existing [features] table spell out the single hooks line instead, since there the header must
// not be repeated.
const std::string kBlock = "[features]\nhooks = true\n";

// Each row compares the complete config text and the complete record, so a change of one line feed
// or one extra member fails. Rows that must stay untouched expect the same bytes before and after,
// and no record at all.
TEST(CodexFeatureFlag, IsWrittenOnlyWhereNothingMentionsHooksAndRecordedWhenWritten) {
  struct Case {
    const char* name;
    bool folder;
    // None means the file is absent, which is not the same as an empty string. The absent file
    // becomes the block alone with created_file true; the empty one gets two line feeds ahead of
    // the block and created_file false.
    std::optional<std::string> before;
    std::optional<std::string> after;      // none: no file
    std::optional<bool> created_file;      // none: no record
    bool inserted = false;                 // the key went under an existing [features] header
  } cases[] = {
      {"no .codex folder", false, std::nullopt, std::nullopt, std::nullopt},
      {"no config file", true, std::nullopt, kBlock, true},
      {"an empty file", true, "", "\n\n" + kBlock, false},
      {"a last line without its line feed", true, "model = \"o3\"", "model = \"o3\"\n\n" + kBlock, false},
      {"a file ending in a line feed", true, "model = \"o3\"\n", "model = \"o3\"\n\n" + kBlock, false},
      {"hooks switched off by the user", true, "[features]\nhooks = false\n", "[features]\nhooks = false\n",
       std::nullopt},
      {"hooks in a comment", true, "# no hooks here\n", "# no hooks here\n", std::nullopt},
      {"not text", true, "\xff\xfe", "\xff\xfe", std::nullopt},
      // Codex cannot read it either way, and a block appended to it could not be taken out again.
      {"not valid TOML", true, "model = \"x\n[[[oops\n", "model = \"x\n[[[oops\n", std::nullopt},
      // A second [features] header would make the file one that Codex refuses to read.
      {"an existing features table", true, "model = \"o3\"\n\n[features]\nweb_search = true\n",
       "model = \"o3\"\n\n[features]\nhooks = true\nweb_search = true\n", false, true},
      {"a features header with a comment, last", true, "[features]  # mine", "[features]  # mine\nhooks = true\n", false,
       true},
      {"features as an inline table", true, "features = { web_search = true }\n", "features = { web_search = true }\n",
       std::nullopt},
      {"only a sub-table of features", true, "[features.x]\ny = 1\n", "[features.x]\ny = 1\n\n" + kBlock, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each row, because a record left by an earlier row would otherwise satisfy
    // the existence check of a later one.
    qvtest::TempHome home;
    const fs::path config = home.path() / ".codex" / "config.toml";
    if (c.folder) fs::create_directories(config.parent_path());
    if (c.before) qvtest::write_file(config, *c.before);
    connect_command::codex_feature_flag(config);
    // Folding existence and content into one optional lets a file that should not exist fail the
    // same comparison as one with the wrong text.
    EXPECT_EQ(fs::exists(config) ? std::optional(qvtest::read_text(config)) : std::nullopt, c.after);
    // Only the row without a folder can fail here: the call must not create .codex for a user who
    // has none.
    EXPECT_FALSE(fs::exists(home.path() / ".codex") && !c.folder);
    const fs::path record = home.path() / ".quorvane" / std::string(agents::CODEX_FLAG_RECORD);
    ASSERT_EQ(fs::exists(record), c.created_file.has_value());
    // Rows without a record end here; the assertion above has already shown that the record file
    // is absent, so there is nothing to parse.
    if (!c.created_file) continue;
    Json expected{{"config", config.string()}, {"created_file", *c.created_file}};
    // The member is expected only when the key went under an existing header. As the whole object
    // is compared, a record that carried it as false would fail the other rows.
    if (c.inserted) expected["inserted_in_table"] = true;
    EXPECT_EQ(Json::parse(qvtest::read_text(record)), expected);
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions, which must give access to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

class ConnectCommand : public ::testing::Test {
 protected:
  // Prepares what the command needs before it runs: a repository with a commit, an entry for it in
  // the configuration, and a .codex folder in the home.
  void SetUp() override {
    repo.write("a.py", "x = 1\n");
    repo.commit_all("first");
    // The resolved path serves both as the source of the registration key and in the expected
    // texts, so a temporary folder that is itself reached through a link still matches.
    root = fs::canonical(repo.path());
    config::SyncConfig cfg;
    cfg.repo_id = "r1";
    cfg.api_url = "http://127.0.0.1:9/";
    ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(root), cfg).ok());
    // Without this folder the feature flag would not be written, as the first row of the table
    // above shows, and the checks on config.toml would have no file to read.
    fs::create_directories(home() / ".codex");
  }

  fs::path home() const { return temp.path(); }

  // Runs the built program as a child process with the daemon address in its environment. A
  // non-zero exit still counts as a completed run, so the callers judge the exit code themselves.
  proc::Output run(const std::string& addr, const fs::path& folder) {
    proc::Options opts;
    opts.env = {"QUORVANE_DAEMON_ADDR=" + addr};
    opts.timeout = std::chrono::seconds(60);
    auto out = proc::run({(qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string(), "connect", "--repo",
                          folder.string()},
                         opts);
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
    // When the run itself fails, an empty output is returned and the caller's comparisons go on.
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(out).value() : proc::Output{};
  }

  // The report of a run in this setting, with the daemon line and notes given.
  std::string report(const std::string& daemon_line, const std::vector<std::string>& notes) const {
    std::string out = "quorvane-sync connect:\n";
    out += "  ✅ PATH shim      " + (home() / ".local/bin/quorvane-sync").string() + "\n";
    out += "  ✅ git hooks\n";
    out += "  ✅ Claude Code    " + (root / ".claude/settings.json").string() + "\n";
    out += "  ✅ Codex          " + (root / ".codex/hooks.json").string() + ", " +
           (home() / ".codex/hooks.json").string() + "\n";
    out += daemon_line + "\n";
    // Notes follow the daemon line, one line each; an empty list adds nothing, which is the form
    // for a registered daemon.
    for (const auto& n : notes) out += "  ℹ️  " + n + "\n";
    out +=
        "\nAny local agent (Claude Code, Codex, CLI) that writes files in this repo will now wake quorvane-sync. "
        "MCP/SDK alone still does not — sync follows the filesystem.\n";
    return out;
  }

  // The hook lines come ahead of the report on the error stream, and their order here is part of
  // the comparison.
  static std::string git_lines() {
    std::string out;
    for (const char* h : {"post-checkout", "post-commit", "post-merge", "post-rewrite"})
      out += std::string("quorvane-sync: installed .git/hooks/") + h + "\n";
    return out;
  }

  // Declared before the repository because members are built in this order and the repository's
  // path is taken from this home. Destruction runs the other way, so the repository goes first.
  qvtest::TempHome temp;
  qvtest::GitRepo repo{temp.path() / "work" / "repo"};
  fs::path root;
};

TEST_F(ConnectCommand, ARecordingDaemonGetsTheRegistrationThenTheCatchUp) {
  qvtest::FakeDaemon daemon;
  // The folder as given, through a link: the wiring resolves it.
  fs::create_directory_symlink(root, home() / "link");
  auto out = run(daemon.addr(), home() / "link");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // Everything the command says goes to the error stream; standard output stays empty.
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, git_lines() + report("  ✅ daemon         registered + catch-up queued", {}));
  auto reqs = daemon.requests();
  // Fatal, since the lines below index both requests.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /register");
  // The link was given, but the registration carries the resolved folder.
  EXPECT_EQ(reqs[0].json(), (Json{{"repo", root.string()}}));
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /notify");
  // The catch-up names no files: its list of paths is present and empty.
  EXPECT_EQ(reqs[1].json(), (Json{{"paths", Json::array()}, {"repo", root.string()}}));
  EXPECT_EQ(qvtest::read_text(home() / ".codex/config.toml"), kBlock);

  // A daemon that refuses the registration gets no catch-up; the note names its address.
  daemon.answer(400);
  out = run(daemon.addr(), root);
  // A refused registration changes the report, not the exit code.
  EXPECT_EQ(out.exit_code, 0) << out.err;
  const std::string note = "daemon not reachable at " + daemon.addr() +
                           " — start with `quorvane-sync daemon` (FS watcher + hooks both need it)";
  EXPECT_EQ(out.err, git_lines() + report("  ⚠️  daemon         not running", {note}));
  // The count runs over both runs: two requests from the first and the refused registration from
  // the second. A fourth would be a catch-up sent in spite of the refusal.
  EXPECT_EQ(daemon.requests().size(), 3u);
}

TEST_F(ConnectCommand, WithoutADaemonTheReportSaysSoAndASecondRunChangesNoFile) {
  // Kept in a variable because both runs must use one address; the note quotes it, and the two
  // reports are compared as whole texts.
  const std::string addr = qvtest::closed_addr();
  auto first = run(addr, root);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  const std::string note =
      "daemon not reachable at " + addr + " — start with `quorvane-sync daemon` (FS watcher + hooks both need it)";
  EXPECT_EQ(first.err, git_lines() + report("  ⚠️  daemon         not running", {note}));
  std::vector<std::string> before;
  // One list drives both the reading after the first run and the comparison after the second, so
  // index i means the same file in both.
  const std::vector<fs::path> files = {root / ".claude/settings.json", root / ".codex/hooks.json",
                                       home() / ".codex/hooks.json", home() / ".codex/config.toml",
                                       root / ".git/hooks/post-checkout"};
  for (const auto& f : files) before.push_back(qvtest::read_text(f));
  auto second = run(addr, root);
  EXPECT_EQ(second.exit_code, 0);
  // The second run prints the same report, the lines about installed hooks included, although it
  // leaves the files as they were.
  EXPECT_EQ(second.err, first.err);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(qvtest::read_text(files[i]), before[i]) << files[i];
}

TEST_F(ConnectCommand, AnUnregisteredFolderIsTheCommandsErrorWithoutAReport) {
  // Inside the same temporary home but outside the repository, so the entry made in SetUp does not
  // cover it.
  const fs::path other = temp.make_dir("other");
  auto out = run(qvtest::closed_addr(), other);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Error: " + fs::canonical(other).string() +
                         " is not registered — run `quorvane-sync init` or the VS Code Sign In flow first\n");
  // The check for the registration has to come before any wiring: the PATH shim would live under
  // this folder.
  EXPECT_FALSE(fs::exists(home() / ".local")) << "nothing was wired";
}

}  // namespace
