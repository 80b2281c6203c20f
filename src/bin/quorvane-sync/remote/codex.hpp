#pragma once
// The Codex adapter: no agent process lives for the whole chat; every user message is one turn,
// one run of `codex exec --json` with the message on its standard input, resuming the Codex
// thread once Codex has named it. The turn's thread turns the JSON lines of its output into
// session events and starts the next waiting message when the output ends.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bin/quorvane-sync/remote/agent_proc.hpp"
#include "bin/quorvane-sync/remote/child.hpp"
#include "bin/quorvane-sync/remote/turn_queue.hpp"
#include "util/proc.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace remote::codex {

namespace fs = std::filesystem;

// The sandbox setting of every turn: these sessions run without approval prompts, so Codex must
// stay inside the session's workspace.
inline constexpr const char* SANDBOX_ARG = "sandbox_mode=\"workspace-write\"";

// The error of every permission decision.
inline constexpr const char* NO_PROMPTS =
    "Codex runs here without approval prompts: it works inside its workspace-write sandbox";

// A copy of the item's member `key`, null when the item is no object or lacks it.
qv::Json item_value(const qv::Json& item, const char* key);

// The tool name and input of a Codex item ("Bash", "Edit", "mcp__S__T", "WebSearch"); none for
// items that are no tool.
std::optional<std::pair<std::string, qv::Json>> tool_of(const qv::Json& item);

// The error flag and content text of a completed tool item.
std::pair<bool, std::string> result_of(const qv::Json& item);

// The arguments of one turn's child after the program path.
std::vector<std::string> turn_args(const std::optional<std::string>& thread_id);

// Per-turn state of the output translation.
struct TurnState {
  std::set<std::string> started;
  std::optional<std::string> last_error;
  std::string last_text;
  std::optional<qv::Json> outcome;
};

// Time limits, shortened by tests.
struct Timing {
  int exit_looks = 50;
  std::chrono::milliseconds exit_every{100};
  // How long a turn still reads once its child has exited (a grandchild may hold the output).
  std::chrono::milliseconds after_exit{5000};
};

class CodexProc : public remote::AgentProc {
 public:
  // Builds the record of a chat; no process starts until the first message.
  static std::shared_ptr<CodexProc> create(fs::path program, fs::path cwd, EventSink sink,
                                           std::optional<std::string> thread_id,
                                           Timing timing = {});

  qv::Result<void> send_user(const std::string& text) override;
  qv::Result<void> decide(const std::string& request_id, bool allow,
                          const std::optional<std::string>& message,
                          const std::optional<qv::Json>& answers) override;
  qv::Result<void> interrupt() override;
  void stop() override;
  // True once stop() has ended the chat.
  bool stopping() const { return ended_; }

  // Acts on one parsed line of a turn's output (exposed for the translation's tests).
  void translate(const qv::Json& event, TurnState& turn);
  // The "turn.ended" payload at the end of a turn's output.
  qv::Json end_payload(const TurnState& turn) const;

  CodexProc(fs::path program, fs::path cwd, EventSink sink, std::optional<std::string> thread_id,
            Timing timing);

 private:
  qv::Result<void> run_turn(const std::string& text);
  static void read_turn(std::shared_ptr<CodexProc> self, int stdout_fd);
  bool call_of(const qv::Json& item, TurnState& turn);
  // Starts queued texts, oldest first, until one starts or none is left.
  void start_next();
  // Reports a queued text that could not start as its own failed turn.
  void unstarted(const qv::Error& error) const;
  void emit(const std::string& kind, qv::Json payload) const { sink_(kind, std::move(payload)); }

  const fs::path program_;
  const fs::path cwd_;
  std::weak_ptr<CodexProc> self_ref_;
  EventSink sink_;
  Timing timing_;
  std::mutex thread_id_mu_;
  std::optional<std::string> thread_id_;
  std::mutex child_mu_;
  std::shared_ptr<proc::Process> child_;
  turn_queue::TurnQueue turns_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace remote::codex
