// The login entry in a temporary HOME: the managed copy, its version file, the systemd unit and
// its enabling link written for real; the LaunchAgent and the Windows script as texts; systemctl
// and reg replaced by scripts on PATH that record their arguments.

#include "bin/quorvane-sync/integration/autostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "qv_version.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_home.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;
using autostart::Layout;
using autostart::Platform;
using testing::HasSubstr;

namespace {

// The unit's text up to the ExecStart line, which the tests put between this and UNIT_TAIL.
// StartLimitIntervalSec=0 turns off systemd's start limit, so repeated crashes do not make it give
// up on the watchdog.
const std::string UNIT_HEAD =
    "[Unit]\n"
    "Description=Quorvane sync daemon watchdog (started at login)\n"
    "Documentation=https://quorvane.dev\n"
    "After=network-online.target\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "Type=simple\n";
// on-failure leaves a watchdog that exits with 0 stopped. KillMode=process makes systemd kill the
// main process alone, so processes started by the watchdog outlive a stop of the unit.
const std::string UNIT_TAIL =
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "KillMode=process\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

// systemctl and reg record their arguments and exit with the status in "<tool>.status" (0 when
// absent).
class FakeTools : public qvtest::FakeTools {
 public:
  // Each script prints its status file and exits with that number. When the file is missing, cat
  // fails silently and echo supplies 0, so tools succeed until fail() is called for them.
  explicit FakeTools(const fs::path& dir) : qvtest::FakeTools(dir) {
    for (const char* tool : {"systemctl", "reg"})
      add(tool, std::string("exit $(cat \"$dir/") + tool + ".status\" 2>/dev/null || echo 0)\n");
  }
  // Stays in force for the rest of the test, since the status file is read again at each call of
  // the tool.
  void fail(const char* tool) const { qvtest::write_file(dir() / (std::string(tool) + ".status"), "3\n"); }
};

// Each test installs into a home of its own, with the recording tools ready before its body runs.
// Layouts are built from given folders and a platform, so the macOS and Windows paths can be
// exercised on Linux too.
class Autostart : public ::testing::Test {
 protected:
  Layout layout(Platform platform = Platform::Linux) const {
    return Layout::for_home(home.path(), home.path() / ".config", platform);
  }
  // A stand-in for the running program: small, executable, with its own content.
  fs::path make_exe(const std::string& content = "#!/bin/sh\nexit 0\n") const {
    // The same path at each call: a second call overwrites the first program.
    const fs::path exe = home.make_dir("src") / "quorvane-sync";
    qvtest::write_file(exe, content);
    fs::permissions(exe, static_cast<fs::perms>(0755));
    return exe;
  }
  qvtest::TempHome home;
  // Must stay below home, which is initialised first and provides the folder.
  FakeTools tools{home.make_dir("tools")};
};

}  // namespace

TEST(AutostartTexts, UnitQuotesTheProgramPathForSystemd) {
  // Inside the quoted path, systemd reads a percent sign as the start of a specifier, so it is
  // doubled, while a double quote or a backslash needs a backslash before it. A blank needs
  // nothing more than the quotes.
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/home/a b/.quorvane/bin/quorvane-sync", "ExecStart=\"/home/a b/.quorvane/bin/quorvane-sync\" autostart watch\n"},
      {"/home/100%/q", "ExecStart=\"/home/100%%/q\" autostart watch\n"},
      {"/home/x\"y/q", "ExecStart=\"/home/x\\\"y/q\" autostart watch\n"},
      {"/home/x\\y/q", "ExecStart=\"/home/x\\\\y/q\" autostart watch\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(autostart::systemd_unit(c.path), UNIT_HEAD + c.exec + UNIT_TAIL);
  }
}

