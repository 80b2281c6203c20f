/*
 * Starts an agent child on two pipes and supplies helpers for the threads that read it. spawn
 * builds the descriptors, gives the child's ends to proc::spawn_with and returns our ends with the
 * process; alive_or_within then tells a reader when to stop waiting for output.
 */
#include "bin/quorvane-sync/remote/child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "util/utf8.hpp"

namespace remote::child {

namespace {

// A descriptor above the standard three, so the child's dup2 onto them always clears
// close-on-exec.
int lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Takes a free number from 3 up. The old descriptor is closed even when this fails, and the -1
  // becomes an empty Fd that the callers test for.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(proc::Fd& r, proc::Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = proc::Fd(lift(p[0]));
  w = proc::Fd(lift(p[1]));
  return r && w;
}

}  // namespace

qv::Result<Started> spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  const std::string what = "start " + utf8::lossy(argv.empty() ? "" : argv[0]);
  proc::Fd in_r, in_w, out_r, out_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w))
    return qv::Error(std::strerror(errno)).context(what);
  proc::Fd null_w(lift(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  if (!null_w) return qv::Error(std::strerror(errno)).context(what);
  pid_t pid = QV_TRY(proc::spawn_with(argv, {in_r.get(), out_w.get(), null_w.get()}, cwd, {}, {}));
  Started s;
  s.process = std::make_shared<proc::Process>(pid);
  s.in = std::move(in_w);
  s.out = std::move(out_r);
  return s;
}

std::function<bool()> alive_or_within(std::shared_ptr<proc::Process> process,
                                      std::chrono::milliseconds grace) {
  // Shared, so copies of the returned function agree on when the exit was noticed.
  auto seen = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [process = std::move(process), grace, seen] {
    auto now = std::chrono::steady_clock::now();
    // The grace counts from the first call that sees the child gone: noticed at 10.0 s with 500
    // ms, the answer stays true until just before 10.5 s.
    if (!*seen) {
      if (process->poll() != proc::Process::Poll::Running) *seen = now;
      return true;
    }
    return now - **seen < grace;
  };
}

void name_thread(const char* name) {
  char cut[16];
  std::snprintf(cut, sizeof cut, "%s", name);
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace remote::child
