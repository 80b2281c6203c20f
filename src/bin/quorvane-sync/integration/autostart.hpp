#pragma once
// The login entry that starts "quorvane-sync autostart watch" at every login: a systemd user
// unit on Linux (with its enabling link), a LaunchAgent property list on macOS, and on Windows a
// Run value that starts a Windows Script Host script. Installing copies the running program to
// a managed place first, so that the entry keeps working when the user's own copy moves or is
// updated, and writes files only: nothing is started until the next login.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace autostart {

enum class Platform { MacOS, Linux, Windows };

// The platform this program is built for.
Platform build_platform();
// "macos", "linux" or "windows".
std::string_view platform_name(Platform platform);

// The LaunchAgent's label, also the property list's file name stem.
inline constexpr std::string_view LABEL = "dev.quorvane.sync";
// The address on the unit's "Documentation=" line.
inline constexpr std::string_view DOCS_URL = "https://quorvane.dev";
// The Windows Run key and the name of our value under it.
inline constexpr std::string_view RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view RUN_VALUE = "QuorvaneSync";
// The systemd unit's name.
inline constexpr std::string_view UNIT = "quorvane-sync.service";

struct Layout {
  std::filesystem::path home;
  // XDG_CONFIG_HOME when set and absolute, else home/.config.
  std::filesystem::path config_dir;
  Platform platform = Platform::Linux;

  // From the environment, for the platform the program is built for.
  static Layout current();
  // The same folders for another platform (the renderers of other platforms, tests).
  static Layout for_home(const std::filesystem::path& home, const std::filesystem::path& config_dir,
                         Platform platform);

  std::filesystem::path state_dir() const;     // home/.quorvane
  std::filesystem::path binary() const;        // the managed copy
  std::filesystem::path version_file() const;
  std::filesystem::path login_log() const;
  std::filesystem::path entry() const;         // the login entry file of the platform
  std::filesystem::path enable_link() const;   // Linux: the unit's link in default.target.wants
};

// "&", "<", ">" and the double quote as entities, in that order; the apostrophe stays.
std::string xml_escape(std::string_view text);

// The whole texts of the entries, for the managed copy at `binary` (and the log at `log`).
std::string plist(const std::filesystem::path& binary, const std::filesystem::path& log);
std::string systemd_unit(const std::filesystem::path& binary);
std::string vbs_script(const std::filesystem::path& binary);
// The Run value's data: wscript.exe and the quoted script path.
std::string run_value_data(const std::filesystem::path& script);

// systemd cannot run a program whose path holds a double quote, a backslash, an apostrophe or a
// line break, whatever the quoting: such a unit would fail at every login without a word. The
// error names the path and the character.
qv::Result<void> check_unit_path(const std::filesystem::path& binary);

// The status object: binary, binary_present, enabled, entry, platform, version (null when the
// version file cannot be read). Changes nothing.
qv::Json status(const Layout& layout);

// Installs the managed copy of `exe` (skipped when it is current: same size, same version),
// its version file and the login entry; returns the status object with binary_updated added.
// Stops at the first failing step, keeping what was written before it.
qv::Result<qv::Json> install(const Layout& layout, const std::filesystem::path& exe);

// Deletes the login entry (and on Linux its link, stopping the unit; on Windows the Run value).
// The managed copy, its version file and the login log stay. Nothing installed is success.
qv::Result<void> remove(const Layout& layout);

// True only when the program could be started and exited with status 0; its input and error
// stream go to the null device, its output is discarded.
bool run_command(const std::string& program, const std::vector<std::string>& args);

// The target of a /proc link such as "/proc/<pid>/exe"; a program replaced on disk while it runs
// reads "<path> (deleted)", which still names the program it was started as. None when unreadable.
std::optional<std::filesystem::path> proc_link(const std::string& link);

// True when the process is a daemon of this program: not this process, owned by this user, its
// executable one of `programs` (the same path, or the same file), its first argument "daemon".
// The login watchdog and the purge signal no other process.
bool is_own_daemon(uint32_t pid, const std::vector<std::filesystem::path>& programs);

enum class Action { Install, Remove, Status, Run, Watch };

// Runs install, remove or status for the current layout and prints the status line on standard
// output. Run and watch, and the command's entry `autostart_command`, are in the watchdog.
qv::Result<void> entry_action(Action action);

}  // namespace autostart
