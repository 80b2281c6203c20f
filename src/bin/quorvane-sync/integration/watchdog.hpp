#pragma once
// What a login entry starts: "autostart watch", a watchdog that keeps one daemon running for the
// user (starting one when none answers, killing and restarting one that still exists but stopped
// answering) and ends by itself once the product or its login entry is gone; and the older
// one-shot "autostart run". The watchdog's loop is a step (`Watchdog::tick`) whose probe, start,
// clock and output are replaceable, so tests drive it cycle by cycle without waiting.
//
// The watchdog only ever signals a process it can tell is a daemon of this program: this
// executable (or the program a background start runs) with the first argument "daemon", owned
// by this user, and never itself. A process id from "daemon.pid" or from a health reply may be
// stale and belong to anything by now.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvane-sync/client/supervisor.hpp"
#include "bin/quorvane-sync/integration/autostart.hpp"
#include "util/result.hpp"

namespace autostart {

inline constexpr std::chrono::milliseconds DEFAULT_WATCH_INTERVAL{5000};
inline constexpr std::chrono::milliseconds MIN_WATCH_INTERVAL{200};
inline constexpr std::chrono::milliseconds MAX_START_BACKOFF{60000};
// Consecutive unanswered checks before a start when no daemon process is known, and before a
// known, still existing daemon is killed and replaced.
inline constexpr uint32_t SILENT_BEFORE_START = 2;
inline constexpr uint32_t SILENT_BEFORE_RESTART = 4;

// The interval from QUORVANE_WATCH_INTERVAL_MS's value: an unsigned decimal number of
// milliseconds with an optional leading "+" and nothing else; absent, unparsable, overflowing or
// below 200 gives 5000.
std::chrono::milliseconds watch_interval(const std::optional<std::string>& value);

// Why a login start should not start a daemon, tested in this order: "signed out" (the marker
// "signed-out" exists and "credentials.json" is missing or not strictly newer, to the
// nanosecond), "no folders are registered for sync", "a daemon is already running"; none when
// nothing blocks.
std::optional<std::string> login_start_blocked(const std::filesystem::path& home, size_t registered,
                                               bool daemon_answers);

// True when `ps -p <pid> -o comm=` prints something holding "quorvane-sync" (its exit status is
// not looked at); false when ps cannot be started. A name only: never enough to signal a process.
bool daemon_process_alive(uint32_t pid);

// is_own_daemon (autostart.hpp) tells whether a process is one of this program's daemons.

// The executables whose "daemon" processes the watchdog looks after: the running program and
// the program a background start runs (they differ in development builds).
std::vector<std::filesystem::path> own_programs();

struct WatchOptions {
  Layout layout;
  std::chrono::milliseconds interval = DEFAULT_WATCH_INTERVAL;
  // The running program's path, learnt once; absent: its disappearance is not a stop.
  std::optional<std::filesystem::path> exe;
  // See is_own_daemon.
  std::vector<std::filesystem::path> programs;
  // The daemon address that "daemon.pid" must name.
  std::string addr;
};

// The watchdog's contacts with the world, each with its real form by default.
struct WatchSeams {
  std::function<supervisor::Probe()> probe;                 // GET /healthz with its pid, 3 s limit
  std::function<qv::Result<pid_t>()> spawn;                  // a background daemon
  std::function<size_t()> registered;                        // number of registered folders
  std::function<void(std::chrono::milliseconds)> sleep;      // every wait
  std::function<void(const std::string&)> say;               // one line of standard error

  static WatchSeams real();
};

class Watchdog {
 public:
  enum class Next { Continue, Stop };

  Watchdog(WatchOptions options, WatchSeams seams);

  // Prints the start line.
  void announce();
  // One cycle: the stop checks, the reaping of ended children, finding the daemon, the health
  // probe and what follows from it, then the wait of the interval (not after a stop).
  Next tick();

  std::optional<uint32_t> known() const { return known_; }
  uint32_t silent() const { return silent_; }
  std::chrono::milliseconds backoff() const { return backoff_; }
  const std::vector<pid_t>& children() const { return children_; }

 private:
  bool should_stop() const;
  void reap();
  void find_daemon();
  bool known_is_own_daemon() const;
  void start();

  WatchOptions opts_;
  WatchSeams seams_;
  std::optional<uint32_t> known_;
  uint32_t silent_ = 0;
  std::chrono::milliseconds backoff_;
  std::vector<pid_t> children_;
};

// The action watch: runs the watchdog until a stop check ends it (successfully).
qv::Result<void> watch();

// The action run: starts a daemon and waits for it unless a login start is blocked.
qv::Result<void> run_at_login();

// Runs an action for the current layout: install, remove and status print the status line on
// standard output; run and watch report on standard error.
qv::Result<void> autostart_command(Action action);

}  // namespace autostart
