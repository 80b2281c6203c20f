/*
 * Probes the daemon's /healthz and launches the daemon as a background child. spawn_daemon_with
 * ties the parts together: spawn_daemon_child picks the program, opens the log and spawns, then
 * repeated daemon_healthz_pid probes compare the pid in the reply with the child's to tell whose
 * daemon is answering. Nothing is remembered between calls.
 */
#include "bin/quorvane-sync/client/supervisor.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "bin/quorvane-sync/client/daemon_client.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

extern char** environ;

namespace supervisor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The body of a /healthz reply below 400 within `timeout`; none when nothing answers so.
std::optional<std::string> get_healthz(std::chrono::milliseconds timeout) {
  auto reply = daemon_client::get_from(config::daemon_addr(), "/healthz", timeout);
  if (!reply.ok()) return std::nullopt;
  return std::move(reply).value();
}

}  // namespace

bool daemon_healthz() { return get_healthz(2s).has_value(); }

Probe daemon_healthz_pid(std::chrono::milliseconds timeout) {
  auto reply = get_healthz(timeout);
  if (!reply) return NoAnswer{};
  auto doc = json::parse(*reply);
  // Even an unreadable reply proves that something listens on the address, so it is kept apart
  // from NoAnswer.
  if (!doc.ok() || !doc->is_object()) return AnswerWithoutPid{};
  auto pid = json::get_u64(*doc, "pid");
  if (!pid) return AnswerWithoutPid{};
  return static_cast<uint32_t>(*pid);
}

fs::path daemon_log_path() { return repo_key::state_home() / "logs" / "daemon.log"; }

int open_daemon_log() {
  const fs::path log = daemon_log_path();
  if (!files::create_dirs(log.parent_path()).ok()) return -1;
  struct stat st {};
  // A missing log fails stat and skips the rotation. A file of 8,388,608 bytes is moved, one of
  // 8,388,607 is not; the rename replaces an earlier daemon.log.1, so one old log is kept.
  if (::stat(log.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= LOG_ROTATE_BYTES) {
    fs::path old = log;
    old.replace_extension("log.1");
    (void)::rename(log.c_str(), old.c_str());
  }
  // The log names the user's repositories and what failed in them.
  return ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

qv::Result<fs::path> daemon_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return qv::fail(ec.message()).context("current_exe");
#ifdef QV_DEVELOPMENT_BUILD
  // A development build starts the release build beside it when there is one.
  const fs::path dir = self.parent_path();
  // For example, build/debug/quorvane-sync looks for build/release/quorvane-sync; a missing file
  // falls through to this executable.
  if (!dir.empty() && !dir.parent_path().empty()) {
    const fs::path release = dir.parent_path() / "release" / "quorvane-sync";
    if (fs::is_regular_file(release, ec)) return release;
  }
#endif
  return self;
}

qv::Result<pid_t> spawn_daemon_child() {
  const fs::path program = QV_TRY(daemon_program());
  int out = open_daemon_log();
  // Standard output and standard error get a descriptor each; O_APPEND makes both write at the end
  // of the file. If the second open fails, the first is given up too, and both go to /dev/null.
  int err = out >= 0 ? open_daemon_log() : -1;
  if (err < 0 && out >= 0) {
    ::close(out);
    out = -1;
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 copies lack the close-on-exec flag, so the child keeps 0, 1 and 2 while the originals
  // close at exec.
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out >= 0 ? out : null_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err >= 0 ? err : null_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::string prog = program.string();
  char arg0[] = "quorvane-sync";
  char arg1[] = "daemon";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copies are closed whether or not the spawn worked, hence before rc is checked.
  for (int fd : {out, err, null_fd}) {
    if (fd >= 0) ::close(fd);
  }
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return qv::fail(std::strerror(rc)).context("spawn " + prog + " daemon");
  return pid;
}

qv::Result<Started> spawn_daemon_with() {
  const pid_t child = QV_TRY(spawn_daemon_child());
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  bool child_ended = false;
  std::optional<uint32_t> other;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With 3000 ms left a probe gets 500; with 20 ms left it still gets 50, so the last pass can
    // run slightly past the deadline.
    const Probe p = daemon_healthz_pid(std::clamp(left, std::chrono::milliseconds(50), std::chrono::milliseconds(500)));
    // A successful waitpid reaps the child and frees its pid, so it must not be waited for again.
    if (!child_ended) {
      int status = 0;
      child_ended = ::waitpid(child, &status, WNOHANG) == child;
    }
    if (std::holds_alternative<AnswerWithoutPid>(p)) return Started::Started;
    if (const auto* pid = std::get_if<uint32_t>(&p)) {
      if (*pid == static_cast<uint32_t>(child)) return Started::Started;
      // Another process holds the address: the new child fails to bind and ends.
      other = *pid;
      // While the child still runs, polling goes on, since a later probe may find the child itself
      // answering.
      if (child_ended) return Started::AlreadyRunning;
    }
    std::this_thread::sleep_for(100ms);
  }
  // A foreign pid seen in an earlier pass decides the result even if the child was not seen to
  // end.
  if (other) return Started::AlreadyRunning;
  return qv::fail("daemon started but healthz not ready within 3s");
}

}  // namespace supervisor
