#pragma once
// Child processes: started with posix_spawnp from an argument vector (never through a shell),
// each in a process group of its own, standard streams piped, stdout and stderr drained
// together, optional time limits, bounded captured output. A child that runs out of time or
// prints too much is ended with its whole process group, so grandchildren it started (a hook, a
// helper, a background job of a shell) do not outlive it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace proc {

struct Options {
  // Text written to the child's standard input; absent means the null device.
  std::optional<std::string> input;
  // Working directory of the child; absent means the caller's.
  std::optional<std::filesystem::path> cwd;
  // "NAME=value" entries set (or replaced) in the child's environment on top of the caller's.
  std::vector<std::string> env;
  // The child's process group is killed (SIGKILL) when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  // The same when neither output stream delivers anything for this long (long walks whose total
  // time has no useful bound, but which never go quiet for long unless something hangs).
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Send the child's standard error to the null device instead of capturing it.
  bool discard_stderr = false;
  // Standard output beyond this many bytes ends the child (its process group is killed) and
  // the run counts as failed. Standard error keeps only its last STDERR_TAIL bytes.
  size_t max_output = DEFAULT_MAX_OUTPUT;

  static constexpr size_t DEFAULT_MAX_OUTPUT = size_t{256} << 20;
};

// The most of a child's standard error that is kept: its end, where the reason usually stands.
inline constexpr size_t STDERR_TAIL = size_t{1} << 20;

struct Output {
  int exit_code = -1;     // the exit status, -1 when the child ended by a signal
  int term_signal = 0;    // the signal that ended the child, 0 when it exited
  bool timed_out = false; // a time limit passed and the child was killed
  bool overflowed = false; // standard output passed max_output and the child was killed
  std::string out;
  std::string err;         // the last STDERR_TAIL bytes at most

  bool success() const { return exit_code == 0 && term_signal == 0 && !timed_out && !overflowed; }
};

// A running child whose standard output the caller reads piece by piece, for outputs too large
// to hold whole. Standard error is drained alongside (its tail kept); the limits of the options
// apply to the whole run, max_output excepted (the caller decides how much it keeps). A child
// that is dropped unfinished is killed with its process group and reaped.
class Child {
 public:
  static qv::Result<Child> start(const std::vector<std::string>& argv, const Options& opts = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Appends the next piece of standard output to `sink`, waiting for it; false once the output
  // has ended (or a time limit passed). Never blocks past the time limits.
  bool read_some(std::string& sink);
  // Kills the child's process group now; finish() then reports a failure.
  void kill_group();
  // Waits for the child to end (within the time limits) and reports how; Output::out is empty.
  // Standard output not read yet is discarded.
  Output finish();
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  Child() = default;
  struct State;
  std::vector<std::string> argv_;
  State* st_ = nullptr;
};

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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The descriptors a child gets as its standard streams.
struct StdFds {
  int in = -1, out = -1, err = -1;
};

// Starts a child with the given streams in a process group of its own, with no blocked signals
// and default dispositions (SIGPIPE included). `set_env` holds "NAME=value" entries set on top
// of this process's environment, `unset_env` names removed from it. Fails with "start PROGRAM"
// and the system's reason.
qv::Result<pid_t> spawn_with(const std::vector<std::string>& argv, const StdFds& fds,
                             const std::optional<std::filesystem::path>& cwd, const std::vector<std::string>& set_env,
                             const std::vector<std::string>& unset_env);

// A long-running child (an agent) shared by the threads that read it, write it and stop it.
// Whoever reaps it first records its wait status here, so the others see it; signals go to its
// whole process group and never once it has been reaped (its pid may belong to another process
// by then).
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  enum class Poll { Running, Exited, Failed };
  // Looks without blocking whether the child has ended, recording its status.
  Poll poll();
  // The wait status once the child has been reaped.
  std::optional<int> status() const;
  // The exit code (0-255) when it exited normally; none when a signal ended it or it runs.
  std::optional<int> exit_code() const;
  // Sends the signal to the child's process group unless it was reaped.
  void signal(int sig);

 private:
  mutable std::mutex mu_;
  const pid_t pid_;
  std::optional<int> status_;
};

// A started child with its three standard streams piped to this side.
struct Piped {
  std::shared_ptr<Process> process;
  Fd in, out, err;
};

struct PipedOptions {
  std::optional<std::filesystem::path> cwd;
  std::vector<std::string> set_env;    // "NAME=value"
  std::vector<std::string> unset_env;  // names
};

// Starts the program (a path; never looked up on PATH) with pipes for its standard streams.
// Every descriptor of this side is close-on-exec, so no other child inherits them.
qv::Result<Piped> spawn_piped(const std::vector<std::string>& argv, const PipedOptions& opts = {});

// How a stop escalates: the child is looked at every `tick`; it gets SIGTERM at `term_at`
// ticks and SIGKILL at `kill_at` ticks unless it has exited.
struct StopSchedule {
  std::chrono::milliseconds tick{500};
  int term_at = 10;
  int kill_at = 20;
};

// The schedule every agent adapter uses, changeable for tests.
StopSchedule default_stop_schedule();
void set_default_stop_schedule(const StopSchedule& schedule);

// Ends a child whose input the caller has closed: a detached thread follows the schedule and,
// after SIGKILL, reaps the child so that it never stays behind as a zombie.
void stop_later(std::shared_ptr<Process> process, const StopSchedule& schedule = default_stop_schedule());

// Waits at most `limit` for the child's exit, looking every `step`; its exit code when it
// exited normally in time.
std::optional<int> wait_exit(Process& process, std::chrono::milliseconds limit, std::chrono::milliseconds step);

// Runs the program until it ends. Fails only when it could not be started (the message names
// the program and the system's reason); an unsuccessful exit is reported in the Output.
qv::Result<Output> run(const std::vector<std::string>& argv, const Options& opts = {});

// Like run, and an unsuccessful exit becomes an error: see failure_message.
qv::Result<Output> run_checked(const std::vector<std::string>& argv, const Options& opts = {});

// Writes all of `data` to `fd` (a blocking descriptor), repeating interrupted and partial writes;
// a write that accepts nothing fails. A reader that has gone gives the error EPIPE instead of
// raising SIGPIPE in this process.
qv::Result<void> write_all(int fd, std::string_view data);

// The argument vector joined by blanks, cut when it is very long, for messages.
std::string display_command(const std::vector<std::string>& argv);

// "COMMAND exited with status N: <stderr tail>" (or "was killed by signal N", "timed out and was
// killed"); the command is the argument vector joined by blanks, cut when it is very long.
std::string failure_message(const std::vector<std::string>& argv, const Output& out);

}  // namespace proc
