#pragma once
// The remote-session host: the one object of a daemon process that runs remote sessions. It
// holds the event uplink, the machine and run identities, the paths of the remote-session
// files, the five hooks through which it reaches the switch, the registered folders, the Claude
// Code program and the daemon's sync, and its tables (sessions, seen command ids, remembered
// sessions, asks, activity). Every table has its own lock, taken for one step only: no lock is
// held while an event is emitted, a hook is called, a file is read or written or an agent is
// started (except the session list while `stop_all` asks each agent to stop).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bin/quorvane-sync/remote/activity.hpp"
#include "bin/quorvane-sync/remote/agent_proc.hpp"
#include "bin/quorvane-sync/remote/asks.hpp"
#include "bin/quorvane-sync/remote/uplink.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace remote::host {

namespace fs = std::filesystem;

// One command of the service's stream.
struct Command {
  std::string id;
  std::string type;
  std::optional<std::string> session_id;
  qv::Json payload;  // null when absent
  std::optional<int64_t> expires_in_ms;
};

// Reads a command's JSON text: "id" and "type" texts required, "session_id" text or null,
// "payload" any, "expires_in_ms" a signed 64-bit integer or null; other keys ignored. A key given
// twice (at any depth), a wrong type or text after the object fail with the reason.
qv::Result<Command> parse_command(std::string_view text);

// What a session needs beyond its id to be launched or continued again.
struct Extras {
  std::vector<fs::path> add_dirs;          // further repository folders
  std::optional<std::string> scope_root;
  std::optional<fs::path> mcp_config;      // in memory only, never written to the file
  std::optional<std::string> agent;        // "codex" or "opencode"; absent for Claude Code
  std::optional<std::string> agent_session;
  std::optional<fs::path> cwd;
  bool operator==(const Extras&) const = default;
};

// The file form of the remembered sessions ({id: {"add_dirs", "scope_root", "agent"?,
// "agent_session"?, "cwd"?}}); fails on a path that is not valid UTF-8.
qv::Result<qv::Json> remembered_to_json(const std::map<std::string, Extras>& remembered);
// Reads the file's text; none when it is not an object of entries of the right form (a key
// given twice, a value of another type), so the Host starts with no remembered sessions.
std::optional<std::map<std::string, Extras>> remembered_from_text(std::string_view text);

// A running agent (the adapters' interface), shared between threads.
using AgentProc = remote::AgentProc;

using Instant = std::chrono::steady_clock::time_point;

// One session of this daemon process; shared by the session list, its agent's threads and the
// command in progress. Each mutable field has its own lock.
class Session {
 public:
  Session(std::string id, fs::path cwd, Extras extras, std::string origin, std::string state = "starting")
      : id(std::move(id)), cwd(std::move(cwd)), extras(std::move(extras)), origin(std::move(origin)),
        state_(std::move(state)) {}

  const std::string id;
  const fs::path cwd;
  const Extras extras;
  const std::string origin;  // "remote", "local" or "resume"

  std::string state() const;
  void set_state(std::string state);

  // The running agent, or "session {} has no running agent".
  qv::Result<std::shared_ptr<AgentProc>> proc() const;
  void set_proc(std::shared_ptr<AgentProc> proc);
  // Takes the agent handle out (the session has no running agent afterwards).
  std::shared_ptr<AgentProc> take_proc();

  // Marks the agent busy: clears `idle_since`.
  void busy();
  std::optional<Instant> idle_since() const;
  void set_idle_since(std::optional<Instant> at);
  // Sets `idle_since` to `now` unless it is set already.
  void mark_idle_if_unset(Instant now);

  std::atomic<bool> idled_out{false};

 private:
  mutable std::mutex state_mu_;
  std::string state_;
  mutable std::mutex proc_mu_;
  std::shared_ptr<AgentProc> proc_;
  mutable std::mutex idle_mu_;
  std::optional<Instant> idle_since_;
};

// Whether an id is a local Claude Code chat that this machine follows.
enum class LocalChat { Followed, Unknown, NotFollowed };

