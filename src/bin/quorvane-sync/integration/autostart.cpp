/*
 * Installs, reports and removes the login entry that keeps the watchdog running, and tells whether
 * a process is one of this program's daemons. A Layout fixes the paths and the platform;
 * entry_action builds one from the environment and hands it to install, remove or status.
 * Installing first refreshes the managed copy, then renders and writes the platform's entry, and
 * ends by reading the result back through status. Nothing is kept in memory between calls: the
 * files on disk are the state, so a failed installation can be run again.
 */
#include "bin/quorvane-sync/integration/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>

#include "bin/quorvane-sync/integration/made_record.hpp"
#include "identity/repo_key.hpp"
#include "qv_version.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace autostart {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DELETED = " (deleted)";

// Compares device and inode after following links, so two names of one file match. False when
// either path cannot be reached.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The process's argument vector from /proc; empty when it cannot be read (gone, a zombie, or
// not ours to read).
std::vector<std::string> cmdline(uint32_t pid) {
  auto data = files::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  if (!data.ok()) return argv;
  const std::string& s = data.value();
  // Each argument ends with a NUL byte: "quorvane-sync\0daemon\0" is cut at 13 and at 20, and
  // gives two entries. An empty argument stays as an empty string, so later positions do not
  // shift; a last one without its NUL runs to the end of the data.
  for (size_t at = 0; at < s.size();) {
    const size_t end = std::min(s.find('\0', at), s.size());
    argv.emplace_back(s, at, end - at);
    at = end + 1;
  }
  return argv;
}

qv::Error system_error(const std::error_code& ec) { return qv::fail(qv::ErrorKind::LocalIo, ec.message()); }

// Text for messages and the status object. Bytes that are not UTF-8 are not kept as they were, so
// use the path itself, not this text, to open a file.
std::string text_of(const fs::path& path) { return utf8::lossy(path.native()); }

// The version file's text without surrounding white space; absent when it cannot be read.
std::optional<std::string> read_version(const fs::path& file) {
  auto data = files::read_file(file);
  if (!data.ok()) return std::nullopt;
  return std::string(text::trim(data.value()));
}

