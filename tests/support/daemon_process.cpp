/*
 * Spawns a child process with its standard error going to a log file, and keeps it in `pid` until
 * someone reaps it. exit_status polls for the end and sets `pid` to -1 once it has collected the
 * status; the destructor kills and reaps whatever child is still held there.
 */
#include "support/daemon_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace qvtest {

DaemonProcess::DaemonProcess(const std::filesystem::path& program, const std::filesystem::path& log_file)
    : log(log_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  char a0[] = "quorvane-sync", a1[] = "daemon";
  char* argv[] = {a0, a1, nullptr};
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ), 0) << program;
  posix_spawn_file_actions_destroy(&fa);
}

DaemonProcess::DaemonProcess(const std::filesystem::path& log_file)
    : DaemonProcess(bin_dir() / "src/bin/quorvane-sync/quorvane-sync", log_file) {}

DaemonProcess::~DaemonProcess() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::optional<int> DaemonProcess::exit_status(std::chrono::milliseconds within) {
  int status = 0;
  std::optional<int> out;
  wait_for([&] {
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    out = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The kernel may give a reaped id to another process, so the destructor must not find it here
    // and send a kill.
    pid = -1;
    return true;
  }, within);
  return out;
}

std::string DaemonProcess::output() const { return read_text(log); }

}  // namespace qvtest
