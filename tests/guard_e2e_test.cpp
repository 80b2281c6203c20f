// The uninstall guard end to end: the built program copied into a fake editor extension folder
// under a temporary HOME, run as the daemon with a short poll interval, the editor's record
// rewritten as an update or an uninstall would. pgrep, kill and systemctl are fakes on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bin/quorvane-sync/config/config.hpp"
#include "identity/repo_key.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_tools.hpp"
#include "support/ingest_service.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string OWN = "quorvane.quorvane-1.0.0";

// Renders an editor's extensions.json: one entry per folder name, with its full path under `ext`
// and the bare name. Nothing checks that a folder exists, so a test can list an install that was
// never put on disk.
std::string listing(std::initializer_list<std::string> folders, const fs::path& ext) {
  qv::Json arr = qv::Json::array();
  for (const auto& f : folders)
    arr.push_back({{"location", {{"$mid", 1}, {"path", (ext / f).string()}, {"scheme", "file"}}}, {"relativeLocation", f}});
  return arr.dump();
}

// Members are built in declaration order: the home before the paths inside it, the service before
// the variable that takes its URL. They are destroyed in reverse, so the daemon object goes before
// the service, environment and folders it uses. A test first arranges files and PATH, then calls
// start(), then rewrites the editor's record.
struct GuardWorld {
  qvtest::TempHome home;
  qvtest::IngestService svc;
  fs::path ext = home.path() / ".vscode/extensions";
  fs::path exe = ext / OWN / "bin/linux-x64/quorvane-sync";
  qvtest::FakeTools tools{home.make_dir("tools")};
  fs::path log = home.path() / "daemon.err";
  qvtest::ScopedEnv daemon_addr{"QUORVANE_DAEMON_ADDR", qvtest::ANY_LOOPBACK_PORT};
  qvtest::ScopedEnv api{"QUORVANE_API_URL", svc.url()};
  qvtest::ScopedEnv no_token{"QUORVANE_TOKEN", std::nullopt};
  // With 50 ms between polls, three confirming polls take a fraction of a second, far below the 10
  // s and 20 s the tests allow for an exit.
  qvtest::ScopedEnv poll{"QUORVANE_UNINSTALL_POLL_MS", "50"};
  std::optional<qvtest::ScopedEnv> path;
  // Empty until start(), because a process takes its environment when it is spawned and the files
  // must be in place by then.
  std::optional<qvtest::DaemonProcess> daemon;

