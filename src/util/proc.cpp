#include "util/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/text.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace proc {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int e) { return std::strerror(e); }

// Keeps descriptors away from 0..2 so that the child's dup2 onto them always clears O_CLOEXEC
// (dup2 of a descriptor onto itself would leave the flag set) and never clobbers another pipe.
int lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

qv::Result<std::pair<Fd, Fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return qv::fail("pipe: " + errno_text(errno));
  Fd r(lift(p[0])), w(lift(p[1]));
  if (!r || !w) return qv::fail("pipe: " + errno_text(errno));
  return std::pair<Fd, Fd>(std::move(r), std::move(w));
}

qv::Result<Fd> open_null(int flags) {
  Fd fd(lift(::open("/dev/null", flags | O_CLOEXEC)));
  if (!fd) return qv::fail("open /dev/null: " + errno_text(errno));
  return fd;
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The caller's environment with the given "NAME=value" entries set or replaced.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& x : extra) out.push_back(x);
  return out;
}

std::vector<char*> c_vector(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Writes to the child's input without letting a closed pipe raise SIGPIPE in this process:
// the signal is blocked on this thread for the write and a SIGPIPE it caused is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// Appends what can be read now; false at end of stream or on a read error.
bool drain(int fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

std::string display_command(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += ' ';
    cmd += a;
    if (cmd.size() > 200) {
      cmd.resize(200);
      cmd += "...";
      break;
    }
  }
  return utf8::lossy(cmd);
}

}  // namespace

qv::Result<Output> run(const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty() || argv[0].empty()) return qv::fail("start: empty command");

  Fd in_r, in_w;
  if (opts.input) {
    auto p = QV_TRY(make_pipe());
    in_r = std::move(p.first);
    in_w = std::move(p.second);
  } else {
    in_r = QV_TRY(open_null(O_RDONLY));
  }
  auto out_p = QV_TRY(make_pipe());
  Fd out_r = std::move(out_p.first), out_w = std::move(out_p.second);
  Fd err_r, err_w;
  if (opts.discard_stderr) {
    err_w = QV_TRY(open_null(O_WRONLY));
  } else {
    auto p = QV_TRY(make_pipe());
    err_r = std::move(p.first);
    err_w = std::move(p.second);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

  // The child starts with no blocked signals and default dispositions, whatever this process
  // (a daemon with its own signal handling) has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = child_env(opts.env);
  auto argv_c = c_vector(args);
  auto env_c = c_vector(envs);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return qv::fail("start " + utf8::lossy(argv[0]) + ": " + errno_text(rc));

  in_r.reset();
  out_w.reset();
  err_w.reset();

  Output result;
  std::string_view pending_input;
  if (opts.input) {
    pending_input = *opts.input;
    set_nonblocking(in_w.get());
    if (pending_input.empty()) in_w.reset();
  }
  set_nonblocking(out_r.get());
  if (err_r) set_nonblocking(err_r.get());

  std::optional<Clock::time_point> deadline;
  if (opts.timeout) deadline = Clock::now() + *opts.timeout;

  while (out_r || err_r) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r) { fds[n] = {out_r.get(), POLLIN, 0}; out_i = n++; }
    if (err_r) { fds[n] = {err_r.get(), POLLIN, 0}; err_i = n++; }
    if (in_w) { fds[n] = {in_w.get(), POLLOUT, 0}; in_i = n++; }

    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      break;
    }
    if (pr == 0) continue;
    if (out_i >= 0 && fds[out_i].revents && !drain(out_r.get(), result.out)) out_r.reset();
    if (err_i >= 0 && fds[err_i].revents && !drain(err_r.get(), result.err)) err_r.reset();
    if (in_i >= 0 && fds[in_i].revents) {
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        in_w.reset();
      } else {
        ssize_t w = write_no_sigpipe(in_w.get(), pending_input.data(), pending_input.size());
        if (w > 0) pending_input.remove_prefix(static_cast<size_t>(w));
        else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
        if (pending_input.empty()) in_w.reset();
      }
    }
  }
  // A child that closed its output early may still be reading its input.
  in_w.reset();
  out_r.reset();
  err_r.reset();

  // A child may close its output and keep running: the time limit still holds.
  int status = 0;
  for (;;) {
    bool timed = deadline && !result.timed_out;
    pid_t w = ::waitpid(pid, &status, timed ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return qv::fail("wait for " + utf8::lossy(argv[0]) + ": " + errno_text(errno));
    if (Clock::now() >= *deadline) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
    } else {
      ::usleep(2000);
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

std::string failure_message(const std::vector<std::string>& argv, const Output& out) {
  std::string msg = display_command(argv);
  if (out.timed_out) msg += " timed out and was killed";
  else if (out.term_signal) msg += " was killed by signal " + std::to_string(out.term_signal);
  else msg += " exited with status " + std::to_string(out.exit_code);

  std::string_view err = text::trim(out.err);
  constexpr size_t TAIL = 600;
  if (err.size() > TAIL) err = err.substr(err.size() - TAIL);
  std::string tail;
  for (auto line : text::split(err, '\n')) {
    line = text::trim(line);
    if (line.empty()) continue;
    if (!tail.empty()) tail += "; ";
    tail += line;
  }
  if (!tail.empty()) msg += ": " + utf8::lossy(tail);
  return msg;
}

qv::Result<Output> run_checked(const std::vector<std::string>& argv, const Options& opts) {
  Output out = QV_TRY(run(argv, opts));
  if (!out.success()) return qv::fail(failure_message(argv, out));
  return out;
}

}  // namespace proc
