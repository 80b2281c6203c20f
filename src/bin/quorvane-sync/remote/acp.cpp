/*
 * Runs an agent child as one chat and translates between its JSON-RPC messages and session events.
 * One detached thread reads the agent's output, hands replies to waiting calls and gathers message
 * text; another is started per turn and stays in the prompt call until the agent ends the turn.
 * Both hold the object alive through a shared pointer. They share the gathered text with each
 * other, and the permission table and chat id with callers, each under its own mutex. Gathered
 * text is flushed before tool events, permission requests and a turn's end, which keeps events in
 * the order the agent produced them.
 */
#include "bin/quorvane-sync/remote/acp.hpp"

#include <unistd.h>

#include <cctype>
#include <thread>

#include "bin/quorvane-sync/remote/claude.hpp"
#include "bin/quorvane-sync/remote/redact.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace remote::acp {

using qv::Json;

namespace {

// Member `key` of an object, null when absent or when `v` is no object.
Json member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? Json(nullptr) : *it;
}

// Turns an object into a list of pairs: {"A": "1", "B": 2} gives A with "1" and B with "", as a
// value that is not text keeps its name but becomes empty.
Json name_values(const Json& obj) {
  Json out = Json::array();
  if (!obj.is_object()) return out;
  for (const auto& [name, value] : obj.items())
    out.push_back({{"name", name}, {"value", value.is_string() ? value : Json("")}});
  return out;
}

bool blank(const std::string& s) {
  // The bytes are read as unsigned because isspace is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

Json clipped(const Json& v) { return claude::clip(v, claude::CLIP_TEXT); }

const char* const INPUT_CLOSED = "the agent's input is closed";

}  // namespace