TEST(AutostartTexts, XmlEscapeReplacesInOrderAndKeepsTheApostrophe) {
  // The ampersand has to be replaced first: done after "<", it would turn the new "&lt;" into
  // "&amp;lt;". Text that is already escaped is escaped again, as the last part shows, so callers
  // must pass raw text.
  EXPECT_EQ(autostart::xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
  EXPECT_EQ(autostart::xml_escape(""), "");
}

TEST(AutostartTexts, PropertyListEscapesPathsAndNotTheLabel) {
  const std::string text = autostart::plist("/Users/a&b<c/.quorvane/bin/quorvane-sync", "/Users/a&b<c/.quorvane/logs/login.log");
  // SuccessfulExit false makes launchd restart the watchdog after a failure but not after an exit
  // with 0, the same rule as in the systemd unit. AbandonProcessGroup leaves processes it started
  // running when the job ends. Both output streams share one log.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>dev.quorvane.sync</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>/Users/a&amp;b&lt;c/.quorvane/bin/quorvane-sync</string>\n"
      "        <string>autostart</string>\n"
      "        <string>watch</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <dict>\n"
      "        <key>SuccessfulExit</key>\n"
      "        <false/>\n"
      "    </dict>\n"
      "    <key>ThrottleInterval</key>\n"
      "    <integer>5</integer>\n"
      "    <key>AbandonProcessGroup</key>\n"
      "    <true/>\n"
      "    <key>ProcessType</key>\n"
      "    <string>Background</string>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>/Users/a&amp;b&lt;c/.quorvane/logs/login.log</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>/Users/a&amp;b&lt;c/.quorvane/logs/login.log</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(text, want);
}

TEST(AutostartTexts, WindowsScriptAndRunValue) {
  // VBScript writes a quote inside a string as two. FileExists gets the bare path, while Run needs
  // the path in quotes of its own, hence the three at the start. Run waits for the program and
  // returns its exit code: 0 leaves the loop, anything else sleeps 5 s and starts over.
  const std::string want =
      "' Quorvane: keeps the sync daemon running (quorvane-sync autostart watch).\r\n"
      "' Reruns the watchdog if it crashes; stops when it exits on purpose or the binary is gone.\r\n"
      "Set sh = CreateObject(\"WScript.Shell\")\r\n"
      "Set fso = CreateObject(\"Scripting.FileSystemObject\")\r\n"
      "Do While fso.FileExists(\"C:\\Users\\a\"\"b\\.quorvane\\bin\\quorvane-sync.exe\")\r\n"
      "  rc = sh.Run(\"\"\"C:\\Users\\a\"\"b\\.quorvane\\bin\\quorvane-sync.exe\"\" autostart watch\", 0, True)\r\n"
      "  If rc = 0 Then Exit Do\r\n"
      "  WScript.Sleep 5000\r\n"
      "Loop\r\n";
  EXPECT_EQ(autostart::vbs_script("C:\\Users\\a\"b\\.quorvane\\bin\\quorvane-sync.exe"), want);
  EXPECT_EQ(autostart::run_value_data("C:\\q\\quorvane-sync-login.vbs"), "wscript.exe \"C:\\q\\quorvane-sync-login.vbs\"");
}

TEST(AutostartLayout, ConfigFolderComesFromAnAbsoluteXdgConfigHomeOnly) {
  qvtest::TempHome home;
  // A relative or empty XDG_CONFIG_HOME is treated as unset. A relative one would otherwise make
  // the place of the unit depend on the folder the program was started in.
  struct Case {
    std::optional<std::string> xdg;
    fs::path config;
  } cases[] = {
      {std::nullopt, home.path() / ".config"},
      {"relative/cfg", home.path() / ".config"},
      {"", home.path() / ".config"},
      {"/elsewhere/cfg", "/elsewhere/cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    // Lives for one round of the loop, so each row's setting is undone before the next row and
    // before the checks after the loop.
    qvtest::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    const Layout l = Layout::current();
    EXPECT_EQ(l.config_dir, c.config);
    EXPECT_EQ(l.entry(), c.config / "systemd/user/quorvane-sync.service");
    EXPECT_EQ(l.enable_link(), c.config / "systemd/user/default.target.wants/quorvane-sync.service");
  }
  const Layout l = Layout::current();
  EXPECT_EQ(l.binary(), home.path() / ".quorvane/bin/quorvane-sync");
  EXPECT_EQ(l.version_file(), home.path() / ".quorvane/bin/quorvane-sync.version");
  EXPECT_EQ(l.login_log(), home.path() / ".quorvane/logs/login.log");
  // The config folder is passed here and for Windows too, but neither entry lies under it.
  const Layout mac = Layout::for_home(home.path(), l.config_dir, Platform::MacOS);
  EXPECT_EQ(mac.entry(), home.path() / "Library/LaunchAgents/dev.quorvane.sync.plist");
  const Layout win = Layout::for_home(home.path(), l.config_dir, Platform::Windows);
  EXPECT_EQ(win.binary(), home.path() / ".quorvane/bin/quorvane-sync.exe");
  EXPECT_EQ(win.entry(), home.path() / ".quorvane/bin/quorvane-sync-login.vbs");
}

TEST_F(Autostart, LinuxInstallWritesCopyUnitAndLinkAndReinstallKeepsTheCopy) {
  const Layout l = layout();
  const fs::path exe = make_exe();
  auto first = autostart::install(l, exe);
  ASSERT_TRUE(first.ok()) << first.error().chain()[0];
  // Compared as text, so the names, their order and the absence of further fields are all fixed.
  EXPECT_EQ(json::compact(first.value()),
            R"({"binary":")" + l.binary().string() + R"(","binary_present":true,"binary_updated":true,"enabled":true,"entry":")" +
                l.entry().string() + R"(","platform":"linux","version":")" QV_VERSION R"("})");
  EXPECT_EQ(qvtest::read_text(l.binary()), qvtest::read_text(exe));
  // The mask leaves out set-id and sticky bits and compares the nine ordinary permission bits.
  EXPECT_EQ(fs::status(l.binary()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(qvtest::read_text(l.version_file()), QV_VERSION);
  EXPECT_EQ(qvtest::read_text(l.entry()),
            UNIT_HEAD + "ExecStart=\"" + l.binary().string() + "\" autostart watch\n" + UNIT_TAIL);
  ASSERT_TRUE(fs::is_symlink(l.enable_link()));
  // The target is relative to the default.target.wants folder: one step up leads to the unit
  // beside it.
  EXPECT_EQ(fs::read_symlink(l.enable_link()), "../quorvane-sync.service");
  EXPECT_TRUE(fs::is_regular_file(l.enable_link()));  // resolves to the unit
  EXPECT_EQ(tools.calls("systemctl"), "");           // installing runs no systemd command

  // Nothing changed: the copy stays (same modification time), the entry and link come back.
  struct stat before {};
  ASSERT_EQ(::stat(l.binary().c_str(), &before), 0);
  fs::remove(l.entry());
  fs::remove(l.enable_link());
  // A plain file in the link's place has to be replaced; making a symbolic link fails when the
  // name is taken.
  qvtest::write_file(l.enable_link(), "stray file where the link belongs");
  qvtest::write_file(l.version_file(), QV_VERSION "\n");  // surrounding white space is trimmed
  auto second = autostart::install(l, exe);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value()["binary_updated"], false);
  EXPECT_EQ(second.value()["enabled"], true);
  struct stat after {};
  ASSERT_EQ(::stat(l.binary().c_str(), &after), 0);
  // Rewriting the copy in place would change its modification time, and replacing it through a
  // rename would change its inode. Both staying equal shows that it was left alone.
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(fs::is_symlink(l.enable_link()));
  EXPECT_TRUE(fs::is_regular_file(l.entry()));
}

// The copy is judged by its size and the recorded version, not by its content. Each row upsets one
// of these and must lead to a new copy and a new version file.
TEST_F(Autostart, ManagedCopyIsReplacedWhenSizeOrVersionDiffers) {
  const Layout l = layout();
  const fs::path exe = make_exe("#!/bin/sh\nexit 0\n");
  struct Case {
    const char* name;
    // The running program has 17 bytes. The first row is longer; the others also have 17 and
    // differ in one digit, so there the version file alone can give the difference away.
    std::string copy, version;
  } cases[] = {
      {"other size, same version", "#!/bin/sh\nexit 0\n# older build\n", QV_VERSION},
      {"same size, other version", "#!/bin/sh\nexit 1\n", "0.0.1"},
      {"no version file", "#!/bin/sh\nexit 1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::write_file(l.binary(), c.copy);
    // The install of the row before wrote this file. It has to go first, so that the row with an
    // empty version really starts without one.
    fs::remove(l.version_file());
    if (!c.version.empty()) qvtest::write_file(l.version_file(), c.version);
    auto r = autostart::install(l, exe);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()["binary_updated"], true);
    EXPECT_EQ(qvtest::read_text(l.binary()), qvtest::read_text(exe));
    EXPECT_EQ(qvtest::read_text(l.version_file()), QV_VERSION);
  }
  // No temporary copy is left beside the managed one.
  for (const auto& e : fs::directory_iterator(l.binary().parent_path()))
    EXPECT_THAT(e.path().filename().string(), testing::Not(HasSubstr("tmp-")));
}

TEST_F(Autostart, PathsSystemdCannotRunAreRefusedBeforeAnythingIsWritten) {
  const fs::path exe = make_exe();
  struct Case {
    const char* home;
    const char* says;
  } cases[] = {
      {"dq\"home", "holds a double quote"},
      {"bs\\home", "holds a backslash"},
      {"ap'home", "holds an apostrophe"},
      {"nl\nhome", "holds a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    // A folder that does not exist yet, inside the temporary home, so that anything written by the
    // install would show.
    const fs::path h = home.path() / c.home;
    const Layout l = Layout::for_home(h, h / ".config", Platform::Linux);
    auto r = autostart::install(l, exe);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().chain()[0], HasSubstr(c.says));
    EXPECT_THAT(r.error().chain()[0], HasSubstr(l.binary().string()));
    // Not even the home folder was made, so the path is checked before the first folder is
    // created.
    EXPECT_FALSE(fs::exists(h));
  }
  // A percent sign or a blank is fine: the unit quotes them.
  const fs::path h = home.path() / "100% a b";
  auto r = autostart::install(Layout::for_home(h, h / ".config", Platform::Linux), exe);
  ASSERT_TRUE(r.ok());
  // The position of the percent sign is looked up in h but used in the longer program path. That
  // works because h is the beginning of that path.
  EXPECT_THAT(qvtest::read_text(h / ".config/systemd/user/quorvane-sync.service"),
              HasSubstr("ExecStart=\"" + (h / ".quorvane/bin/quorvane-sync").string().replace(h.string().find('%'), 1, "%%") +
                        "\" autostart watch\n"));
}

TEST_F(Autostart, RemoveStopsTheUnitDeletesEntryAndLinkAndKeepsTheCopy) {
  const Layout l = layout();
  // Nothing installed: success, not enabled.
  ASSERT_TRUE(autostart::remove(l).ok());
  EXPECT_EQ(autostart::status(l)["enabled"], false);
  // The unit is stopped even when nothing is installed. In the record each argument has a line of
  // its own and "--" closes a call.
  EXPECT_EQ(tools.calls("systemctl"), "--user\nstop\nquorvane-sync.service\n--\n");

  ASSERT_TRUE(autostart::install(l, make_exe()).ok());
  tools.fail("systemctl");  // its outcome never fails the removal
  ASSERT_TRUE(autostart::remove(l).ok());
  // Looks at the link itself; following it would report it missing as soon as the unit is gone,
  // even if the link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(l.enable_link())));
  EXPECT_FALSE(fs::exists(l.entry()));
  EXPECT_TRUE(fs::is_regular_file(l.binary()));
  EXPECT_TRUE(fs::is_regular_file(l.version_file()));
  // The record grows over the whole test, so the call of the first removal is still at its start.
  EXPECT_EQ(tools.calls("systemctl"), "--user\nstop\nquorvane-sync.service\n--\n--user\nstop\nquorvane-sync.service\n--\n");
  const qv::Json s = autostart::status(l);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["binary_present"], true);

  // An entry that cannot be deleted (a non-empty folder in its place) is the one failure.
  qvtest::write_file(l.entry() / "x", "");
  // Removing a path that is a non-empty folder fails, which is different from an entry that is
  // merely absent: that one counted as success above.
  auto r = autostart::remove(l);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain()[0], "remove " + l.entry().string());
}