// The per-session, thread-safe callable through which an agent adapter reports (event kind,
// JSON payload). Copies share one state.
using EventSink = remote::EventSink;

// Options of a session start.
struct StartOptions {
  std::vector<std::string> repos;
  std::optional<std::string> session_id;
  std::optional<std::string> scope_root;
  std::optional<std::string> agent;
};

// The Host's ways out to the rest of the program.
struct Hooks {
  std::function<bool()> enabled;
  std::function<std::vector<fs::path>()> registered_repos;
  std::function<std::optional<fs::path>()> find_claude;
  std::function<void(const std::vector<fs::path>&)> sync_repos;
  std::function<qv::Result<void>()> turn_off;
};
// The hooks of the product: the switch file, the registry, the Claude Code search, the daemon's
// sync hook, and storing the switch off.
Hooks default_hooks();

// Everything a Host is built from; `default_setup` gives the product's values.
struct Setup {
  std::string base;           // the service base URL, fixed for the Host's life
  std::string machine_id;
  std::string host_instance;  // a new v4 UUID per Host
  fs::path agent_home;
  fs::path mcp_dir;
  std::optional<fs::path> log_path;
  fs::path remembered_path;
  std::chrono::milliseconds idle_limit{600000};
  Hooks hooks;
  uplink::Tuning tuning = uplink::default_tuning();
  bool start_uplink = true;  // false: the uplink has no thread (tests drive it with run_once)
};
Setup default_setup();