  GuardWorld() {
    fs::create_directories(exe.parent_path());
    // No variable set here names the extension folder, so the place of this copy is what ties the
    // daemon to OWN.
    fs::copy_file(qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync", exe);
    ::chmod(exe.c_str(), 0755);
    // OWN must be listed before the daemon starts: the tests then take it out of the record to
    // play an update or an uninstall.
    qvtest::write_file(ext / "extensions.json", listing({"other.tool-1.0.0", OWN}, ext));
    // No other daemon is ever found, and no system service is touched.
    tools.add("pgrep", "exit 1\n");
    // No script text is needed here; the tests look at the recorded calls instead.
    tools.add("kill");
    tools.add("systemctl");
    set_path({});
    svc.sign_in(home.path());
  }
  // Replaces PATH as a whole, so a client installed on the developer's machine elsewhere is not
  // picked up. The fakes come first and hide the system's tools; `extra` goes between, as in
  // tools:npm/bin:/usr/bin:/bin.
  void set_path(const std::vector<fs::path>& extra) {
    std::string p = tools.dir().string();
    for (const auto& e : extra) p += ":" + e.string();
    // The old override ends before the new one begins, so two never overlap.
    path.reset();
    path.emplace("PATH", p + ":/usr/bin:/bin");
  }
  // Makes a folder of small Python files, no two alike (m7.py defines f7, which returns 7), and
  // registers it in the daemon's repository list with the local service as its API. The tests call
  // it before start().
  fs::path add_repo(const std::string& name, int files) {
    const fs::path dir = home.make_dir(name);
    for (int i = 0; i < files; ++i)
      qvtest::write_file(dir / ("m" + std::to_string(i) + ".py"), "def f" + std::to_string(i) + "():\n    return " +
                                                                    std::to_string(i) + "\n");
    config::SyncConfig c;
    c.repo_id = "r-" + name;
    c.api_url = svc.url();
    // EXPECT, since ASSERT needs a function that returns void and this one returns the folder.
    EXPECT_TRUE(config::put_repo_entry(repo_key::canonical_key(dir), c).ok());
    return dir;
  }
  // Returns once the log shows the daemon listening. A failed ASSERT leaves this function but not
  // the calling test, which then goes on and fails at its own checks.
  void start() {
    daemon.emplace(exe, log);
    ASSERT_TRUE(qvtest::wait_for([&] { return output().find("daemon listening") != std::string::npos; }, 10s)) << output();
  }
  std::string output() const { return qvtest::read_text(log); }
  // Needs start() first, as it reads through the optional. It gives no value while the daemon
  // still runs after `within`, so comparing with optional 0 checks both that it ended and how.
  std::optional<int> exit_status(std::chrono::milliseconds within) { return daemon->exit_status(within); }
  fs::path state() const { return home.path() / ".quorvane"; }
};

// No temporary is left behind and every JSON file reads; true when there were files.
size_t expect_no_partial_writes(const fs::path& state) {
  // With an error code, a missing folder ends the loop instead of throwing. The count is then 0,
  // which the caller has to check for itself.
  std::error_code ec;
  size_t seen = 0;
  for (fs::recursive_directory_iterator it(state, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    ++seen;
    const std::string name = it->path().filename().string();
    // Looks for .tmp anywhere in the name, so a temporary with a random suffix after it is found
    // too.
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << it->path();
    if (it->path().extension() == ".json") {
      EXPECT_TRUE(json::parse(qvtest::read_text(it->path())).ok()) << it->path();
    }
  }
  return seen;
}

// An update: the record lists a newer version in place of OWN. The daemon must end with status 0
// in the middle of its uploads and leave the state for the next install.
TEST(GuardEndToEnd, SupersededByANewerInstallExitsWithoutPurging) {
  GuardWorld w;
  const fs::path repo = w.add_repo("repo", 300);
  // Every upload job keeps running for a while, so the worker is busy when the guard acts.
  w.svc.set_jobs(3);
  w.start();
  const std::string armed =
      "quorvane-sync: uninstall guard armed (watching " + w.ext.string() + " for " + OWN + ")\n";
  // Position 0 means the guard is armed before anything else is logged, thus before start() sees
  // the listening line and the test changes the record.
  EXPECT_EQ(w.output().find(armed), 0u) << w.output();
  ASSERT_TRUE(qvtest::wait_for([&] { return !w.svc.uploads().empty(); }, 10s)) << w.output();

  // No 2.0.0 folder exists and OWN's folder still does, so the outcome rests on the record and not
  // on what is on disk.
  qvtest::write_file(w.ext / "extensions.json", listing({"quorvane.quorvane-2.0.0"}, w.ext));
  EXPECT_EQ(w.exit_status(10s), std::optional<int>(0)) << w.output();
  const std::string out = w.output();
  const std::string line = "quorvane-sync: " + OWN + " superseded by a newer install - exiting so it can take over\n";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find("quorvane-sync: uninstall guard read " + (w.ext / "extensions.json").string() + ": 1 entries; " +
                     OWN + " not listed; other installs of the product: quorvane.quorvane-2.0.0\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(w.state() / "credentials.json"));
  EXPECT_TRUE(fs::exists(w.state() / "sync-repos.json"));
  // Zero files would pass the checks inside without testing anything, so the count must be
  // positive.
  EXPECT_GT(expect_no_partial_writes(w.state()), 0u);
  EXPECT_TRUE(fs::exists(w.ext / OWN));
}

// A real uninstall: OWN is gone from its editor and no other editor lists the product. Uploads are
// under way when the record changes, so the purge meets a busy worker.
TEST(GuardEndToEnd, GoneForThreePollsPurgesAndExits) {
  GuardWorld w;
  w.add_repo("repo", 300);
  w.svc.set_jobs(3);
  w.start();
  ASSERT_TRUE(qvtest::wait_for([&] { return !w.svc.uploads().empty(); }, 10s)) << w.output();
  // Uninstalled here, and another editor lists only other extensions.
  qvtest::write_file(w.home.path() / ".cursor/extensions/extensions.json", listing({"other.tool-1.0.0"}, w.ext));
  // Written after the other editor's record, so the first poll that misses OWN already finds that
  // answer in place.
  qvtest::write_file(w.ext / "extensions.json", listing({"other.tool-1.0.0"}, w.ext));
  EXPECT_EQ(w.exit_status(20s), std::optional<int>(0)) << w.output();
  const std::string out = w.output();
  const auto purging = out.find("quorvane-sync: extension uninstalled (confirmed over 3 polls, no other editor holds an install) - "
                                "purging all Quorvane state\nQuorvane purge: ");
  // Must stop here on a miss: npos is the largest value, so any position found below would count
  // as earlier.
  ASSERT_NE(purging, std::string::npos) << out;
  // What the deciding poll read comes first, the other editor's answer included.
  EXPECT_LT(out.find("uninstall guard read " + (w.home.path() / ".cursor/extensions/extensions.json").string() +
                     ": holds no install of the product\n"),
            purging)
      << out;
  EXPECT_NE(out.find("  removed  state dir: " + w.state().string() + "\n"), std::string::npos) << out;
  // This folder holds the running program itself; Linux lets the file of a running process be
  // unlinked, so the daemon can remove it before it exits.
  EXPECT_NE(out.find("  removed  extension dir: " + (w.ext / OWN).string() + "\n"), std::string::npos) << out;
  EXPECT_EQ(w.tools.calls("kill"), "");
  // The worker was stopped first: nothing recreated the state folder behind the purge.
  EXPECT_FALSE(fs::exists(w.state())) << out;
}

// The other editor's install is older than OWN, yet it is enough to keep the shared state. The
// empty list written below also shows that a record with no entries counts as OWN being gone.
TEST(GuardEndToEnd, HeldByAnotherEditorExitsWithoutPurging) {
  GuardWorld w;
  const fs::path cursor = w.home.path() / ".cursor/extensions";
  qvtest::write_file(cursor / "extensions.json", listing({"quorvane.quorvane-0.9.0"}, cursor));
  w.start();
  qvtest::write_file(w.ext / "extensions.json", "[]");
  EXPECT_EQ(w.exit_status(10s), std::optional<int>(0)) << w.output();
  EXPECT_NE(w.output().find("quorvane-sync: " + OWN +
                            " uninstalled, but another editor still has Quorvane installed - exiting without purge\n"),
            std::string::npos)
      << w.output();
  EXPECT_TRUE(fs::exists(w.state() / "credentials.json"));
  EXPECT_TRUE(fs::exists(w.ext / OWN));
}

// With the client package present, an uninstall keeps the state and rewrites agent settings that
// point into the extension folder, since that command would vanish with it.
TEST(GuardEndToEnd, RePointsTheAgentsWhenTheClientPackageIsInstalled) {
  GuardWorld w;
  // npm's global layout: the launcher on PATH links into the package.
  const fs::path prefix = w.home.make_dir("npm");
  qvtest::write_file(prefix / "lib/node_modules/@quorvane-app/cli/package.json", R"({"name": "@quorvane-app/cli"})");
  qvtest::write_file(prefix / "lib/node_modules/@quorvane-app/cli/bin/quorvane.js", "#!/usr/bin/env node\n");
  fs::create_directories(prefix / "bin");
  // The target is relative to the link's own folder, so it resolves from prefix/bin up to
  // prefix/lib.
  fs::create_symlink("../lib/node_modules/@quorvane-app/cli/bin/quorvane.js", prefix / "bin/quorvane");
  // Before start(), or the daemon would inherit a PATH without the launcher.
  w.set_path({prefix / "bin"});
  const std::string ext_mcp = (w.ext / OWN / "bin/quorvane-mcp").string();
  qvtest::write_file(w.home.path() / ".claude.json",
                     R"({"numStartups": 3, "mcpServers": {"quorvane": {"command": ")" + ext_mcp + R"(", "args": ["mcp-stdio"]}}})");
  // Everything after the command line, kept apart so that the same text can be expected back
  // unchanged.
  const std::string toml_tail = "  args = [\"mcp-stdio\"]\n\n[mcp_servers.quorvane.env]\nQUORVANE_SCOPE_ROOT = \"/w\"\n\n[tui]\nx = 1\n";
  // The commented-out table holds the same path and must stay as it is; the indented command line
  // must keep its indent.
  qvtest::write_file(w.home.path() / ".codex/config.toml",
                     "# [mcp_servers.quorvane]\n# command = \"" + ext_mcp + "\"\n[mcp_servers.quorvane]\n  command = \"" +
                         ext_mcp + "\"\n" + toml_tail);
  w.start();

  qvtest::write_file(w.ext / "extensions.json", listing({"other.tool-1.0.0"}, w.ext));
  EXPECT_EQ(w.exit_status(10s), std::optional<int>(0)) << w.output();
  const std::string out = w.output();
  const fs::path pkg = fs::canonical(prefix / "lib/node_modules/@quorvane-app/cli");
  EXPECT_NE(out.find("quorvane-sync: " + OWN + " uninstalled, but the Quorvane CLI is installed (" + pkg.string() +
                     ") - keeping its sign-in and state; agents re-pointed to it: Claude Code, Codex\n"),
            std::string::npos)
      << out;
  // The agents are given the link on PATH, while the message names the package folder it resolves
  // to.
  const std::string launcher = (prefix / "bin/quorvane").string();
  // The JSON is written anew, with two-space indents and sorted keys: mcpServers now stands before
  // numStartups, and args before command.
  EXPECT_EQ(qvtest::read_text(w.home.path() / ".claude.json"),
            "{\n  \"mcpServers\": {\n    \"quorvane\": {\n      \"args\": [\n        \"mcp-stdio\"\n      ],\n"
            "      \"command\": \"" + launcher + "\"\n    }\n  },\n  \"numStartups\": 3\n}\n");
  // The TOML, by contrast, is edited in place: one command value differs and the rest is byte for
  // byte the same.
  EXPECT_EQ(qvtest::read_text(w.home.path() / ".codex/config.toml"),
            "# [mcp_servers.quorvane]\n# command = \"" + ext_mcp + "\"\n[mcp_servers.quorvane]\n  command = \"" +
                launcher + "\"\n" + toml_tail);
  // Sign-in and state stay.
  EXPECT_TRUE(fs::exists(w.state() / "credentials.json"));
  // No search for other daemons was made on this path.
  EXPECT_EQ(w.tools.calls("pgrep"), "");
}

}  // namespace
