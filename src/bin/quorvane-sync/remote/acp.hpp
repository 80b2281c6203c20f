#pragma once
// The Agent Client Protocol adapter (OpenCode): an agent child spoken to in JSON-RPC 2.0 over its
// standard streams. It opens or continues a chat in a handshake, turns the agent's updates into
// session events, holds the agent's permission requests until the web application decides, and
// runs the user's messages as turns, one at a time, in the order they were sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bin/quorvane-sync/remote/agent_proc.hpp"
#include "bin/quorvane-sync/remote/child.hpp"
#include "bin/quorvane-sync/remote/turn_queue.hpp"
#include "util/proc.hpp"
#include "rpc/jsonrpc.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace remote::acp {

namespace fs = std::filesystem;

// The display name of a tool call: its non-empty text `title`, else a copy of its `kind` (any
// type), else "tool".
qv::Json tool_name(const qv::Json& tool_call);

// The protocol's server list for "session/new" and "session/load" from a session's MCP
// configuration: one entry per member of `mcpServers` in name order, a child-process server for
// a text `command`, else an HTTP one ("sse" or "http") for a text `url`; other members skipped.
std::vector<qv::Json> mcp_servers(const qv::Json& config);

// A permission request of the agent waiting for the web application's decision.
struct Perm {
  std::vector<qv::Json> options;
  qv::Json rpc_id;
};

// Time limits, shortened by tests.
struct Timing {
  std::chrono::milliseconds call_limit{120000};  // the handshake's requests
  proc::StopSchedule stop = proc::default_stop_schedule();
  int exit_looks = 50;  // waiting for the child's exit once its output ended
  std::chrono::milliseconds exit_every{100};
  // How long the reader still waits for the output's end once the child has exited (a
  // grandchild may keep the output open for ever).
  std::chrono::milliseconds after_exit{5000};
};

class AcpProc : public remote::AgentProc {
 public:
  // Starts `program acp` in `cwd`, runs the handshake (initialize, then session/load of
  // `agent_session` or session/new, each with `servers`) and starts the reader thread.
  static qv::Result<std::shared_ptr<AcpProc>> spawn(const fs::path& program, const fs::path& cwd,
                                                    const std::optional<std::string>& agent_session,
                                                    const std::vector<qv::Json>& servers,
                                                    EventSink sink, Timing timing = {});

  qv::Result<void> send_user(const std::string& text) override;
  qv::Result<void> decide(const std::string& request_id, bool allow,
                          const std::optional<std::string>& message,
                          const std::optional<qv::Json>& answers) override;
  qv::Result<void> interrupt() override;
  void stop() override;
  // True once stop() closed the agent's input or the agent's output has ended.
  bool stopping() const;

  // The agent's chat id, or "the chat is not open yet".
  qv::Result<std::string> sid() const;
  // Writes one message to the agent; "the agent's input is closed" after stop().
  qv::Result<void> write(const qv::Json& message) { return rpc_.send(message); }
  // Sends a request and waits for its reply, within the call limit when `limited`.
  qv::Result<qv::Json> call(const std::string& method, qv::Json params, bool limited);

  AcpProc(std::shared_ptr<proc::Process> child, int stdin_fd, EventSink sink, Timing timing);

 private:
  struct Chat {
    std::string buffer;
    std::string last_text;
    std::set<std::string> shown_tools;
    std::set<std::string> done_tools;
  };

  static void read(std::shared_ptr<AcpProc> self, int stdout_fd);
  void handle(const qv::Json& message);
  void on_update(const qv::Json& update);
  void on_request(const qv::Json& message);
  void flush_text();
  void show_tool(const qv::Json& tool_call);
  void finish_tool(const qv::Json& update, bool failed);
  qv::Result<void> prompt(const std::string& text);
  static void turn(std::shared_ptr<AcpProc> self, std::string chat_id, std::string text);
  // Starts queued texts, oldest first, until one starts or none is left.
  void start_next();
  // Reports a queued text that could not start as its own failed turn.
  void unstarted(const qv::Error& error) const;
  void emit(const std::string& kind, qv::Json payload) const { sink_(kind, std::move(payload)); }

  std::weak_ptr<AcpProc> me_;
  std::shared_ptr<proc::Process> child_;
  EventSink sink_;
  Timing timing_;
  jsonrpc::Endpoint rpc_;
  mutable std::mutex chat_id_mu_;
  std::optional<std::string> chat_id_;
  std::mutex perms_mu_;
  std::map<std::string, Perm> perms_;
  turn_queue::TurnQueue turns_;
  std::mutex chat_mu_;
  Chat chat_;
  std::atomic<bool> loading_{false};
  std::atomic<bool> ended_{false};  // the agent's output has ended
  // How the start went; the reader's end waits until it is known. After a failed start the host
  // reports the session's end itself (and may reuse its files for a retry), so the reader adds
  // no "session.ended" of its own.
  enum class Start { Running, Open, Failed };
  std::mutex start_mu_;
  std::condition_variable start_cv_;
  Start start_ = Start::Running;
  void set_start(Start s);
};

}  // namespace remote::acp
