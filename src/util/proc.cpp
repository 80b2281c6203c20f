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
#include <optional>
#include <thread>

#include "util/guarded.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace proc {

namespace {

using Clock = std::chrono::steady_clock;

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

// The caller's environment with the given "NAME=value" entries set or replaced and the named
// variables removed.
std::vector<std::string> child_env(const std::vector<std::string>& extra, const std::vector<std::string>& removed) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& r : removed) replaced = replaced || name == r;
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
  // A write that the reader's exit cuts short returns the bytes it took and still raises the
  // signal, so it is looked for after every write, not only after EPIPE.
  sigset_t after;
  sigpending(&after);
  if (!was_pending && sigismember(&after, SIGPIPE) == 1) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// Appends what can be read now, at most about 1 MiB so that a fast writer cannot make one call
// gather without bound; false at end of stream or on a read error.
bool drain(int fd, std::string& sink) {
  char buf[65536];
  for (size_t got = 0; got < (size_t{1} << 20);) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

}  // namespace

qv::Result<pid_t> spawn_with(const std::vector<std::string>& argv, const StdFds& fds,
                             const std::optional<std::filesystem::path>& cwd, const std::vector<std::string>& set_env,
                             const std::vector<std::string>& unset_env) {
  if (argv.empty() || argv[0].empty()) return qv::fail("start: empty command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds.in, 0);
  posix_spawn_file_actions_adddup2(&fa, fds.out, 1);
  posix_spawn_file_actions_adddup2(&fa, fds.err, 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());

  // The child starts with no blocked signals and default dispositions, whatever this process
  // (a daemon with its own signal handling) has set up, and leads a process group of its own so
  // that a time-out or a stop can end everything it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = child_env(set_env, unset_env);
  auto argv_c = c_vector(args);
  auto env_c = c_vector(envs);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return qv::Error(errno_text(rc)).context("start " + utf8::lossy(argv[0]));
  return pid;
}

namespace {

}  // namespace

struct Child::State {
  pid_t pid = -1;
  Fd in_w, out_r, err_r;
  std::string input;  // what the child has not been given yet
  size_t input_off = 0;
  std::string err;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> idle;
  Clock::time_point last_output = Clock::now();
  bool timed_out = false;
  bool killed = false;  // the group was ended by this side
  bool reaped = false;
  int status = 0;

  void kill_group() {
    if (pid > 0 && !reaped) {
      // The child leads its own group; the group id is its pid.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }

  // The earlier of the two limits, when one is set.
  std::optional<Clock::time_point> limit() const {
    std::optional<Clock::time_point> t = deadline;
    if (idle) {
      auto i = last_output + *idle;
      if (!t || i < *t) t = i;
    }
    return t;
  }

  void keep_err_tail() {
    if (err.size() > 2 * STDERR_TAIL) err.erase(0, err.size() - STDERR_TAIL);
  }

  // Waits for the child's streams; appends stdout to `sink`. False when stdout has ended.
  bool pump(std::string* sink) {
    // The idle limit counts only time spent waiting here: a child held up because its reader
    // was busy elsewhere (its pipe full) is not silent.
    last_output = Clock::now();
    while (out_r || err_r) {
      pollfd fds[3];
      int n = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      if (out_r) { fds[n] = {out_r.get(), POLLIN, 0}; out_i = n++; }
      if (err_r) { fds[n] = {err_r.get(), POLLIN, 0}; err_i = n++; }
      if (in_w) { fds[n] = {in_w.get(), POLLOUT, 0}; in_i = n++; }

      int wait_ms = -1;
      if (auto t = limit()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now());
        if (left.count() <= 0) {
          kill_group();
          timed_out = true;
          out_r.reset();
          err_r.reset();
          in_w.reset();
          return false;
        }
        wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
      }
      int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (pr < 0) {
        if (errno == EINTR) continue;
        kill_group();
        out_r.reset();
        err_r.reset();
        in_w.reset();
        return false;
      }
      if (pr == 0) continue;
      bool got_out = false;
      if (out_i >= 0 && fds[out_i].revents) {
        std::string scratch;
        std::string& dst = sink ? *sink : scratch;
        size_t before = dst.size();
        bool open = drain(out_r.get(), dst);
        if (dst.size() > before) {
          last_output = Clock::now();
          got_out = true;
        }
        if (!open) out_r.reset();
      }
      if (err_i >= 0 && fds[err_i].revents) {
        size_t before = err.size();
        if (!drain(err_r.get(), err)) err_r.reset();
        if (err.size() > before) last_output = Clock::now();
        keep_err_tail();
      }
      if (in_i >= 0 && fds[in_i].revents) {
        if (fds[in_i].revents & (POLLERR | POLLHUP)) {
          in_w.reset();
        } else {
          ssize_t w = write_no_sigpipe(in_w.get(), input.data() + input_off, input.size() - input_off);
          if (w > 0) input_off += static_cast<size_t>(w);
          else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
          if (input_off == input.size()) in_w.reset();
        }
      }
      if (got_out && sink) return true;
      if (!out_r && sink) return false;
    }
    return false;
  }

  // Reaps the child; a child that closed its output and keeps running is still bound by the
  // time limits.
  qv::Result<void> reap(const std::string& name) {
    in_w.reset();
    out_r.reset();
    err_r.reset();
    while (!reaped) {
      auto t = limit();
      pid_t w = ::waitpid(pid, &status, t ? WNOHANG : 0);
      if (w == pid) {
        reaped = true;
        break;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return qv::fail("wait for " + name + ": " + errno_text(errno));
      if (Clock::now() >= *t) {
        kill_group();
        timed_out = true;
      } else {
        ::usleep(2000);
      }
    }
    return {};
  }
};

qv::Result<Child> Child::start(const std::vector<std::string>& argv, const Options& opts) {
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

  auto started = spawn_with(argv, {in_r.get(), out_w.get(), err_w.get()}, opts.cwd, opts.env, {});
  if (!started.ok()) return qv::fail(started.error().to_string());
  pid_t pid = *started;

  Child c;
  c.argv_ = argv;
  c.st_ = new State;
  State& st = *c.st_;
  st.pid = pid;
  if (opts.input) {
    st.input = *opts.input;
    set_nonblocking(in_w.get());
    if (!st.input.empty()) st.in_w = std::move(in_w);
  }
  st.out_r = std::move(out_r);
  st.err_r = std::move(err_r);
  set_nonblocking(st.out_r.get());
  if (st.err_r) set_nonblocking(st.err_r.get());
  if (opts.timeout) st.deadline = Clock::now() + *opts.timeout;
  st.idle = opts.idle_timeout;
  return c;
}

Child::Child(Child&& o) noexcept : argv_(std::move(o.argv_)), st_(o.st_) { o.st_ = nullptr; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    argv_ = std::move(o.argv_);
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

Child::~Child() {
  if (!st_) return;
  if (!st_->reaped) {
    st_->kill_group();
    (void)st_->reap(argv_.empty() ? std::string() : argv_[0]);
  }
  delete st_;
  st_ = nullptr;
}

bool Child::read_some(std::string& sink) { return st_ && st_->pump(&sink); }

void Child::kill_group() {
  if (st_) st_->kill_group();
}

Output Child::finish() {
  Output result;
  if (!st_) return result;
  // Standard error may still be coming after the last of standard output.
  st_->pump(nullptr);
  auto r = st_->reap(argv_.empty() ? std::string() : argv_[0]);
  result.timed_out = st_->timed_out;
  if (st_->err.size() > STDERR_TAIL) st_->err.erase(0, st_->err.size() - STDERR_TAIL);
  result.err = std::move(st_->err);
  if (!r.ok()) {
    if (!result.err.empty()) result.err += '\n';
    result.err += r.error().message();
    return result;
  }
  if (WIFEXITED(st_->status)) {
    result.exit_code = WEXITSTATUS(st_->status);
  } else if (WIFSIGNALED(st_->status)) {
    result.term_signal = WTERMSIG(st_->status);
  }
  return result;
}

qv::Result<Output> run(const std::vector<std::string>& argv, const Options& opts) {
  Child child = QV_TRY(Child::start(argv, opts));
  std::string out;
  bool overflowed = false;
  while (child.read_some(out)) {
    if (out.size() > opts.max_output) {
      out.resize(opts.max_output);
      overflowed = true;
      child.kill_group();
      break;
    }
  }
  Output result = child.finish();
  result.out = std::move(out);
  result.overflowed = overflowed;
  return result;
}

qv::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write_no_sigpipe(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return qv::fail(errno_text(errno));
    if (n == 0) return qv::fail("the write accepted nothing");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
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

std::string failure_message(const std::vector<std::string>& argv, const Output& out) {
  std::string msg = display_command(argv);
  if (out.timed_out) msg += " timed out and was killed";
  else if (out.overflowed) msg += " printed more output than is kept and was stopped";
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

namespace proc {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Process::Poll Process::poll() {
  std::lock_guard lock(mu_);
  if (status_) return Poll::Exited;
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w == pid_) {
    status_ = status;
    return Poll::Exited;
  }
  return w == 0 ? Poll::Running : Poll::Failed;
}

std::optional<int> Process::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::optional<int> Process::exit_code() const {
  std::lock_guard lock(mu_);
  if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
  return std::nullopt;
}

void Process::signal(int sig) {
  std::lock_guard lock(mu_);
  // kill(0) and kill(-1) would reach this process's group or every process of the user.
  if (status_ || pid_ <= 1) return;
  if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
}

qv::Result<Piped> spawn_piped(const std::vector<std::string>& argv, const PipedOptions& opts) {
  if (argv.empty() || argv[0].empty()) return qv::fail("start: empty command");
  std::vector<std::string> args = argv;
  // A bare name would be looked up on PATH, and a relative path in the child's new folder.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(argv[0], ec);
  if (!ec) args[0] = program.string();
  auto in = QV_TRY(make_pipe());
  auto out = QV_TRY(make_pipe());
  auto err = QV_TRY(make_pipe());
  pid_t pid = QV_TRY(spawn_with(args, {in.first.get(), out.second.get(), err.second.get()}, opts.cwd, opts.set_env,
                                opts.unset_env));
  Piped p;
  p.process = std::make_shared<Process>(pid);
  p.in = std::move(in.second);
  p.out = std::move(out.first);
  p.err = std::move(err.first);
  return p;
}

namespace {
// Agent reader and stopper threads may still run while the process ends: never destroyed.
qv::Guarded<StopSchedule>& schedule_cell() {
  static auto* cell = new qv::Guarded<StopSchedule>;
  return *cell;
}
}  // namespace

StopSchedule default_stop_schedule() {
  return *schedule_cell().lock();
}

void set_default_stop_schedule(const StopSchedule& schedule) {
  *schedule_cell().lock() = schedule;
}

void stop_later(std::shared_ptr<Process> process, const StopSchedule& schedule) {
  std::thread([process = std::move(process), schedule] {
    for (int count = 0;; ++count) {
      if (process->poll() != Process::Poll::Running) return;
      if (count == schedule.term_at) process->signal(SIGTERM);
      if (count >= schedule.kill_at) break;
      std::this_thread::sleep_for(schedule.tick);
    }
    process->signal(SIGKILL);
    // SIGKILL cannot be ignored: the child goes at once and is reaped here.
    while (process->poll() == Process::Poll::Running) std::this_thread::sleep_for(schedule.tick);
  }).detach();
}

std::optional<int> wait_exit(Process& process, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  auto deadline = Clock::now() + limit;
  while (true) {
    if (process.poll() == Process::Poll::Exited) return process.exit_code();
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace proc
