/*
 * Runs each user message as its own child process and turns the JSON lines it prints into session
 * events. A text goes from send_user through the turn queue to run_turn, which spawns the child,
 * writes the prompt and hands the output to a detached thread in read_turn. That thread passes
 * each parsed object to translate, reaps the child, reports the turn's end and asks start_next for
 * the next waiting text. The thread id learned in one turn is kept for the arguments of the next.
 * The two atomic flags and child_mu_ together make sure that a stop or interrupt reaches a child
 * that is still starting.
 */
#include "bin/quorvane-sync/remote/codex.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>

#include "bin/quorvane-sync/remote/claude.hpp"
#include "bin/quorvane-sync/remote/redact.hpp"
#include "rpc/jsonrpc.hpp"
#include "util/proc.hpp"
#include "util/utf8.hpp"

namespace remote::codex {

using qv::Json;

namespace {

// True for an empty string too. The loop variable is unsigned because std::isspace is undefined
// for negative values, which bytes of non-ASCII UTF-8 text can be as plain char.
bool blank(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

Json clipped(const Json& v) { return claude::clip(v, claude::CLIP_TEXT); }

// Items without an id all share the empty string as their key in TurnState::started.
std::string item_id(const Json& item) { return json::get_string(item, "id").value_or(""); }

// An exit code other than 0 that fits a signed 64-bit integer.
bool failing_exit_code(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= INT64_MAX && v.get<uint64_t>() != 0;
  return false;
}

}  // namespace

Json item_value(const Json& item, const char* key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  return it == item.end() ? Json(nullptr) : *it;
}

std::optional<std::pair<std::string, Json>> tool_of(const Json& item) {
  auto type = json::get_string(item, "type");
  if (!type) return std::nullopt;
  if (*type == "command_execution") return std::pair{"Bash", Json{{"command", item_value(item, "command")}}};
  if (*type == "file_change") return std::pair{"Edit", Json{{"changes", item_value(item, "changes")}}};
  if (*type == "mcp_tool_call") {
    // Server "files" and tool "read" give "mcp__files__read"; with both names absent the result is
    // "mcp__mcp__tool". The arguments are passed on unwrapped, unlike the inputs of the other
    // tools.
    std::string name = "mcp__" + json::get_string(item, "server").value_or("mcp") + "__" +
                       json::get_string(item, "tool").value_or("tool");
    return std::pair{name, item_value(item, "arguments")};
  }
  if (*type == "web_search") return std::pair{"WebSearch", Json{{"query", item_value(item, "query")}}};
  return std::nullopt;
}

std::pair<bool, std::string> result_of(const Json& item) {
  // One sign of failure is enough, so an item with exit code 0 still counts as failed when its
  // status says so or its error is not null.
  bool failed = json::get_string(item, "status") == "failed" ||
                failing_exit_code(item_value(item, "exit_code")) ||
                !item_value(item, "error").is_null();
  std::string text;
  auto type = json::get_string(item, "type").value_or("");
  if (type == "command_execution") {
    text = json::get_string(item, "aggregated_output").value_or("");
  } else if (type == "file_change") {
    Json changes = item_value(item, "changes");
    if (changes.is_array()) {
      bool first = true;
      for (const auto& c : changes) {
        // The separator goes before every entry but the first, so two changes give "add
        // a.txt\nupdate b.txt" with no trailing newline.
        if (!first) text += '\n';
        first = false;
        text += json::get_string(c, "kind").value_or("update") + " " +
                json::get_string(c, "path").value_or("");
      }
    }
  } else if (type == "mcp_tool_call") {
    Json error = item_value(item, "error");
    if (!error.is_null()) {
      Json m = item_value(error, "message");
      text = m.is_string() ? m.get<std::string>() : "failed";
    } else if (item.contains("result")) {
      const Json& r = item["result"];
      // An object result is reduced to its "content" member when it has one; any other result is
      // handed to text_of whole.
      text = claude::text_of(r.is_object() && r.contains("content") ? r["content"] : r);
    }
  }
  return {failed, text};
}

std::vector<std::string> turn_args(const std::optional<std::string>& thread_id) {
  std::vector<std::string> args{"exec"};
  if (thread_id) {
    args.push_back("resume");
    args.push_back(*thread_id);
  }
  // A first turn gives "exec --json ...", a later one "exec resume ID --json ...". SANDBOX_ARG
  // must directly follow "-c", whose value it is, and the final "-" makes Codex read the prompt
  // from standard input, where run_turn writes it.
  for (const char* a : {"--json", "--skip-git-repo-check", "-c", SANDBOX_ARG, "-"}) args.push_back(a);
  return args;
}

CodexProc::CodexProc(fs::path program, fs::path cwd, EventSink sink,
                     std::optional<std::string> thread_id, Timing timing)
    : program_(std::move(program)),
      cwd_(std::move(cwd)),
      sink_(std::move(sink)),
      timing_(timing),
      thread_id_(std::move(thread_id)) {}

std::shared_ptr<CodexProc> CodexProc::create(fs::path program, fs::path cwd, EventSink sink,
                                             std::optional<std::string> thread_id, Timing timing) {
  auto p = std::make_shared<CodexProc>(std::move(program), std::move(cwd), std::move(sink),
                                       std::move(thread_id), timing);
  // Can be set only once a shared_ptr owns the object. It is weak so that the object does not keep
  // itself alive; run_turn locks it to give the reader thread a share, and fails on an object
  // built without create().
  p->self_ref_ = p;
  return p;
}

qv::Result<void> CodexProc::send_user(const std::string& text) {
  return turns_.send(text, [this](const std::string& t) { return run_turn(t); },
                     [this](const qv::Error& e) { unstarted(e); });
}

// Returns once the reader thread runs, not when the turn is over. A failure before the events
// below leaves no trace in the session except the returned error.
qv::Result<void> CodexProc::run_turn(const std::string& text) {
  if (ended_) return qv::fail("this Codex chat has ended");
  auto self = self_ref_.lock();
  if (!self) return qv::fail("the agent has ended");
  std::optional<std::string> thread_id;
  {
    std::lock_guard lock(thread_id_mu_);
    thread_id = thread_id_;
  }
  std::vector<std::string> argv{program_.string()};
  for (auto& a : turn_args(thread_id)) argv.push_back(std::move(a));
  // An interrupt asked for before this turn belongs to no turn; one asked for from here on
  // belongs to this one and is acted on once the child is stored.
  interrupted_ = false;
  auto started = QV_TRY(child::spawn(argv, cwd_));
  auto written = proc::write_all(started.in.get(), text);
  // Closing the input marks the end of the prompt; without it the child would go on waiting for
  // more text.
  started.in.reset();
  if (!written) {
    // A child that could not take its prompt is ended and reaped, never left behind.
    started.out.reset();
    started.process->signal(SIGKILL);
    (void)proc::wait_exit(*started.process, std::chrono::seconds(10), std::chrono::milliseconds(5));
    return std::move(written).error();
  }
  if (!started.out) return qv::fail("Codex has no output");
  {
    std::lock_guard lock(child_mu_);
    child_ = started.process;
    // A stop or interrupt that came while the child was starting saw no child to signal.
    if (ended_ || interrupted_) {
      // Also set when only ended_ was true, so that end_payload reports an interrupted turn and
      // not an error.
      interrupted_ = true;
      child_->signal(SIGTERM);
    }
  }
  // From here the descriptor is a plain number that read_turn closes, or the handler below if no
  // thread starts.
  int out_fd = started.out.release();
  // Both events go out before the reader exists, so they precede everything translated from the
  // output.
  emit("message.user", {{"text", clipped(text)}});
  emit("session.state", {{"state", "running"}});
  try {
    std::thread([self, out_fd] { read_turn(self, out_fd); }).detach();
  } catch (const std::system_error& e) {
    ::close(out_fd);
    return qv::fail(e.what()).context("start the turn");
  }
  return {};
}

bool CodexProc::call_of(const Json& item, TurnState& turn) {
  auto tool = tool_of(item);
  if (!tool) return false;
  std::string id = item_id(item);
  // An item can arrive as started and again as completed; the set lets only the first of them emit
  // the call.
  if (!turn.started.insert(id).second) return false;
  emit("tool.call", {{"tool_use_id", id}, {"name", tool->first}, {"input", transcripts::shown_input(tool->second)}});
  return true;
}

void CodexProc::translate(const Json& event, TurnState& turn) {
  auto type = json::get_string(event, "type");
  if (!type) return;
  if (*type == "thread.started") {
    auto id = json::get_string(event, "thread_id");
    if (!id) return;
    bool changed;
    {
      std::lock_guard lock(thread_id_mu_);
      // A resumed thread that names the same id again emits nothing. The event is sent after the
      // lock is released.
      changed = thread_id_ != id;
      thread_id_ = id;
    }
    if (changed) emit("session.info", {{"agent_session_id", *id}, {"cwd", utf8::lossy(cwd_.string())}});
  } else if (*type == "item.started") {
    if (event.contains("item")) call_of(event["item"], turn);
  } else if (*type == "item.completed") {
    if (!event.contains("item")) return;
    const Json& item = event["item"];
    auto itype = json::get_string(item, "type");
    if (itype == "error") {
      turn.last_error = json::get_string(item, "message");
    } else if (itype == "agent_message") {
      std::string text = json::get_string(item, "text").value_or("");
      // Blank text is not shown and does not replace last_text, which becomes the result of a
      // successful turn.
      if (blank(text)) return;
      emit("message.assistant", {{"text", clipped(text)}, {"mode", nullptr}});
      turn.last_text = std::move(text);
    } else {
      // A tool item that was never announced as started gets its call here, so its result always
      // follows a call. Items that are no tool are dropped below.
      bool emitted = call_of(item, turn);
      std::string id = item_id(item);
      if (!emitted && !turn.started.count(id)) return;
      auto [failed, content] = result_of(item);
      emit("tool.result", {{"tool_use_id", id}, {"is_error", failed}, {"content", clipped(content)}});
    }
  } else if (*type == "turn.completed") {
    // Only stored: read_turn reports it once the output has closed and the child has been waited
    // for.
    turn.outcome = Json{{"subtype", "success"},
                        {"is_error", false},
                        {"result", clipped(turn.last_text)},
                        {"usage", item_value(event, "usage")}};
  } else if (*type == "turn.failed") {
    Json m = event.value(Json::json_pointer("/error/message"), Json());
    turn.outcome = Json{{"subtype", "error"},
                        {"is_error", true},
                        {"result", m.is_string() ? m : Json("the turn failed")}};
  } else if (*type == "error") {
    turn.last_error = json::get_string(event, "message");
  }
}

Json CodexProc::end_payload(const TurnState& turn) const {
  // A stored outcome wins over the interrupt flag: a turn that completed just before the signal
  // took effect is still a success. last_error matters only when neither applies.
  if (turn.outcome) return *turn.outcome;
  if (interrupted_) return {{"subtype", "interrupted"}, {"is_error", false}, {"result", ""}};
  return {{"subtype", "error"},
          {"is_error", true},
          {"result", turn.last_error.value_or("Codex exited before the turn finished")}};
}

void CodexProc::read_turn(std::shared_ptr<CodexProc> self, int stdout_fd) {
  child::name_thread("remote-codex-turn");
  TurnState turn;
  {
    std::shared_ptr<proc::Process> c;
    {
      std::lock_guard lock(self->child_mu_);
      c = self->child_;
    }
    jsonrpc::LineReader::Options opts{.buffer = 8192, .strip_cr = true, .require_utf8 = true};
    // A Codex gone while a grandchild keeps its output open ends the turn all the same.
    if (c) opts.go_on = child::alive_or_within(c, self->timing_.after_exit);
    jsonrpc::LineReader in(stdout_fd, opts);
    std::string line;
    while (in.next(line) == jsonrpc::LineReader::Status::Line) {
      auto parsed = json::parse_bounded(line);
      // Lines that are not a JSON object are skipped and do not end the turn.
      if (!parsed || !parsed->is_object()) continue;
      self->translate(*parsed, turn);
    }
  }
  ::close(stdout_fd);
  {
    std::lock_guard lock(self->child_mu_);
    // Taking the child out under the lock means a later stop or interrupt cannot signal a process
    // already reaped. The default wait is 50 looks of 100 ms, 5 seconds in all.
    if (auto c = std::move(self->child_))
      (void)proc::wait_exit(*c, self->timing_.exit_looks * self->timing_.exit_every, self->timing_.exit_every);
  }
  if (self->ended_) {
    // Cleared before the turn's end is reported, so that a message sent on seeing it is refused
    // rather than queued behind a chat that has ended.
    self->turns_.set_idle();
    self->emit("turn.ended", self->end_payload(turn));
    return;
  }
  // Idle must be reported before start_next, since the next turn reports "running" from inside it.
  self->emit("turn.ended", self->end_payload(turn));
  self->emit("session.state", {{"state", "idle"}});
  self->start_next();
}

void CodexProc::start_next() {
  turns_.next([this](const std::string& text) { return run_turn(text); },
              [this](const qv::Error& e) { unstarted(e); });
}

void CodexProc::unstarted(const qv::Error& error) const {
  emit("turn.ended", {{"subtype", "error"}, {"is_error", true}, {"result", error.message()}});
}

qv::Result<void> CodexProc::decide(const std::string&, bool, const std::optional<std::string>&,
                                   const std::optional<Json>&) {
  return qv::fail(NO_PROMPTS);
}

qv::Result<void> CodexProc::interrupt() {
  // Set before the lock, as run_turn relies on. With no turn running this still succeeds, and the
  // next run_turn clears the flag.
  interrupted_ = true;
  std::lock_guard lock(child_mu_);
  if (child_) child_->signal(SIGTERM);
  return {};
}

void CodexProc::stop() {
  // Only the first call acts, so "session.ended" is sent once. It does not wait for the child,
  // whose "turn.ended" may follow it.
  if (ended_.exchange(true)) return;
  turns_.clear();
  {
    std::lock_guard lock(child_mu_);
    if (child_) {
      interrupted_ = true;
      child_->signal(SIGTERM);
    }
  }
  emit("session.ended", {{"exit_code", nullptr}});
}

}  // namespace remote::codex
