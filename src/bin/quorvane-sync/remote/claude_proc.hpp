#pragma once
// The running Claude Code child of one remote session: its stream-json conversation over the
// three standard streams, the permission requests that wait for the web application, and the
// end of the session with its exit code and the tail of its error output.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bin/quorvane-sync/remote/claude.hpp"
#include "bin/quorvane-sync/remote/host.hpp"
#include "util/proc.hpp"

namespace remote::claude {

// How long the end of a session waits for the child's exit once its output has closed.
struct EndWait {
  std::chrono::milliseconds limit{15000};
  std::chrono::milliseconds step{100};
};
EndWait default_end_wait();
void set_default_end_wait(const EndWait& wait);

// The argument vector of a session's child (program first).
std::vector<std::string> child_args(const std::filesystem::path& program, const std::string& session_id, bool resume,
                                    const host::Extras& extras);

// The environment changes of a session's child: variables set ("NAME=value") and removed.
struct ChildEnv {
  std::vector<std::string> set;
  std::vector<std::string> unset;
};
ChildEnv child_env(const host::Extras& extras);

class ClaudeProc : public host::AgentProc {
 public:
  // Starts the child in the session's folder and its two reader threads; "start PROGRAM" with
  // the system's reason when it cannot be started.
  static qv::Result<std::shared_ptr<ClaudeProc>> spawn(const std::filesystem::path& program,
                                                       const std::string& session_id, const std::filesystem::path& cwd,
                                                       bool resume, const host::Extras& extras, host::EventSink sink);

  qv::Result<void> send_user(const std::string& text) override;
  qv::Result<void> decide(const std::string& request_id, bool allow, const std::optional<std::string>& message,
                          const std::optional<qv::Json>& answers) override;
  qv::Result<void> interrupt() override;
  void stop() override;
  bool stopping() const override { return stopped_ || ended_; }

  // Writes the value as one compact line to the child's input.
  qv::Result<void> write_line(const qv::Json& value);

  pid_t pid() const { return child_->pid(); }

  ClaudeProc(std::shared_ptr<proc::Process> child, proc::Fd in, host::EventSink sink);

 private:
  struct Tail;
  static void read_stdout(std::shared_ptr<ClaudeProc> self, proc::Fd out, std::shared_ptr<Tail> tail);

  host::EventSink sink_;
  std::shared_ptr<proc::Process> child_;
  std::mutex stdin_mu_;
  proc::Fd stdin_;
  std::mutex pending_mu_;
  std::map<std::string, Pending> pending_;
  // Set once the child's output has ended: writes then fail at once instead of filling a pipe
  // that nobody reads.
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace remote::claude