// The search goes on after the inserted text, so a replacement that holds `from` ("%" to "%%") is
// not replaced again. `from` must not be empty: it would match at every position and the loop
// would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The path as one ExecStart word: backslashes doubled, double quotes escaped, "%" doubled (so
// systemd reads no specifier), in double quotes.
std::string unit_quoted(const fs::path& binary) {
  std::string p = binary.string();
  // Backslashes go first; done after the quotes, this step would double the backslash that escapes
  // a quote. A path /home/a%b/x comes out as "/home/a%%b/x", quotes included.
  replace_all(p, "\\", "\\\\");
  replace_all(p, "\"", "\\\"");
  replace_all(p, "%", "%%");
  return "\"" + p + "\"";
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A name at the path, whatever it is (a dangling link counts).
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The managed copy is current when it is a regular file of the running program's size and the
// version file names this version.
bool copy_is_current(const Layout& layout, uintmax_t exe_size) {
  std::error_code ec;
  const fs::path bin = layout.binary();
  if (!fs::is_regular_file(bin, ec)) return false;
  const uintmax_t size = fs::file_size(bin, ec);
  if (ec || size != exe_size) return false;
  // Contents are not compared, only size and version. A missing version file gives an absent
  // value, which equals no string, so the program is copied again.
  return read_version(layout.version_file()) == std::string(QV_VERSION);
}

// Swaps the last extension, or adds one, for the stem and our process id: both quorvane-sync and
// quorvane-sync.exe become quorvane-sync.tmp-4242 in process 4242. The name stays in the same
// folder, so a rename to or from it does not cross file systems, and two installing processes do
// not share a temporary file.
fs::path with_pid_extension(const fs::path& p, std::string_view stem) {
  fs::path out = p;
  out.replace_extension(std::string(stem) + "-" + std::to_string(::getpid()));
  return out;
}

// Builds the new copy under a temporary name and renames it into place, so a login never starts a
// half-written program, and a watchdog already running from the old file is not written over.
qv::Result<void> replace_binary(const Layout& layout, const fs::path& exe) {
  const fs::path bin = layout.binary();
  // The state folder holds credentials, so its folders stay private as everywhere else.
  QV_TRY(files::create_dirs(bin.parent_path()));
  const fs::path tmp = with_pid_extension(bin, "tmp");
  std::error_code ec;
  fs::copy_file(exe, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return system_error(ec).context("copy to " + text_of(tmp));
  // Set before the rename, so the program is executable from the moment it has its final name,
  // whatever mode the source had.
  fs::permissions(tmp, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return system_error(ec);
  fs::rename(tmp, bin, ec);
  if (ec) {
    // A target that cannot be replaced in place (a running program on some systems) is moved
    // aside first.
    const fs::path old = with_pid_extension(bin, "old");
    std::error_code ignored;
    fs::rename(bin, old, ignored);
    fs::rename(tmp, bin, ec);
    if (ec) return system_error(ec).context("replace " + text_of(bin));
    fs::remove(old, ignored);
  }
  // Written last on purpose: if the copy fails earlier, the version file does not yet name this
  // version on an upgrade, and the next install copies again.
  return files::write_atomic(layout.version_file(), QV_VERSION, 0644);
}

// Folders made for the entry are recorded, so a purge leaves no empty ones behind.
qv::Result<void> create_parent(const fs::path& file) { return made_record::create_dirs(file.parent_path()); }

// Also run when the managed copy is current, so installing again restores an entry that was
// deleted or edited.
qv::Result<void> write_entry(const Layout& layout) {
  const fs::path entry = layout.entry();
  QV_TRY(create_parent(entry));
  switch (layout.platform) {
    case Platform::MacOS: {
      QV_TRY(files::create_dirs(layout.login_log().parent_path()));
      return files::write_atomic(entry, plist(layout.binary(), layout.login_log()), 0644);
    }
    case Platform::Linux: {
      QV_TRY(files::write_atomic(entry, systemd_unit(layout.binary()), 0644));
      const fs::path link = layout.enable_link();
      QV_TRY(create_parent(link));
      std::error_code ec;
      // A symlink cannot be created over an existing name, so a reinstall must clear the old link.
      // A missing link is no error, and a failed removal shows up as a failure of the next step.
      fs::remove(link, ec);
      // The target is relative to the link's own folder: from default.target.wants,
      // "../quorvane-sync.service" leads to the unit written above. This has the effect of
      // enabling the unit without needing a running systemd.
      fs::create_symlink(fs::path("..") / UNIT, link, ec);
      if (ec) return system_error(ec).context("enable " + text_of(link));
      return {};
    }
    case Platform::Windows: {
      QV_TRY(files::write_atomic(entry, vbs_script(layout.binary()), 0644));
      // With "/f" reg overwrites an existing value without asking, which a reinstall relies on.
      if (!run_command("reg", {"add", std::string(RUN_KEY), "/v", std::string(RUN_VALUE), "/t", "REG_SZ", "/d",
                               run_value_data(entry), "/f"}))
        return qv::fail("could not add the " + std::string(RUN_VALUE) + " login entry");
      return {};
    }
  }
  return {};
}

void print_line(const qv::Json& object) {
  const std::string line = json::compact(object) + "\n";
  // Flushed at once, so a program reading our output through a pipe gets the whole line without
  // waiting for exit.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Platform build_platform() {
#if defined(__APPLE__)
  return Platform::MacOS;
#elif defined(_WIN32)
  return Platform::Windows;
#else
  // Any system that is neither Apple's nor Windows is treated as Linux.
  return Platform::Linux;
#endif
}

// There is no default case, so a compiler that checks switches can point here when a platform is
// added.
std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::MacOS: return "macos";
    case Platform::Windows: return "windows";
    case Platform::Linux: break;
  }
  return "linux";
}

Layout Layout::current() {
  const fs::path home = repo_key::home_dir();
  fs::path config = home / ".config";
  // The empty check must come before front(), which is undefined on an empty string. A relative
  // value such as "conf" is ignored, as it would depend on the folder we were started from.
  if (auto xdg = env::get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') config = *xdg;
  return for_home(home, config, build_platform());
}

Layout Layout::for_home(const fs::path& home, const fs::path& config_dir, Platform platform) {
  return Layout{home, config_dir, platform};
}

fs::path Layout::state_dir() const { return home / ".quorvane"; }

fs::path Layout::binary() const {
  return state_dir() / "bin" / (platform == Platform::Windows ? "quorvane-sync.exe" : "quorvane-sync");
}

fs::path Layout::version_file() const { return state_dir() / "bin" / "quorvane-sync.version"; }

fs::path Layout::login_log() const { return state_dir() / "logs" / "login.log"; }

// On Windows this is only the script; what starts it at login is the Run value that write_entry
// adds and remove deletes.
fs::path Layout::entry() const {
  switch (platform) {
    case Platform::MacOS: return home / "Library" / "LaunchAgents" / (std::string(LABEL) + ".plist");
    case Platform::Windows: return state_dir() / "bin" / "quorvane-sync-login.vbs";
    case Platform::Linux: break;
  }
  return config_dir / "systemd" / "user" / UNIT;
}

fs::path Layout::enable_link() const { return config_dir / "systemd" / "user" / "default.target.wants" / UNIT; }

std::string xml_escape(std::string_view text) {
  std::string out(text);
  // The ampersand goes first, otherwise the entities made below would be escaped themselves: "<"
  // would end up as "&amp;lt;".
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

// The three renderers keep one contract: exit status 0 ends the watchdog until the next login, any
// other exit restarts it after five seconds. Change them together.
std::string plist(const fs::path& binary, const fs::path& log) {
  const std::string bin = xml_escape(binary.string());
  const std::string lg = xml_escape(log.string());
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "    <key>Label</key>\n";
  s += "    <string>" + std::string(LABEL) + "</string>\n";
  s += "    <key>ProgramArguments</key>\n";
  s += "    <array>\n";
  s += "        <string>" + bin + "</string>\n";
  s += "        <string>autostart</string>\n";
  s += "        <string>watch</string>\n";
  s += "    </array>\n";
  s += "    <key>RunAtLoad</key>\n";
  s += "    <true/>\n";
  // With SuccessfulExit false, launchd restarts the job only after an unsuccessful exit; a plain
  // true would also restart a watchdog that stopped on purpose.
  s += "    <key>KeepAlive</key>\n";
  s += "    <dict>\n";
  s += "        <key>SuccessfulExit</key>\n";
  s += "        <false/>\n";
  s += "    </dict>\n";
  s += "    <key>ThrottleInterval</key>\n";
  s += "    <integer>5</integer>\n";
  // Lets processes the watchdog started live on when it ends; launchd otherwise kills what is left
  // of the job's process group.
  s += "    <key>AbandonProcessGroup</key>\n";
  s += "    <true/>\n";
  s += "    <key>ProcessType</key>\n";
  s += "    <string>Background</string>\n";
  s += "    <key>StandardOutPath</key>\n";
  s += "    <string>" + lg + "</string>\n";
  s += "    <key>StandardErrorPath</key>\n";
  s += "    <string>" + lg + "</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

std::string systemd_unit(const fs::path& binary) {
  std::string s;
  s += "[Unit]\n";
  s += "Description=Quorvane sync daemon watchdog (started at login)\n";
  s += "Documentation=" + std::string(DOCS_URL) + "\n";
  s += "After=network-online.target\n";
  // Turns off systemd's start rate limit, so a watchdog that keeps failing is retried every five
  // seconds instead of being given up.
  s += "StartLimitIntervalSec=0\n";
  s += "\n";
  s += "[Service]\n";
  s += "Type=simple\n";
  s += "ExecStart=" + unit_quoted(binary) + " autostart watch\n";
  s += "Restart=on-failure\n";
  s += "RestartSec=5\n";
  // Stopping the unit signals only the watchdog, not the other processes in its control group.
  // remove relies on this to leave the daemon running.
  s += "KillMode=process\n";
  s += "\n";
  s += "[Install]\n";
  s += "WantedBy=default.target\n";
  return s;
}

std::string vbs_script(const fs::path& binary) {
  std::string p = binary.string();
  replace_all(p, "\"", "\"\"");
  std::string s;
  s += "' Quorvane: keeps the sync daemon running (quorvane-sync autostart watch).\r\n";
  s += "' Reruns the watchdog if it crashes; stops when it exits on purpose or the binary is gone.\r\n";
  s += "Set sh = CreateObject(\"WScript.Shell\")\r\n";
  s += "Set fso = CreateObject(\"Scripting.FileSystemObject\")\r\n";
  s += "Do While fso.FileExists(\"" + p + "\")\r\n";
  // Inside a VBScript string a doubled quote stands for one, so Run receives the program path in
  // quotes, then autostart watch. The 0 hides the window; True waits for the exit and returns its
  // status, without which the test on the next line would mean nothing.
  s += "  rc = sh.Run(\"\"\"" + p + "\"\" autostart watch\", 0, True)\r\n";
  s += "  If rc = 0 Then Exit Do\r\n";
  s += "  WScript.Sleep 5000\r\n";
  s += "Loop\r\n";
  return s;
}

std::string run_value_data(const fs::path& script) { return "wscript.exe \"" + script.string() + "\""; }

qv::Result<void> check_unit_path(const fs::path& binary) {
  // "%" is not listed because unit_quoted can express it. The first match in table order is the
  // one named: /home/o'neil/.quorvane/bin/quorvane-sync is refused for "an apostrophe".
  struct Bad {
    char c;
    const char* name;
  } static constexpr bad[] = {{'"', "a double quote"}, {'\\', "a backslash"}, {'\'', "an apostrophe"},
                              {'\n', "a line break"},  {'\r', "a line break"}};
  const std::string& p = binary.native();
  for (const auto& b : bad)
    if (p.find(b.c) != std::string::npos)
      return qv::fail("cannot install the login entry: the program's path " + text_of(binary) + " holds " + b.name +
                      ", which systemd cannot run whatever the quoting; set HOME to a folder without it");
  return {};
}

qv::Json status(const Layout& layout) {
  bool enabled = is_regular(layout.entry());
  // On Linux the unit alone starts nothing at login, so both the unit and its link must be there;
  // elsewhere the entry file decides.
  if (layout.platform == Platform::Linux) enabled = enabled && exists_any(layout.enable_link());
  qv::Json out = qv::Json::object();
  out["binary"] = text_of(layout.binary());
  out["binary_present"] = is_regular(layout.binary());
  out["enabled"] = enabled;
  out["entry"] = text_of(layout.entry());
  out["platform"] = std::string(platform_name(layout.platform));
  if (auto v = read_version(layout.version_file())) out["version"] = *v;
  else out["version"] = nullptr;
  return out;
}

qv::Result<qv::Json> install(const Layout& layout, const fs::path& exe) {
  // Checked before anything is written, so a path systemd cannot run leaves the disk untouched.
  if (layout.platform == Platform::Linux) QV_TRY(check_unit_path(layout.binary()));
  std::error_code ec;
  const uintmax_t exe_size = fs::file_size(exe, ec);
  if (ec) return system_error(ec).context("read " + text_of(exe));
  // Taken before the copy, since afterwards it would be true either way; binary_updated reports
  // this earlier answer.
  const bool current = copy_is_current(layout, exe_size);
  if (!current) QV_TRY(replace_binary(layout, exe));
  QV_TRY(write_entry(layout));
  qv::Json out = status(layout);
  out["binary_updated"] = !current;
  return out;
}

qv::Result<void> remove(const Layout& layout) {
  // The result is dropped because reg also fails when the value does not exist, and removing what
  // is not installed must succeed.
  if (layout.platform == Platform::Windows)
    (void)run_command("reg", {"delete", std::string(RUN_KEY), "/v", std::string(RUN_VALUE), "/f"});
  if (layout.platform == Platform::Linux) {
    std::error_code ignored;
    // The link goes before the unit is stopped, so even where systemctl cannot be run, nothing
    // pulls the unit in at the next login.
    fs::remove(layout.enable_link(), ignored);
    // The watchdog's unit stops; the daemon it started keeps running (KillMode=process).
    (void)run_command("systemctl", {"--user", "stop", std::string(UNIT)});
  }
  std::error_code ec;
  // Removing a missing file sets no error, so a second remove succeeds; only a file that is there
  // and cannot be deleted fails.
  fs::remove(layout.entry(), ec);
  if (ec) return system_error(ec).context("remove " + text_of(layout.entry()));
  return {};
}

bool run_command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opts;
  opts.discard_stderr = true;
  opts.max_output = size_t{1} << 20;
  auto out = proc::run(argv, opts);
  // The exit code alone does not decide: a program ended by a signal or by the time limit counts
  // as failed too.
  return out.ok() && out.value().exit_code == 0 && out.value().term_signal == 0 && !out.value().timed_out;
}

qv::Result<void> entry_action(Action action) {
  const Layout layout = Layout::current();
  switch (action) {
    case Action::Install: {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return system_error(ec).context("current_exe");
      print_line(QV_TRY(install(layout, exe)));
      return {};
    }
    case Action::Remove:
      QV_TRY(remove(layout));
      print_line(status(layout));
      return {};
    case Action::Status:
      print_line(status(layout));
      return {};
    // Listed so that the switch covers every action; they fall through to the error below.
    case Action::Run:
    case Action::Watch:
      break;
  }
  return qv::fail("autostart: run and watch are the watchdog's actions");
}

std::optional<fs::path> proc_link(const std::string& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  std::string s = target.native();
  // Cuts the ten characters of the suffix: "/opt/q (deleted)" has 16 and becomes "/opt/q". The
  // strict comparison means the result is never an empty path.
  if (s.size() > DELETED.size() && s.compare(s.size() - DELETED.size(), DELETED.size(), DELETED) == 0)
    s.resize(s.size() - DELETED.size());
  return fs::path(s);
}

bool is_own_daemon(uint32_t pid, const std::vector<fs::path>& programs) {
  // Process id 0 and anything beyond pid_t name process groups or nothing to kill(1).
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (static_cast<pid_t>(pid) == ::getpid()) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  // The owner of the /proc folder stands for the owner of the process; a process that has already
  // gone fails here as well.
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  const auto argv = cmdline(pid);
  // Tells the daemon from other runs of the same program, such as the watchdog, whose first
  // argument is "autostart". An unreadable command line is empty and is refused.
  if (argv.size() < 2 || argv[1] != "daemon") return false;
  const auto exe = proc_link(dir + "/exe");
  if (!exe) return false;
  return std::any_of(programs.begin(), programs.end(), [&](const fs::path& program) {
    // The two tests cover different cases. After an update the running file is no longer the one
    // on disk, but its path without the suffix still matches; a program started through a linked
    // folder has another path but is the same file.
    return *exe == program || same_file(dir + "/exe", program);
  });
}

}  // namespace autostart