TEST_F(Autostart, StatusReportsWhatIsThere) {
  const Layout l = layout();
  // A version that is not recorded is reported as null rather than left out. binary_updated is
  // missing, since it belongs to the result of an install.
  EXPECT_EQ(json::compact(autostart::status(l)),
            R"({"binary":")" + l.binary().string() + R"(","binary_present":false,"enabled":false,"entry":")" +
                l.entry().string() + R"(","platform":"linux","version":null})");
  qvtest::write_file(l.entry(), autostart::systemd_unit(l.binary()));
  EXPECT_EQ(autostart::status(l)["enabled"], false);  // no enabling link
  fs::create_directories(l.enable_link().parent_path());
  // A target that does not exist proves that the link is checked as an entry and not followed.
  fs::create_symlink("../nowhere.service", l.enable_link());
  EXPECT_EQ(autostart::status(l)["enabled"], true);  // the link exists, whatever it points at
  qvtest::write_file(l.version_file(), "  9.9.9\n");
  EXPECT_EQ(autostart::status(l)["version"], "9.9.9");
}

TEST_F(Autostart, MacInstallWritesThePropertyListAndLogFolder) {
  const Layout l = layout(Platform::MacOS);
  auto r = autostart::install(l, make_exe());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()["platform"], "macos");
  EXPECT_EQ(r.value()["enabled"], true);
  EXPECT_EQ(r.value()["binary_updated"], true);
  EXPECT_EQ(r.value()["version"], QV_VERSION);
  // The property list sends the output to login.log, so the install has to provide the folder
  // around it.
  EXPECT_TRUE(fs::is_directory(l.login_log().parent_path()));
  EXPECT_EQ(qvtest::read_text(l.entry()), autostart::plist(l.binary(), l.login_log()));
  ASSERT_TRUE(autostart::remove(l).ok());
  EXPECT_FALSE(fs::exists(l.entry()));
  // Neither the install nor the removal runs systemctl or reg for this platform.
  EXPECT_EQ(tools.calls("systemctl") + tools.calls("reg"), "");
}