Json tool_name(const Json& tool_call) {
  if (tool_call.is_object()) {
    auto t = tool_call.find("title");
    if (t != tool_call.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
      return *t;
    auto k = tool_call.find("kind");
    if (k != tool_call.end()) return *k;
  }
  return "tool";
}

std::vector<Json> mcp_servers(const Json& config) {
  std::vector<Json> out;
  Json servers = member(config, "mcpServers");
  if (!servers.is_object()) return out;
  for (const auto& [name, entry] : servers.items()) {
    if (!entry.is_object()) continue;
    // A text `command` decides first, so an entry that also has a `url` is still a child process.
    // `args` is passed on as written, whatever its type.
    if (auto command = entry.find("command"); command != entry.end() && command->is_string()) {
      auto args = entry.find("args");
      out.push_back({{"name", name},
                     {"command", *command},
                     {"args", args == entry.end() ? Json::array() : *args},
                     {"env", name_values(member(entry, "env"))}});
    } else if (auto url = entry.find("url"); url != entry.end() && url->is_string()) {
      out.push_back({{"type", member(entry, "type") == "sse" ? "sse" : "http"},
                     {"name", name},
                     {"url", *url},
                     {"headers", name_values(member(entry, "headers"))}});
    }
  }
  return out;
}

AcpProc::AcpProc(std::shared_ptr<proc::Process> child, int stdin_fd, EventSink sink, Timing timing)
    : child_(std::move(child)),
      sink_(std::move(sink)),
      timing_(timing),
      rpc_(std::make_unique<jsonrpc::LineWriter>(stdin_fd, INPUT_CLOSED)) {}

qv::Result<std::shared_ptr<AcpProc>> AcpProc::spawn(const fs::path& program, const fs::path& cwd,
                                                    const std::optional<std::string>& agent_session,
                                                    const std::vector<Json>& servers,
                                                    EventSink sink, Timing timing) {
  auto started = QV_TRY(child::spawn({program.string(), "acp"}, cwd));
  if (!started.out) return qv::fail("the agent has no output");
  auto self = std::make_shared<AcpProc>(started.process, started.in.release(), std::move(sink), timing);
  // Set here because the constructor has no shared pointer to itself yet. prompt() locks it to
  // give the turn's thread a share; a strong pointer would make the object keep itself alive.
  self->me_ = self;
  int out_fd = started.out.release();
  try {
    // The reader must run before the handshake, whose calls wait for replies that only this thread
    // delivers. From here on it owns and closes the descriptor.
    std::thread([self, out_fd] { read(self, out_fd); }).detach();
  } catch (const std::system_error& e) {
    ::close(out_fd);
    return qv::fail(e.what()).context("start the agent's reader");
  }

  // Being a lambda, it lets each early return, those inside QV_TRY included, reach the one place
  // below that marks the start as failed and stops the child.
  auto handshake = [&]() -> qv::Result<void> {
    Json init = QV_TRY(self->call(
        "initialize",
        {{"protocolVersion", 1},
         {"clientCapabilities",
          {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}},
        true));
    // Looking up a pointer with a default throws on a value that is not an object, hence the check
    // first. A missing version becomes null.
    Json version = init.is_object() ? init.value(Json::json_pointer("/agentInfo/version"), Json())
                                    : Json();
    // Anything but a literal true, a missing member included, counts as unable to load.
    bool can_load = init.is_object() &&
                    init.value(Json::json_pointer("/agentCapabilities/loadSession"), Json()) == true;
    const std::string cwd_text = utf8::lossy(cwd.string());
    Json servers_json = Json::array();
    for (const auto& s : servers) servers_json.push_back(s);

    Json opened;
    std::string chat_id;
    if (agent_session) {
      if (!can_load) return qv::fail("this agent cannot continue an earlier chat");
      // The agent replays the earlier chat as updates while it loads. The flag makes handle() drop
      // them and on_request() cancel permission requests, so old messages do not appear as new
      // ones.
      self->loading_ = true;
      auto loaded = self->call(
          "session/load",
          {{"sessionId", *agent_session}, {"cwd", cwd_text}, {"mcpServers", servers_json}}, true);
      // Cleared before the result is examined, so that a failed load resets it as well.
      self->loading_ = false;
      opened = QV_TRY(std::move(loaded));
      chat_id = *agent_session;
    } else {
      opened = QV_TRY(self->call("session/new", {{"cwd", cwd_text}, {"mcpServers", servers_json}},
                                 true));
      auto id = json::get_string(opened, "sessionId");
      if (!id) return qv::fail("the agent opened a chat with no id");
      chat_id = *id;
    }
    {
      std::lock_guard lock(self->chat_id_mu_);
      self->chat_id_ = chat_id;
    }
    Json model = nullptr;
    // The model comes from `models` when that names one, else from the configuration option whose
    // id is "model", else it stays null.
    if (opened.is_object() && opened.contains(Json::json_pointer("/models/currentModelId"))) {
      model = opened.at(Json::json_pointer("/models/currentModelId"));
    } else if (auto opts = member(opened, "configOptions"); opts.is_array()) {
      for (const auto& o : opts)
        if (o.is_object() && member(o, "id") == "model") {
          model = member(o, "currentValue");
          break;
        }
    }
    self->emit("session.info", {{"agent_session_id", chat_id},
                                {"cwd", cwd_text},
                                {"model", model},
                                {"version", version}});
    self->emit("session.state", {{"state", "idle"}});
    return {};
  };
  if (auto ok = handshake(); !ok) {
    // This also releases the reader, which waits for the outcome and then leaves out its own
    // "session.ended".
    self->set_start(Start::Failed);
    self->stop();
    return std::move(ok).error();
  }
  // Set after the two events above: the reader holds back "session.ended" until now, so it cannot
  // overtake them.
  self->set_start(Start::Open);
  return self;
}

void AcpProc::set_start(Start s) {
  {
    // Without the lock, the change could fall between the reader's check and its sleep, and the
    // wake-up would be lost.
    std::lock_guard lock(start_mu_);
    start_ = s;
  }
  start_cv_.notify_all();
}

qv::Result<std::string> AcpProc::sid() const {
  std::lock_guard lock(chat_id_mu_);
  if (!chat_id_) return qv::fail("the chat is not open yet");
  return *chat_id_;
}

namespace {

// Turns the outcome of a call into its value or an error that begins with the method, such as
// "session/prompt: the agent exited".
qv::Result<Json> settle(const std::string& method, const jsonrpc::Outcome& out) {
  using S = jsonrpc::Outcome::Status;
  switch (out.status) {
    case S::Result:
      return out.value;
    case S::Error: {
      auto m = member(out.value, "message");
      return qv::fail(method + ": " + (m.is_string() ? m.get<std::string>() : "the agent refused"));
    }
    case S::TimedOut:
      return qv::fail(method + ": the agent did not answer");
    case S::Closed:
      break;
  }
  return qv::fail(method + ": the agent exited");
}

}  // namespace

// Blocks the calling thread, so it must not run on the reader's thread, which would then wait for
// a reply it has to read itself. Without a limit, the wait lasts until the reply comes or the
// connection ends.
qv::Result<Json> AcpProc::call(const std::string& method, Json params, bool limited) {
  auto out = QV_TRY(rpc_.call(method, std::move(params),
                              limited ? std::optional(timing_.call_limit) : std::nullopt));
  return settle(method, out);
}

// ---- reader ----

void AcpProc::read(std::shared_ptr<AcpProc> self, int stdout_fd) {
  child::name_thread("remote-acp");
  // The output's end is the agent's end; a child gone while its output stays open counts too.
  jsonrpc::LineReader in(stdout_fd, {.buffer = 8192,
                                     .strip_cr = false,
                                     .require_utf8 = true,
                                     .go_on = child::alive_or_within(self->child_, self->timing_.after_exit)});
  std::string line;
  while (in.next(line) == jsonrpc::LineReader::Status::Line) {
    auto parsed = json::parse_bounded(line);
    // A line that is no JSON object is skipped, so stray output from the agent does not end the
    // session.
    if (!parsed || !parsed->is_object()) continue;
    self->handle(*parsed);
  }
  ::close(stdout_fd);
  // Set before the waiting calls are released, so a caller woken by the next line already finds
  // stopping() true.
  self->ended_ = true;
  self->rpc_.output_ended();
  // Text still gathered goes out ahead of "session.ended".
  self->flush_text();
  // By default 50 looks 100 ms apart, so up to 5 seconds; a child not seen to exit by then is
  // reported with a null exit code.
  auto code_seen = proc::wait_exit(*self->child_, self->timing_.exit_looks * self->timing_.exit_every,
                                   self->timing_.exit_every);
  Json code = code_seen ? Json(*code_seen) : Json(nullptr);
  bool failed;
  {
    // Every call of the handshake ends once the output has, so this wait is short.
    std::unique_lock lock(self->start_mu_);
    self->start_cv_.wait(lock, [&] { return self->start_ != Start::Running; });
    failed = self->start_ == Start::Failed;
  }
  if (!failed) self->emit("session.ended", {{"exit_code", code}});
}

void AcpProc::handle(const Json& message) {
  switch (*jsonrpc::classify(message)) {
    case jsonrpc::Kind::Reply:
      rpc_.accept_reply(message);
      return;
    case jsonrpc::Kind::Notification: {
      if (message["method"] != "session/update") return;
      auto params = member(message, "params");
      auto update = member(params, "update");
      if (update.is_null() || loading_ || !update.is_object()) return;
      on_update(update);
      return;
    }
    case jsonrpc::Kind::Request:
      on_request(message);
      return;
  }
}

void AcpProc::on_update(const Json& update) {
  auto kind = json::get_string(update, "sessionUpdate");
  if (!kind) return;
  if (*kind == "agent_message_chunk") {
    Json text = update.value(Json::json_pointer("/content/text"), Json());
    if (text.is_string()) {
      std::lock_guard lock(chat_mu_);
      // Pieces are only gathered here: "Hel" and "lo" followed by a tool call give one
      // "message.assistant" with "Hello", then the "tool.call".
      chat_.buffer += text.get<std::string>();
    }
  } else if (*kind == "tool_call" || *kind == "tool_call_update") {
    flush_text();
    // Done for updates too, since an update may be the first message to carry this id; show_tool()
    // ignores repeats. The status is then read for both kinds, as a call may arrive already
    // completed.
    show_tool(update);
    auto status = json::get_string(update, "status");
    if (status == "completed")
      finish_tool(update, false);
    else if (status == "failed")
      finish_tool(update, true);
  }
}

void AcpProc::on_request(const Json& message) {
  // Kept as received, because the reply must carry the same id, be it a number or text.
  Json id = message["id"];
  Json params = member(message, "params");
  // Other requests get an error reply rather than silence, so the agent is not left waiting.
  if (message["method"] != "session/request_permission") {
    (void)rpc_.reply_error(id, jsonrpc::METHOD_NOT_FOUND, "not supported by Quorvane");
    return;
  }
  if (loading_) {
    (void)rpc_.reply(id, {{"outcome", {{"outcome", "cancelled"}}}});
    return;
  }
  flush_text();
  Json tool_call = member(params, "toolCall");
  // Makes sure the tool call is known to the session before the permission that refers to it.
  show_tool(tool_call);
  // The web application answers with this new id; the agent's own request id stays in the table.
  std::string request_id = uuid::v4();
  Perm perm;
  perm.rpc_id = id;
  if (auto opts = member(params, "options"); opts.is_array())
    for (const auto& o : opts) perm.options.push_back(o);
  {
    // Stored before the event goes out, so that an immediate decision finds the request.
    std::lock_guard lock(perms_mu_);
    perms_[request_id] = std::move(perm);
  }
  emit("permission.requested", {{"request_id", request_id},
                                {"tool_name", tool_name(tool_call)},
                                {"title", member(tool_call, "title")},
                                {"description", member(tool_call, "kind")},
                                {"tool_use_id", member(tool_call, "toolCallId")},
                                {"input", transcripts::shown_input(member(tool_call, "rawInput"))}});
}

void AcpProc::flush_text() {
  std::string text;
  {
    std::lock_guard lock(chat_mu_);
    // Text of nothing but white space is dropped without an event and leaves `last_text` as it
    // was.
    if (blank(chat_.buffer)) {
      chat_.buffer.clear();
      return;
    }
    // Taken out under the lock but emitted after it, so the event sink never runs while the chat
    // state is locked. `last_text` thus holds the latest flushed part, not the whole turn.
    text.swap(chat_.buffer);
    chat_.last_text = text;
  }
  emit("message.assistant", {{"text", clipped(text)}, {"model", nullptr}});
}

void AcpProc::show_tool(const Json& tool_call) {
  auto id = json::get_string(tool_call, "toolCallId");
  if (!id) return;
  {
    std::lock_guard lock(chat_mu_);
    // The insertion fails for an id already shown, which limits each id to one "tool.call".
    if (!chat_.shown_tools.insert(*id).second) return;
  }
  emit("tool.call", {{"tool_use_id", *id},
                     {"name", tool_name(tool_call)},
                     {"input", transcripts::shown_input(member(tool_call, "rawInput"))}});
}

void AcpProc::finish_tool(const Json& update, bool failed) {
  auto id = json::get_string(update, "toolCallId");
  if (!id) return;
  {
    std::lock_guard lock(chat_mu_);
    // The first final status wins; a later one for the same id is ignored.
    if (!chat_.done_tools.insert(*id).second) return;
  }
  std::string content;
  // Kept apart from the text's emptiness: an empty text piece still counts as content and keeps
  // `rawOutput` from being used. A text "ok" followed by a diff of a.txt gives "ok", a line break
  // and "Edited a.txt".
  bool any = false;
  if (auto items = member(update, "content"); items.is_array()) {
    for (const auto& item : items) {
      std::optional<std::string> piece;
      auto type = json::get_string(item, "type");
      if (type == "diff") {
        if (auto path = json::get_string(item, "path")) piece = "Edited " + *path;
      } else if (type == "content") {
        Json t = item.value(Json::json_pointer("/content/text"), Json());
        if (t.is_string()) piece = t.get<std::string>();
      }
      if (!piece) continue;
      if (any) content += '\n';
      content += *piece;
      any = true;
    }
  }
  if (!any) {
    // The fallback takes raw text as it is, else the object's `output` text, else the whole value
    // as compact JSON; null leaves the content empty.
    Json raw = member(update, "rawOutput");
    if (raw.is_string())
      content = raw.get<std::string>();
    else if (!raw.is_null())
      content = json::get_string(raw, "output").value_or(json::compact(raw));
  }
  emit("tool.result", {{"tool_use_id", *id}, {"is_error", failed}, {"content", clipped(content)}});
}

// ---- turns ----

qv::Result<void> AcpProc::prompt(const std::string& text) {
  // Fails before any event is sent when the chat is not open. Otherwise the user's message and the
  // running state go out before the thread starts, ahead of the answer.
  std::string chat_id = QV_TRY(sid());
  auto self = me_.lock();
  if (!self) return qv::fail("the agent has ended");
  emit("message.user", {{"text", clipped(text)}});
  emit("session.state", {{"state", "running"}});
  {
    std::lock_guard lock(chat_mu_);
    // Without this, a turn that produces no text would report the previous turn's answer as its
    // result.
    chat_.last_text.clear();
  }
  try {
    // A separate thread is needed because the prompt call returns only when the whole turn is
    // over.
    std::thread([self, chat_id, text] { turn(self, chat_id, text); }).detach();
  } catch (const std::system_error& e) {
    return qv::fail(e.what()).context("start the turn");
  }
  return {};
}

void AcpProc::turn(std::shared_ptr<AcpProc> self, std::string chat_id, std::string text) {
  child::name_thread("remote-acp-turn");
  const std::string method = "session/prompt";
  qv::Result<Json> result = [&]() -> qv::Result<Json> {
    return self->call(method,
                      {{"sessionId", chat_id},
                       {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}},
                      false);
  }();
  // The reader takes messages in order, so the turn's last pieces are already gathered when the
  // call returns; they must be flushed before `last_text` is read.
  self->flush_text();
  std::string last;
  {
    std::lock_guard lock(self->chat_mu_);
    last = self->chat_.last_text;
  }
  if (!result) {
    self->emit("turn.ended", {{"subtype", "error"}, {"is_error", true},
                              {"result", result.error().to_string()}});
  } else {
    auto reason = json::get_string(*result, "stopReason");
    self->emit("turn.ended", {{"subtype", reason.value_or("end_turn")},
                              {"is_error", false},
                              {"result", clipped(last)}});
  }
  // Sent before the next queued text starts, so that its "running" follows this "idle" and is not
  // overwritten by it.
  self->emit("session.state", {{"state", "idle"}});
  self->start_next();
}

void AcpProc::start_next() {
  turns_.next([this](const std::string& text) { return prompt(text); },
              [this](const qv::Error& e) { unstarted(e); });
}

void AcpProc::unstarted(const qv::Error& error) const {
  emit("turn.ended", {{"subtype", "error"}, {"is_error", true}, {"result", error.to_string()}});
}

// Hands the text to the queue together with the way to start it. Waiting texts depend on turn()
// calling start_next() at its end.
qv::Result<void> AcpProc::send_user(const std::string& text) {
  return turns_.send(text, [this](const std::string& t) { return prompt(t); },
                     [this](const qv::Error& e) { unstarted(e); });
}

// The message and the answers are ignored, since the reply carries nothing but the chosen option.
qv::Result<void> AcpProc::decide(const std::string& request_id, bool allow,
                                 const std::optional<std::string>&,
                                 const std::optional<Json>&) {
  std::optional<Perm> perm;
  {
    // Removing the entry under the lock means that either this call or interrupt() answers the
    // request, not both.
    std::lock_guard lock(perms_mu_);
    auto it = perms_.find(request_id);
    if (it != perms_.end()) {
      perm = std::move(it->second);
      perms_.erase(it);
    }
  }
  if (!perm)
    return qv::fail("no permission request " + request_id +
                    " is waiting (already answered or withdrawn)");
  // In order of preference: the one-time option is looked for first, the lasting one second. If
  // allowing meets only "allow_always" and "reject_once", the first search finds nothing and the
  // second selects "allow_always".
  const char* kinds[2] = {allow ? "allow_once" : "reject_once",
                          allow ? "allow_always" : "reject_always"};
  // Stays "cancelled" when the agent offered no option of the wanted sort, for a refusal as for an
  // approval.
  Json outcome = {{"outcome", "cancelled"}};
  for (const char* kind : kinds) {
    bool found = false;
    for (const auto& o : perm->options) {
      if (o.is_object() && member(o, "kind") == kind) {
        outcome = {{"outcome", "selected"}, {"optionId", member(o, "optionId")}};
        found = true;
        break;
      }
    }
    if (found) break;
  }
  QV_TRY(rpc_.reply(perm->rpc_id, {{"outcome", outcome}}));
  emit("session.state", {{"state", "running"}});
  return {};
}

qv::Result<void> AcpProc::interrupt() {
  std::string chat_id = QV_TRY(sid());
  std::map<std::string, Perm> taken;
  {
    std::lock_guard lock(perms_mu_);
    // Empties the table in one step, so a decision that comes later finds no waiting request.
    taken.swap(perms_);
  }
  for (const auto& [request_id, perm] : taken) {
    (void)rpc_.reply(perm.rpc_id, {{"outcome", {{"outcome", "cancelled"}}}});
    emit("permission.cancelled", {{"request_id", request_id}});
  }
  // A notification has no reply; the running turn ends when its own prompt call returns.
  return rpc_.notify("session/cancel", {{"sessionId", chat_id}});
}

bool AcpProc::stopping() const { return !rpc_.writer().is_open() || ended_; }

void AcpProc::stop() {
  // Closing the input comes first and makes stopping() true at once; "session.ended" comes later
  // from the reader, when the output ends.
  rpc_.close_output();
  proc::stop_later(child_, timing_.stop);
}

}  // namespace remote::acp
