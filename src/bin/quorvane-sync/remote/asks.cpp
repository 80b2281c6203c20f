/*
 * Lets a permission request of a local chat be answered remotely while the chat's own side polls
 * for the answer. local_ask checks the chat, stores an Ask and announces it; Host::apply puts a
 * decision into it; poll_ask hands that decision over and closes the request, or ask_done closes
 * it without one. The host's table of asks is the shared state, and closed_at marks a request as
 * finished so that its cancellation is announced once.
 */
#include "bin/quorvane-sync/remote/asks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "bin/quorvane-sync/remote/claude.hpp"
#include "bin/quorvane-sync/remote/redact.hpp"
#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"
#include "bin/quorvane-sync/remote/transcripts.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace remote::asks {

// Drops the request silently when MAX_OPEN are open, so a caller must look it up afterwards to
// learn whether it was stored. Closed entries do not count towards the limit.
void Asks::insert(const std::string& request_id, Ask ask) {
  std::lock_guard lock(mu_);
  size_t open = 0;
  for (const auto& [id, a] : table_)
    if (a.open()) ++open;
  if (open >= MAX_OPEN) return;
  table_[request_id] = std::move(ask);
}

// Returns a copy, so later changes to the table do not show in it.
std::optional<Ask> Asks::get(const std::string& request_id) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(request_id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

qv::Json with_answers(const qv::Json& input, const qv::Json& answers) {
  if (!input.is_object()) return input;
  qv::Json out = input;
  out["answers"] = answers;
  return out;
}

qv::Result<AskReq> read_ask_req(std::string_view body) {
  auto doc = QV_TRY(parse_strict(body));
  if (!doc.is_object()) return qv::fail("expected an object");
  AskReq req;
  req.session_id = QV_TRY(required_text(doc, "session_id"));
  // A missing name is accepted here and leaves the field as it was; local_ask turns away an empty
  // one.
  if (auto t = doc.find("tool_name"); t != doc.end()) {
    if (!t->is_string()) return qv::fail("`tool_name` must be a string");
    req.tool_name = t->get<std::string>();
  }
  if (auto i = doc.find("tool_input"); i != doc.end()) req.tool_input = *i;
  return req;
}

// Finds the id of the tool call a request is about by scanning the transcript's tail for calls of
// that tool without a result. It returns nothing if the file cannot be read or no such call is
// found.
std::optional<std::string> pending_tool_use(const std::filesystem::path& transcript, const std::string& tool_name,
                                            const qv::Json& tool_input) {
  constexpr size_t WINDOW = 524288;
  int fd = transcripts::open_regular(transcript);  // a FIFO put in its place cannot hold the request
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Reading the last 524288 bytes bounds the work on a long chat: a file of 600000 bytes is read
  // from offset 75712.
  const size_t from = size > WINDOW ? size - WINDOW : 0;
  std::string text(size - from, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    // The file may have shrunk since its size was taken, so reading stops at its end and the text
    // is cut to what arrived.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  // The window may begin inside a line, even inside a character: that line goes before the
  // text is checked, so a cut character never makes the whole window unreadable.
  if (from > 0) {
    size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  if (!utf8::valid(text)) return std::nullopt;
  std::set<std::string> results;
  // Calls are kept in file order and judged after the scan, because a call's result comes on a
  // later line.
  std::vector<std::pair<std::string, bool>> uses;
  for (std::string_view line : text::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = json::parse_bounded(line);
    if (!v.ok() || !v->is_object()) continue;
    const qv::Json* content = nullptr;
    if (auto m = v->find("message"); m != v->end() && m->is_object())
      if (auto c = m->find("content"); c != m->end() && c->is_array()) content = &*c;
    if (!content) continue;
    for (const auto& item : *content) {
      auto type = json::get_string(item, "type");
      if (type == std::optional<std::string>("tool_result")) {
        if (auto id = json::get_string(item, "tool_use_id")) results.insert(*id);
      } else if (type == std::optional<std::string>("tool_use")) {
        auto name = json::get_string(item, "name");
        auto id = json::get_string(item, "id");
        if (!name || *name != tool_name || !id) continue;
        auto in = item.find("input");
        uses.emplace_back(*id, in != item.end() && *in == tool_input);
      }
    }
  }
  std::optional<std::string> last, last_matched;
  for (const auto& [id, matched] : uses) {
    if (results.count(id)) continue;
    last = id;
    if (matched) last_matched = id;
  }
  // A call with equal input beats a later one with different input. If A matches and B follows
  // without matching, A is returned; if neither matches, B is.
  return last_matched ? last_matched : last;
}

// Registers a request and returns its id, or nothing when the machine should handle the question
// without a remote answer.
std::optional<std::string> local_ask(host::Host& host, AskReq req) {
  if (!host.hooks.enabled()) return std::nullopt;
  if (req.tool_name.empty()) return std::nullopt;
  auto id = uuid::parse(req.session_id);
  if (!id) return std::nullopt;
  // A chat whose agent this host runs has its requests decided through that agent, so it is not
  // registered here as well.
  if (auto s = host.find(req.session_id); s.ok() && (*s)->proc().ok()) return std::nullopt;
  auto transcript = transcripts::find_transcript(host.agent_home, req.session_id);
  if (!transcript) return std::nullopt;
  auto head = transcripts::read_head(*transcript);
  if (!head.cwd) return std::nullopt;
  if (!transcripts::allowed(*head.cwd, host.hooks.registered_repos())) return std::nullopt;
  auto tool_use_id = pending_tool_use(*transcript, req.tool_name, req.tool_input);
  // An open request means the turn is still running. Passing no pid keeps the one already
  // recorded.
  host.activity.set(req.session_id, activity::Turn::Working, std::nullopt);
  std::string request_id = uuid::v4();
  Ask ask;
  ask.session_id = req.session_id;
  ask.tool_name = req.tool_name;
  ask.tool_use_id = tool_use_id;
  ask.polled_at = std::chrono::steady_clock::now();
  ask.input = req.tool_input;
  host.asks.insert(request_id, std::move(ask));
  // The table may have been full. Announcing the request then would offer a question that nobody
  // could answer.
  if (!host.asks.get(request_id)) return std::nullopt;
  host.emit(req.session_id, "permission.requested",
            {{"cwd", *head.cwd},
             {"display_name", req.tool_name},
             {"input", transcripts::shown_input(req.tool_input)},
             {"local", true},
             {"request_id", request_id},
             {"tool_name", req.tool_name},
             {"tool_use_id", tool_use_id ? qv::Json(*tool_use_id) : qv::Json(nullptr)}});
  return request_id;
}

Poll poll_ask(host::Host& host, const std::string& request_id) {
  Poll out;
  const auto now = std::chrono::steady_clock::now();
  host.asks.with([&](auto& table) {
    auto it = table.find(request_id);
    if (it == table.end()) return;
    Ask& a = it->second;
    // Renewed on every poll of a known request; apply uses it to tell whether somebody still
    // waits.
    a.polled_at = now;
    if (a.closed_at) return;
    if (!a.decision) {
      out.status = Poll::Status::Waiting;
      return;
    }
    out.status = Poll::Status::Decided;
    out.decision = *a.decision;
    // Closing in the same step as taking the decision hands it over once, and a later poll no
    // longer reports it as decided.
    a.closed_at = now;
  });
  if (out.status == Poll::Status::Decided) {
    // Called after the table access has ended, because ask_closed goes through the table itself.
    if (auto a = host.asks.get(request_id)) host.ask_closed(a->session_id, request_id, "answered from Quorvane");
  }
  return out;
}

void ask_done(host::Host& host, const std::string& request_id) {
  const auto now = std::chrono::steady_clock::now();
  const bool closed = host.asks.with([&](auto& table) {
    auto it = table.find(request_id);
    // An unknown or already closed request changes nothing, so a repeated call announces nothing.
    if (it == table.end() || it->second.closed_at) return false;
    it->second.closed_at = now;
    return true;
  });
  if (!closed) return;
  if (auto a = host.asks.get(request_id)) host.ask_closed(a->session_id, request_id, "no longer waiting for Quorvane");
}

}  // namespace remote::asks

namespace remote::host {

void Host::ask_closed(const std::string& session_id, const std::string& request_id, const std::string& reason) {
  uint64_t remaining = asks.with([&](auto& table) {
    uint64_t n = 0;
    // Counts the session's other open requests. With three open and one closing, remaining is 2.
    for (const auto& [id, a] : table)
      if (id != request_id && a.session_id == session_id && a.open()) ++n;
    return n;
  });
  // A chat with no recorded turn compares unequal and is reported as inactive.
  const bool turn_active = activity.turn(session_id) == activity::Turn::Working;
  emit(session_id, "permission.cancelled",
       {{"local", true}, {"reason", reason}, {"remaining", remaining}, {"request_id", request_id},
        {"turn_active", turn_active}});
}

}  // namespace remote::host
