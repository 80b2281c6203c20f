#pragma once
// Child processes: started with posix_spawnp from an argument vector (never through a shell),
// standard streams piped, stdout and stderr drained together, optional time limit.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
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
  // The child is killed (SIGKILL) when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  // Send the child's standard error to the null device instead of capturing it.
  bool discard_stderr = false;
};

struct Output {
  int exit_code = -1;     // the exit status, -1 when the child ended by a signal
  int term_signal = 0;    // the signal that ended the child, 0 when it exited
  bool timed_out = false; // the time limit passed and the child was killed
  std::string out;
  std::string err;

  bool success() const { return exit_code == 0 && term_signal == 0 && !timed_out; }
};

// Runs the program until it ends. Fails only when it could not be started (the message names
// the program and the system's reason); an unsuccessful exit is reported in the Output.
qv::Result<Output> run(const std::vector<std::string>& argv, const Options& opts = {});

// Like run, and an unsuccessful exit becomes an error: see failure_message.
qv::Result<Output> run_checked(const std::vector<std::string>& argv, const Options& opts = {});

// "COMMAND exited with status N: <stderr tail>" (or "was killed by signal N", "timed out and was
// killed"); the command is the argument vector joined by blanks, cut when it is very long.
std::string failure_message(const std::vector<std::string>& argv, const Output& out);

}  // namespace proc