TEST_F(Autostart, WindowsInstallAddsTheRunValueAndFailsWhenRegDoes) {
  const Layout l = layout(Platform::Windows);
  auto r = autostart::install(l, make_exe());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(qvtest::read_text(l.entry()), autostart::vbs_script(l.binary()));
  // The program path is quoted inside the value, because the command line is split at blanks. /f
  // overwrites an existing value without asking, so a repeated install does not stop at a prompt.
  EXPECT_EQ(tools.calls("reg"), "add\nHKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\n/v\nQuorvaneSync\n/t\nREG_SZ\n/d\n"
                                "wscript.exe \"" + l.entry().string() + "\"\n/f\n--\n");
  tools.fail("reg");
  // The first install went through with the same layout and program, so the failing reg is the one
  // difference.
  r = autostart::install(l, make_exe());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain()[0], "could not add the QuorvaneSync login entry");
  ASSERT_TRUE(autostart::remove(l).ok());  // a failing reg delete is ignored
  EXPECT_FALSE(fs::exists(l.entry()));
  // Earlier add calls are still in the record, so just its end is compared.
  EXPECT_THAT(tools.calls("reg"), testing::EndsWith("delete\nHKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\n/v\nQuorvaneSync\n/f\n--\n"));
}

TEST_F(Autostart, WrittenUnitPassesSystemdAnalyzeVerify) {
  if (!fs::exists("/usr/bin/systemd-analyze") && !fs::exists("/bin/systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): the unit is not verified";
  // A blank and a percent sign in the path put the quoting in front of systemd's own parser.
  const fs::path h = home.path() / "a b 100%";
  const Layout l = Layout::for_home(h, h / ".config", Platform::Linux);
  // The check by systemd also looks for the program named in ExecStart, so the managed copy has to
  // be in place and executable.
  ASSERT_TRUE(autostart::install(l, make_exe()).ok());
  proc::Options opts;
  opts.timeout = std::chrono::seconds(30);
  auto out = proc::run({"systemd-analyze", "verify", l.entry().string()}, opts);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value().exit_code, 0) << out.value().err;
  // systemd-analyze can print warnings and still exit with 0, so the error output has to be empty
  // as well.
  EXPECT_EQ(out.value().err, "");
}
