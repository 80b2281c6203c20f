/*
 * Keeps a daemon running after login, either by one start (run_at_login) or by a loop that watches
 * it (watch). Each tick first checks that the installation still exists, then collects ended
 * children, works out which process is the daemon, probes it, and starts or restarts one after
 * enough silent probes. The process id, the silence count and the start delay carry over between
 * ticks, and an answer resets the latter two. Both ways share the same test for sign-out and for
 * having no registered folders. A process is killed only after a fresh check that it is one of our
 * own daemons.
 */
#include "bin/quorvane-sync/integration/watchdog.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <tuple>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "identity/repo_key.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"

namespace autostart {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view PREFIX = "quorvane-sync: ";

// Modification time to the nanosecond; none when the file cannot be looked at.
std::optional<std::tuple<int64_t, int64_t>> mtime(const fs::path& file) {
  // The pair compares seconds first and nanoseconds second, so (100, 7) is older than (101, 0).
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return std::tuple<int64_t, int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// True only when the path names nothing (or runs through a non-folder): a file that cannot be
// looked at for another reason (a passing I/O or permission error) is not a removal, and the
// watchdog must not end for good over it.
bool gone(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// A plain file in the folder's place counts as removed, but an error such as denied permission
// does not.
bool not_a_folder(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return errno == ENOENT || errno == ENOTDIR;
}

void say_stderr(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Reads decimal digits with an optional leading "+"; anything else, blanks and a minus sign
// included, gives the default.
milliseconds watch_interval(const std::optional<std::string>& value) {
  if (!value) return DEFAULT_WATCH_INTERVAL;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return DEFAULT_WATCH_INTERVAL;
  uint64_t ms = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return DEFAULT_WATCH_INTERVAL;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as ms * 10 + d would wrap around. At ms = 1844674407370955161 a
    // final 5 just fits the 64-bit maximum, while a 6 is refused.
    if (ms > (std::numeric_limits<uint64_t>::max() - d) / 10) return DEFAULT_WATCH_INTERVAL;
    ms = ms * 10 + d;
  }
  // A duration counts in signed 64 bits; anything beyond is as good as forever anyway.
  if (ms > static_cast<uint64_t>(std::numeric_limits<milliseconds::rep>::max())) return DEFAULT_WATCH_INTERVAL;
  // A value that is too small gives the default interval, not the minimum.
  if (ms < static_cast<uint64_t>(MIN_WATCH_INTERVAL.count())) return DEFAULT_WATCH_INTERVAL;
  return milliseconds(static_cast<milliseconds::rep>(ms));
}

// Returns the first reason that applies, or none when a start is allowed. A sign-out marker with
// no credentials file beside it blocks too.
std::optional<std::string> login_start_blocked(const fs::path& home, size_t registered, bool daemon_answers) {
  const fs::path state = home / ".quorvane";
  if (const auto marker = mtime(state / "signed-out")) {
    // Only a sign-in written after the marker lifts it; equal times keep the block.
    const auto creds = mtime(state / config::CREDENTIALS_FILE);
    if (!creds || *creds <= *marker) return "signed out";
  }
  if (registered == 0) return "no folders are registered for sync";
  if (daemon_answers) return "a daemon is already running";
  return std::nullopt;
}

// "comm=" prints the bare command name without a header, so a process id that is not in use yields
// no match. The name alone does not show whose daemon it is; callers pair this with is_own_daemon.
bool daemon_process_alive(uint32_t pid) {
  proc::Options opts;
  opts.discard_stderr = true;
  opts.max_output = size_t{1} << 16;
  opts.timeout = std::chrono::seconds(10);
  auto out = proc::run({"ps", "-p", std::to_string(pid), "-o", "comm="}, opts);
  return out.ok() && out.value().out.find("quorvane-sync") != std::string::npos;
}

std::vector<fs::path> own_programs() {
  std::vector<fs::path> out;
  if (auto self = proc_link("/proc/self/exe")) out.push_back(*self);
  if (auto started = supervisor::daemon_program(); started.ok()) {
    // Both paths are often the same file, which is then listed once.
    if (std::find(out.begin(), out.end(), started.value()) == out.end()) out.push_back(started.value());
  }
  return out;
}

// The process checks through ps and the kill do not pass through these seams, so a replaced probe
// or spawn still meets real processes there.
WatchSeams WatchSeams::real() {
  WatchSeams s;
  s.probe = [] { return supervisor::daemon_healthz_pid(std::chrono::seconds(3)); };
  s.spawn = [] { return supervisor::spawn_daemon_child(); };
  s.registered = [] { return config::registered_repos().size(); };
  s.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  s.say = say_stderr;
  return s;
}

// backoff_ reads the moved-to opts_, so opts_ has to be declared before backoff_ in the class.
Watchdog::Watchdog(WatchOptions options, WatchSeams seams)
    : opts_(std::move(options)), seams_(std::move(seams)), backoff_(opts_.interval) {}

void Watchdog::announce() {
  seams_.say(std::string(PREFIX) + "watchdog started (every " + std::to_string(opts_.interval.count()) + " ms)");
}

// An unknown executable path is left out of the test rather than taken as a removal.
bool Watchdog::should_stop() const {
  return not_a_folder(opts_.layout.state_dir()) || (opts_.exe && gone(*opts_.exe)) || gone(opts_.layout.entry());
}

// Without the wait, an ended daemon would remain a zombie that ps still lists. WNOHANG gives 0 for
// a child still running, which is the only case that stays in the list.
void Watchdog::reap() {
  std::erase_if(children_, [](pid_t child) {
    int status = 0;
    pid_t r;
    do r = ::waitpid(child, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    // Ended, or not our child any more (reaped elsewhere): either way nothing to wait for.
    return r != 0;
  });
}

// Checked anew at each use, because the system may have given the remembered process id to another
// program since; the kill in tick depends on it.
bool Watchdog::known_is_own_daemon() const {
  return known_ && daemon_process_alive(*known_) && is_own_daemon(*known_, opts_.programs);
}

// Falls back on daemon.pid when the remembered process is no longer ours, for example for a daemon
// started elsewhere. Any doubt leaves known_ as it was, and later checks refuse a stale value
// again.
void Watchdog::find_daemon() {
  if (known_is_own_daemon()) return;
  auto data = files::read_file(opts_.layout.state_dir() / "daemon.pid");
  if (!data.ok()) return;
  auto doc = json::parse(data.value());
  if (!doc.ok() || !doc->is_object()) return;
  // A file without an address, or one for a daemon at another address, is ignored.
  if (json::get_string(*doc, "addr") != opts_.addr) return;
  const auto pid = json::get_u64(*doc, "pid");
  // A larger number would be cut by the cast below and could name an unrelated process.
  if (!pid || *pid > std::numeric_limits<uint32_t>::max()) return;
  const auto id = static_cast<uint32_t>(*pid);
  // The file outlives its daemon, and its process id may name any process by now.
  if (daemon_process_alive(id) && is_own_daemon(id, opts_.programs)) known_ = id;
}

void Watchdog::start() {
  auto child = seams_.spawn();
  if (child.ok()) {
    known_ = static_cast<uint32_t>(child.value());
    children_.push_back(child.value());
  } else {
    seams_.say(std::string(PREFIX) + "watchdog: start failed: " + child.error().to_string());
    known_.reset();
  }
  // The wait follows failed starts too, so a daemon that keeps failing is retried ever more
  // slowly: from an interval of 5000 ms the waits are 5000, 10000, 20000, up to the cap. Clearing
  // the silence count gives the new daemon a full allowance of probes.
  seams_.sleep(backoff_);
  backoff_ = std::min(backoff_ * 2, MAX_START_BACKOFF);
  silent_ = 0;
}

Watchdog::Next Watchdog::tick() {
  if (should_stop()) {
    seams_.say(std::string(PREFIX) + "watchdog stopping: Quorvane or its login entry was removed");
    // The daemons started here keep running; their handles are simply let go.
    children_.clear();
    return Next::Stop;
  }
  reap();
  find_daemon();
  const supervisor::Probe probe = seams_.probe();
  // The "already running" reason is switched off with false, since the probe result is handled
  // separately below.
  const bool blocked = login_start_blocked(opts_.layout.home, seams_.registered(), false).has_value();
  if (const auto* pid = std::get_if<uint32_t>(&probe)) {
    known_ = *pid;
    silent_ = 0;
    backoff_ = opts_.interval;
  } else if (std::holds_alternative<supervisor::AnswerWithoutPid>(probe)) {
    // Something answers at the address, so nothing is started, but known_ cannot be updated
    // without an id.
    silent_ = 0;
    backoff_ = opts_.interval;
  } else {
    // Silence is counted while blocked as well, so a start may follow on the first silent tick
    // after sign-in.
    ++silent_;
    if (blocked) {
      // Nothing is started while signed out or with nothing to sync.
    } else if (known_is_own_daemon()) {
      // The process is alive but mute, and may only be busy, so it has its own threshold before it
      // is killed.
      if (silent_ >= SILENT_BEFORE_RESTART) {
        seams_.say(std::string(PREFIX) + "watchdog: daemon " + std::to_string(*known_) +
                   " stopped answering; restarting it");
        (void)run_command("kill", {"-9", std::to_string(*known_)});
        // The pause gives the killed process time to end, so that reap can collect it and its
        // address is free for the new one.
        seams_.sleep(milliseconds(500));
        reap();
        start();
      }
    } else if (silent_ >= SILENT_BEFORE_START) {
      seams_.say(std::string(PREFIX) + "watchdog: no daemon answers; starting one");
      start();
    }
  }
  // Comes on top of the delay inside start when this tick started a daemon.
  seams_.sleep(opts_.interval);
  return Next::Continue;
}

qv::Result<void> watch() {
  WatchOptions opts;
  opts.layout = Layout::current();
  opts.interval = watch_interval(env::get("QUORVANE_WATCH_INTERVAL_MS"));
  std::error_code ec;
  // Kept from the start of the watch, so that should_stop can later test whether this very file
  // was removed.
  if (fs::path self = fs::read_symlink("/proc/self/exe", ec); !ec) opts.exe = self;
  opts.programs = own_programs();
  opts.addr = config::daemon_addr();
  Watchdog dog(std::move(opts), WatchSeams::real());
  dog.announce();
  // The body is empty because tick does its own sleeping; the loop ends once the installation or
  // login entry is gone, which counts as success.
  while (dog.tick() == Watchdog::Next::Continue) {
  }
  return {};
}

qv::Result<void> run_at_login() {
  const size_t registered = config::registered_repos().size();
  const bool answers = supervisor::daemon_healthz();
  // A blocked start is reported on stderr but is no error, so the login entry still ends
  // successfully.
  if (auto why = login_start_blocked(repo_key::home_dir(), registered, answers)) {
    say_stderr(std::string(PREFIX) + "login start skipped: " + *why);
    return {};
  }
  const supervisor::Started started = QV_TRY(supervisor::spawn_daemon_with());
  if (started == supervisor::Started::AlreadyRunning) {
    // Another daemon took the address between the probe and the start; ours could not bind.
    say_stderr(std::string(PREFIX) + "login start skipped: a daemon is already running");
    return {};
  }
  say_stderr(std::string(PREFIX) + "daemon started at login (" + std::to_string(registered) +
             " registered folder(s))");
  return {};
}

// Run returns after a single start attempt, whereas Watch occupies the caller until the watchdog
// stops.
qv::Result<void> autostart_command(Action action) {
  switch (action) {
    case Action::Install:
    case Action::Remove:
    case Action::Status: return entry_action(action);
    case Action::Run: return run_at_login();
    case Action::Watch: return watch();
  }
  return {};
}

}  // namespace autostart