// The recently seen command ids: a set and the same ids in arrival order, at most 2000.
inline constexpr size_t MAX_SEEN_COMMANDS = 2000;

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Builds a Host from `setup` with its uplink (and the uplink's thread when asked), without
  // the stream and transcript threads.
  static std::shared_ptr<Host> create(Setup setup);
  // The product's Host: default setup, then the threads "remote-stream" and
  // "remote-transcripts", and the start message. Only `remote::start_if_enabled` calls it.
  static std::shared_ptr<Host> new_host();

  const std::string base;
  const std::shared_ptr<uplink::Uplink> uplink;
  const std::string machine_id;
  const std::string host_instance;
  const fs::path agent_home;
  const fs::path mcp_dir;
  const std::optional<fs::path> log_path;
  const fs::path remembered_path;
  const std::chrono::milliseconds idle_limit;
  const Hooks hooks;
  asks::Asks asks;
  activity::Activity activity;
  std::atomic<bool> connected{false};
  std::atomic<uint64_t> event_counter{0};

  // The envelope of one event: {"at", "key": "c:{instance}:{n}", "payload", "seq": 0,
  // "session_id", "type"}; `n` is the next event number.
  qv::Json envelope(const std::optional<std::string>& session_id, std::string_view type, qv::Json payload);
  // Wraps the payload and hands it to the uplink without waiting.
  void emit(const std::optional<std::string>& session_id, std::string_view type, qv::Json payload);

  // --- session registry
  // The listed session with exactly this id, or "no session {} on this machine".
  qv::Result<std::shared_ptr<Session>> find(const std::string& id) const;
  // One object per listed session: {"add_dirs", "cwd", "id", "origin", "scoped", "state"}.
  qv::Json snapshot() const;
  // Asks the session's running agent to stop; the error of `find` for an unknown id.
  qv::Result<void> stop_session(const std::string& id);
  // Asks every running agent to stop, in list order.
  void stop_all();
  // The remembered extras of the id (further folders kept only while still registered), or the
  // default.
  Extras extras_for(const std::string& id) const;
  // Whether the folder canonicalises to one of the registered (canonical) paths.
  static bool registered_folder(const std::vector<fs::path>& registered, const fs::path& folder);
  // Stores the extras under the id (at most 500 remembered) and rewrites the file.
  void remember(const std::string& id, const Extras& extras);
  // Records the agent's own chat id in a remembered entry.
  void remember_agent_session(const std::string& id, const std::string& agent_session);
  LocalChat local_chat(const std::string& id);
  // Continues a remembered Codex or OpenCode chat with a new message.
  qv::Result<void> resume_other(const std::string& id, const std::string& text);
  // Runs `fn` on the session list under its lock, for one step (the launch step lists here).
  template <class Fn>
  auto with_sessions(Fn&& fn) {
    std::lock_guard lock(sessions_mu_);
    return fn(sessions_);
  }
  // A copy of the remembered map.
  std::map<std::string, Extras> remembered() const;

  // --- commands
  // True when the id was seen among the last MAX_SEEN_COMMANDS; otherwise records it.
  bool seen_command(const std::string& id);
  // A command that passed the duplicate check: image fetches on a thread of their own,
  // everything else applied and reported here.
  void handle(Command cmd);
  // Checks and carries out one command.
  qv::Result<qv::Json> apply(const Command& cmd);
  // Appends the remote log line and emits command.applied or command.failed.
  void report(const Command& cmd, const qv::Result<qv::Json>& outcome);
  // The payload's "message" text, if any.
  static std::optional<std::string> message_of(const qv::Json& payload);

  // --- sessions (start, launch, idle watch)
  // Validates and starts a session; its id, or the refusal.
  qv::Result<std::string> start_session(const std::string& cwd, const std::optional<std::string>& prompt,
                                        const StartOptions& options, const std::string& origin);
  // Starts the agent of a validated session and lists it; the session id.
  qv::Result<std::string> launch(const std::string& id, const fs::path& cwd, bool resume,
                                 const std::optional<std::string>& prompt, const std::string& origin,
                                 const Extras& extras);
  // Starts the session's idle watcher.
  void watch_idle(const std::shared_ptr<Session>& session);

  // --- local chats
  // Emits permission.cancelled for an ask of a local chat.
  void ask_closed(const std::string& session_id, const std::string& request_id, const std::string& reason);
  // Emits session.activity for a local chat.
  void emit_activity(const std::string& session_id, const std::string& state, const std::string& reason);

  // --- the transcript relay
  // Starts the thread "remote-transcripts" (once); it runs until `stop_relay` or the Host's end.
  void start_relay();
  // Asks the relay to stop and waits for its pass in progress to end.
  void stop_relay();
  // Stops the threads the Host started and waits for them: the relay, the command stream (its
  // connection is dropped) and the uplink (events still queued are not sent).
  void stop();

  explicit Host(Setup setup, std::shared_ptr<uplink::Uplink> uplink, std::map<std::string, Extras> remembered);
  ~Host();

  struct Handoff;

 private:
  // Commands that may start an agent run on a thread of their own, in arrival order, so that
  // the stream goes on applying stops, decisions and the switch while an agent starts.
  void hand_off(Command cmd);

  std::mutex handoff_mu_;
  std::shared_ptr<Handoff> handoff_;

  mutable std::mutex sessions_mu_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::mutex seen_mu_;
  std::unordered_set<std::string> seen_ids_;
  std::deque<std::string> seen_order_;
  mutable std::mutex remembered_mu_;
  std::map<std::string, Extras> remembered_;
  // Serialises writes of the remembered file, so that an older copy never lands after a newer.
  std::mutex remembered_write_mu_;
  uint64_t remembered_version_ = 0;   // under remembered_mu_
  uint64_t remembered_written_ = 0;   // under remembered_write_mu_

  // Last, so that it is stopped and joined before any table it reads goes away.
  std::mutex relay_mu_;
  std::jthread relay_;
  std::jthread stream_;  // under relay_mu_
};

// The session event sink of a launched session: keeps the session in step with its agent, syncs
// its folders at each end of turn, and forwards every event through `Host::emit`.
EventSink make_event_sink(const std::shared_ptr<Host>& host, std::shared_ptr<Session> session,
                          std::vector<fs::path> folders, std::optional<fs::path> mcp_file);

// Whether Claude Code's managed or user settings turn remote control off.
bool remote_control_disabled_by_policy(const Host& host);

// Whether a text parses as a UUID (32 hex digits, hyphenated, braced or "urn:uuid:"); its
// lower-case hyphenated form.
std::optional<std::string> parse_uuid(std::string_view text);

// The display text of a path: its bytes as UTF-8 with invalid sequences replaced.
std::string display(const fs::path& path);

}  // namespace remote::host
