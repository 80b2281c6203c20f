#pragma once
// Agent children of the Agent Client Protocol and Codex adapters: started with their standard
// input and output as pipes and their standard error on the null device, in a process group of
// their own (see proc::Process), and helpers for the threads that read them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/proc.hpp"
#include "util/result.hpp"

namespace remote::child {

// A started child with our ends of its input and output (close-on-exec).
struct Started {
  std::shared_ptr<proc::Process> process;
  proc::Fd in, out;
};

// Starts `argv` in `cwd` with this process's environment. A start failure is "start {program}"
// with the system's reason beneath.
qv::Result<Started> spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

// For a reader of the child's output: true until the child's exit has been known for `grace`
// (a grandchild that inherited the output can keep it open long after the child is gone).
std::function<bool()> alive_or_within(std::shared_ptr<proc::Process> process,
                                      std::chrono::milliseconds grace);

// Names the calling thread (cut to the 15 characters Linux keeps).
void name_thread(const char* name);

}  // namespace remote::child
