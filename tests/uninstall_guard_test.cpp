// The uninstall guard in-process: the folder names of editor records, the arming rule, the
// verdicts over consecutive polls, and what acting prints and calls.
#include "bin/quorvane-sync/integration/uninstall_guard.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using uninstall_guard::Decision;

// The name is the last component of location.path, with a trailing slash ignored. relativeLocation
// is used only when that path is missing or not a text. A path that is a text but ends in ".."
// gives no name, even though a relativeLocation stands beside it.
TEST(EntryDirName, FromLocationPathElseRelativeLocation) {
  struct Case {
    const char* name;
    const char* entry;
    std::optional<std::string> dir;
  } cases[] = {
      {"location path", R"({"location": {"$mid": 1, "path": "/h/.vscode/extensions/quorvane.quorvane-2.0.0", "scheme": "file"}})",
       "quorvane.quorvane-2.0.0"},
      {"trailing slash", R"({"location": {"path": "/h/ext/quorvane.quorvane-2.0.0/"}})", "quorvane.quorvane-2.0.0"},
      {"location wins over relativeLocation",
       R"({"location": {"path": "/h/ext/a.b-1"}, "relativeLocation": "quorvane.quorvane-2.0.0"})", "a.b-1"},
      {"only relativeLocation", R"({"relativeLocation": "quorvane.quorvane-2.0.0"})", "quorvane.quorvane-2.0.0"},
      {"location path not a text", R"({"location": {"path": 7}, "relativeLocation": "x.y-1"})", "x.y-1"},
      {"location a text, not an object", R"({"location": "/h/ext/a.b-1", "relativeLocation": "x.y-1"})", "x.y-1"},
      {"path ends in ..", R"({"location": {"path": "/h/ext/quorvane.quorvane-2.0.0/.."}, "relativeLocation": "x"})",
       std::nullopt},
      {"path is the root", R"({"location": {"path": "/"}})", std::nullopt},
      {"neither", R"({"identifier": {"id": "quorvane.quorvane"}})", std::nullopt},
      {"not an object", R"("quorvane.quorvane-2.0.0")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uninstall_guard::entry_dir_name(qv::Json::parse(c.entry)), c.dir);
  }
}

// The folder directly below the nearest "extensions" ancestor must carry a product name. The
// product name is compared without regard to case, as QUORVANE.Pelmarith shows, but "extensions"
// itself is not: "Extensions" does not arm. Neither does an executable lying straight in the
// extensions folder, nor a folder name that is not valid UTF-8.
TEST(Arming, OnlyInsideAProductFolderOfAnExtensionsFolder) {
  struct Case {
    const char* exe;
    std::optional<uninstall_guard::Arming> arming;
  } cases[] = {
      {"/h/.vscode/extensions/quorvane.quorvane-1.4.2/bin/linux-x64/quorvane-sync",
       uninstall_guard::Arming{"/h/.vscode/extensions", "quorvane.quorvane-1.4.2"}},
      {"/h/.cursor/extensions/tolvik.vscode-quorvane-0.9.0-darwin-arm64/quorvane-sync",
       uninstall_guard::Arming{"/h/.cursor/extensions", "tolvik.vscode-quorvane-0.9.0-darwin-arm64"}},
      // The nearest "extensions" ancestor counts.
      {"/h/extensions/x/.vscode/extensions/QUORVANE.Pelmarith-2.0.0/quorvane-sync",
       uninstall_guard::Arming{"/h/extensions/x/.vscode/extensions", "QUORVANE.Pelmarith-2.0.0"}},
      {"/h/.quorvane/bin/quorvane-sync", std::nullopt},
      {"/h/.vscode/Extensions/quorvane.quorvane-1.4.2/quorvane-sync", std::nullopt},
      {"/h/.vscode/extensions/other.tool-1.0.0/bin/quorvane-sync", std::nullopt},
      {"/h/.vscode/extensions/quorvane-sync", std::nullopt},
      {"/h/.vscode/extensions/quorvane.quorvane-\xff/quorvane-sync", std::nullopt},
      {"quorvane-sync", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(uninstall_guard::arming_for(c.exe), c.arming);
  }
}

const std::string OWN = "quorvane.quorvane-1.0.0";

// Builds the text of an extensions.json. Every entry has the same identifier "x", so the expected
// verdicts rest on the folder names in the paths. An empty list gives "[]", an editor with nothing
// installed.
std::string listing(std::initializer_list<std::string> folders, const fs::path& ext) {
  qv::Json arr = qv::Json::array();
  for (const auto& f : folders)
    arr.push_back({{"identifier", {{"id", "x"}}}, {"location", {{"path", (ext / f).string()}, {"scheme", "file"}}}});
  return arr.dump();
}

// Members are initialised in the order they are declared: ext and other are built from home, and
// guard from ext, so home has to come first. The two roots are the editor folders, not the
// extensions folders inside them.
struct GuardWorld {
  qvtest::TempHome home;
  fs::path ext = home.path() / ".vscode/extensions";
  fs::path other = home.path() / ".cursor/extensions";
  uninstall_guard::Guard guard{{ext, OWN}};
  std::vector<fs::path> roots{home.path() / ".vscode", home.path() / ".cursor"};

  // Sets both files of the own editor. Leaving out obsolete deletes any .obsolete from an earlier
  // call, so a mark does not leak into the next step.
  void own(const std::string& extensions_json, std::optional<std::string> obsolete = std::nullopt) {
    qvtest::write_file(ext / "extensions.json", extensions_json);
    if (obsolete) qvtest::write_file(ext / ".obsolete", *obsolete);
    else fs::remove(ext / ".obsolete");
  }
  Decision poll() { return guard.poll(roots); }
};

TEST(GuardPoll, VerdictsOfTheOwnEditor) {
  struct Case {
    const char* name;
    std::optional<std::string> extensions_json;  // none: missing
    std::optional<std::string> obsolete;
    Decision first;
  };
  // The temporary home does not exist yet when the table is built, so the listings use a made-up
  // parent folder. That works because the entries are recognised by their folder name alone.
  const fs::path ext = "/unused";
  // Superseded needs another version of the product in the list, with the own one either unlisted
  // or marked obsolete. Only the JSON value true marks a folder, so 1 does not. An unreadable
  // .obsolete gives Wait even though the list is empty, since the guard cannot tell what it said.
  const Case cases[] = {
      {"installed", listing({OWN, "other.tool-1"}, ext), std::nullopt, Decision::Wait},
      {"updated: only the new version listed", listing({"quorvane.quorvane-2.0.0"}, ext), std::nullopt,
       Decision::Superseded},
      {"listed but obsolete, new version listed", listing({OWN, "quorvane.quorvane-2.0.0"}, ext),
       R"({")" + OWN + R"(": true})", Decision::Superseded},
      {"obsolete value not true", listing({OWN}, ext), R"({")" + OWN + R"(": 1})", Decision::Wait},
      {"unparsable .obsolete", listing({}, ext), "{", Decision::Wait},
      {"extensions.json missing, not obsolete", std::nullopt, std::nullopt, Decision::Wait},
      {"extensions.json not an array", "{}", std::nullopt, Decision::Wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardWorld w;
    if (c.extensions_json) w.own(*c.extensions_json, c.obsolete);
    else if (c.obsolete) qvtest::write_file(w.ext / ".obsolete", *c.obsolete);
    EXPECT_EQ(w.poll(), c.first);
    // The inputs are recorded for a Wait as well, even when the files they name are missing.
    EXPECT_FALSE(w.guard.inputs().empty());
  }
}

// Traces the count over six polls: 0 while installed, 1 once marked obsolete, 0 after the
// unparsable file, then 1, 2 and Act. One earlier confirmation is lost on the way, which shows
// that the three have to be consecutive.
TEST(GuardPoll, GoneEverywhereActsOnTheThirdConsecutivePoll) {
  GuardWorld w;
  w.own(listing({OWN}, w.ext));
  EXPECT_EQ(w.poll(), Decision::Wait);
  // Listed and marked obsolete: gone.
  w.own(listing({OWN}, w.ext), R"({")" + OWN + R"(": true})");
  EXPECT_EQ(w.poll(), Decision::Wait);
  EXPECT_EQ(w.guard.confirmations(), 1u);
  // Rewritten by the editor and unparsable for one poll: the count starts over.
  w.own("[{\"relativeLocation\": ");
  EXPECT_EQ(w.poll(), Decision::Wait);
  EXPECT_EQ(w.guard.confirmations(), 0u);
  // extensions.json missing while .obsolete marks the own folder: gone.
  fs::remove(w.ext / "extensions.json");
  qvtest::write_file(w.ext / ".obsolete", R"({")" + OWN + R"(": true})");
  EXPECT_EQ(w.poll(), Decision::Wait);
  EXPECT_EQ(w.poll(), Decision::Wait);
  EXPECT_EQ(w.guard.confirmations(), 2u);
  EXPECT_EQ(w.poll(), Decision::Act);
  // What was read and what it said, for the log.
  const auto& in = w.guard.inputs();
  // Six polls have run, yet there are just two lines, so the inputs describe the latest poll and
  // do not pile up. The folder of the other editor does not exist here and adds no line.
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0], "quorvane-sync: uninstall guard read " + (w.ext / ".obsolete").string() + ": marks " + OWN + " obsolete");
  // rfind from position 0 tests for a prefix, which leaves the wording of the reason in the
  // parentheses open.
  EXPECT_EQ(in[1].rfind("quorvane-sync: uninstall guard read " + (w.ext / "extensions.json").string() + ": unreadable (", 0), 0u)
      << in[1];
}

TEST(GuardPoll, OtherEditors) {
  struct Case {
    const char* name;
    std::optional<std::string> other_json;
    std::optional<std::string> other_obsolete;
    Decision first;
  };
  const fs::path ext = "/elsewhere";
  // The own editor's list is empty in each case, so the verdict depends on the other editor alone.
  // An install there gives HeldElsewhere, also under another name of the product. One that is
  // marked obsolete there no longer holds anything.
  const Case cases[] = {
      {"held by the other editor", listing({"quorvane.quorvane-1.0.0"}, ext), std::nullopt, Decision::HeldElsewhere},
      {"held under another name of the product", listing({"other.x-1", "tolvik.pelmarith-3"}, ext), std::nullopt,
       Decision::HeldElsewhere},
      {"obsolete there", listing({OWN}, ext), R"({")" + OWN + R"(": true})", Decision::Wait},
      {"only other extensions", listing({"other.x-1"}, ext), std::nullopt, Decision::Wait},
      {"not an array: undetermined", R"({"a": 1})", std::nullopt, Decision::Wait},
      {"unparsable .obsolete: undetermined", listing({OWN}, ext), "{", Decision::Wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardWorld w;
    w.own(listing({}, w.ext));
    if (c.other_json) qvtest::write_file(w.other / "extensions.json", *c.other_json);
    if (c.other_obsolete) qvtest::write_file(w.other / ".obsolete", *c.other_obsolete);
    EXPECT_EQ(w.poll(), c.first);
    // The case name steers the check: "undetermined" means the other editor could not be read
    // properly, and the poll must not count towards the three. The remaining Wait cases count as
    // the first confirmation.
    const bool counted = std::string_view(c.name).find("undetermined") == std::string_view::npos;
    if (c.first == Decision::Wait) {
      EXPECT_EQ(w.guard.confirmations(), counted ? 1u : 0u);
    }
  }
}

TEST(GuardPoll, TheOwnEditorFolderIsNotAskedAsAnotherEditor) {
  GuardWorld w;
  w.own(listing({}, w.ext));
  // A second root whose extensions folder resolves to the own one.
  fs::create_directories(w.home.path() / "alias");
  fs::create_symlink(w.ext, w.home.path() / "alias/extensions");
  w.roots.push_back(w.home.path() / "alias");
  EXPECT_EQ(w.poll(), Decision::Wait);
  EXPECT_EQ(w.guard.confirmations(), 1u);
  // The verdict and the count would be the same if the own folder were asked twice, as its list is
  // empty. The absence of the alias path from the inputs is what shows that it was recognised as
  // the own folder.
  for (const auto& line : w.guard.inputs()) EXPECT_EQ(line.find("alias"), std::string::npos) << line;
}

// Acting, with the process's end recorded instead of taken.
struct Acting {
  std::vector<std::string> calls;
  std::optional<int> status;
  // The hooks capture this, so an Acting must stay where it was built: a copy's hooks would still
  // write to the original.
  uninstall_guard::Hooks hooks;
  std::optional<purge::NpmCli> cli;
  Acting() {
    hooks.stop_work = [this] { calls.push_back("stop"); };
    hooks.find_cli = [this] { return cli; };
    hooks.purge = [this] {
      calls.push_back("purge");
      return std::string("Quorvane purge: 1 removed, 0 skipped, 0 failed\n  removed  x");
    };
    // Records the status and returns, so the test goes on after act. The optional tells an exit
    // with 0 from no exit at all.
    hooks.exit = [this](int s) { status = s; };
  }
};

// GoogleTest keeps one stderr capture at a time, so calls of this helper must not be nested.
std::string captured(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

TEST(GuardAct, SupersededAndHeldElsewhereStopAndExitWithoutPurging) {
  GuardWorld w;
  w.own(listing({"quorvane.quorvane-2.0.0"}, w.ext));
  // This poll also fills the guard's inputs, which act prints ahead of its verdict. Without it the
  // order check below would have nothing to find.
  ASSERT_EQ(w.poll(), Decision::Superseded);
  Acting a;
  const std::string err = captured([&] { uninstall_guard::act(w.guard, Decision::Superseded, a.hooks); });
  EXPECT_EQ(a.calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(a.status, 0);
  const std::string line = "quorvane-sync: " + OWN + " superseded by a newer install - exiting so it can take over\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  // The inputs come first.
  EXPECT_LT(err.find("uninstall guard read " + (w.ext / "extensions.json").string()), err.find(line));

  // The same guard is used again with another decision: the message follows the decision passed
  // in, not the last poll's verdict.
  Acting b;
  const std::string held = captured([&] { uninstall_guard::act(w.guard, Decision::HeldElsewhere, b.hooks); });
  EXPECT_NE(held.find("quorvane-sync: " + OWN +
                      " uninstalled, but another editor still has Quorvane installed - exiting without purge\n"),
            std::string::npos);
  EXPECT_EQ(b.calls, std::vector<std::string>{"stop"});
}

TEST(GuardAct, PurgesWhenNoClientIsInstalledElseRepoints) {
  GuardWorld w;
  Acting a;
  const std::string err = captured([&] { uninstall_guard::act(w.guard, Decision::Act, a.hooks); });
  // Work is stopped before the purge, so that nothing still running writes state while it is being
  // removed.
  EXPECT_EQ(a.calls, (std::vector<std::string>{"stop", "purge"}));
  EXPECT_EQ(a.status, 0);
  // The purge report is printed right after the guard's own line. The hook's text has no final
  // newline, so the one expected at the end comes from act.
  EXPECT_NE(err.find("quorvane-sync: extension uninstalled (confirmed over 3 polls, no other editor holds an install) - "
                     "purging all Quorvane state\nQuorvane purge: 1 removed, 0 skipped, 0 failed\n  removed  x\n"),
            std::string::npos)
      << err;

  Acting b;
  b.cli = purge::NpmCli{"/usr/lib/node_modules/@quorvane-app/cli", "/usr/bin/quorvane"};
  // The config names a command inside the folder being uninstalled, which would stop working once
  // that folder is gone. That makes Cursor an agent to re-point to the installed CLI.
  qvtest::write_file(w.home.path() / ".cursor/mcp.json",
                     R"({"mcpServers": {"quorvane": {"command": ")" + (w.ext / OWN / "bin/mcp").string() + R"("}}})");
  const std::string re = captured([&] { uninstall_guard::act(w.guard, Decision::Act, b.hooks); });
  EXPECT_EQ(b.calls, std::vector<std::string>{"stop"});
  EXPECT_NE(re.find("quorvane-sync: " + OWN + " uninstalled, but the Quorvane CLI is installed "
                    "(/usr/lib/node_modules/@quorvane-app/cli) - keeping its sign-in and state; agents re-pointed to it: Cursor\n"),
            std::string::npos)
      << re;
  // The config written for b is still in place, but b's run has already re-pointed it. A second
  // run finds nothing left to change and reports "none needed".
  Acting c;
  c.cli = b.cli;
  EXPECT_NE(captured([&] { uninstall_guard::act(w.guard, Decision::Act, c.hooks); }).find("agents re-pointed to it: none needed\n"),
            std::string::npos);
}

TEST(GuardPollInterval, TuningVariable) {
  {
    qvtest::ScopedEnv v(uninstall_guard::POLL_INTERVAL_ENV, "40");
    EXPECT_EQ(uninstall_guard::poll_interval(), std::chrono::milliseconds(40));
  }
  // Empty, zero, non-numeric and negative values fall back to the built-in interval, so a bad
  // setting cannot make the guard poll without pause.
  for (const char* bad : {"", "0", "x", "-5"}) {
    qvtest::ScopedEnv v(uninstall_guard::POLL_INTERVAL_ENV, bad);
    EXPECT_EQ(uninstall_guard::poll_interval(), uninstall_guard::POLL_INTERVAL) << bad;
  }
}

}  // namespace
