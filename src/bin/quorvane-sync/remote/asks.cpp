#include "bin/quorvane-sync/remote/asks.hpp"

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"

namespace remote::asks {

void Asks::insert(const std::string& request_id, Ask ask) {
  std::lock_guard lock(mu_);
  size_t open = 0;
  for (const auto& [id, a] : table_)
    if (a.open()) ++open;
  if (open >= MAX_OPEN) return;
  table_[request_id] = std::move(ask);
}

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
  auto sid = doc.find("session_id");
  if (sid == doc.end()) return qv::fail("missing field `session_id`");
  if (!sid->is_string()) return qv::fail("`session_id` must be a string");
  req.session_id = sid->get<std::string>();
  if (auto t = doc.find("tool_name"); t != doc.end()) {
    if (!t->is_string()) return qv::fail("`tool_name` must be a string");
    req.tool_name = t->get<std::string>();
  }
  if (auto i = doc.find("tool_input"); i != doc.end()) req.tool_input = *i;
  return req;
}

std::optional<std::string> local_ask(host::Host&, AskReq) {
  // Relaying local permission prompts is not built into this version yet: every ask is declined.
  return std::nullopt;
}

Poll poll_ask(host::Host& host, const std::string& request_id) {
  Poll out;
  const auto now = std::chrono::steady_clock::now();
  host.asks.with([&](auto& table) {
    auto it = table.find(request_id);
    if (it == table.end()) return;
    Ask& a = it->second;
    a.polled_at = now;
    if (a.closed_at) return;
    if (!a.decision) {
      out.status = Poll::Status::Waiting;
      return;
    }
    out.status = Poll::Status::Decided;
    out.decision = *a.decision;
    a.closed_at = now;
  });
  if (out.status == Poll::Status::Decided) {
    if (auto a = host.asks.get(request_id)) host.ask_closed(a->session_id, request_id, "answered from Quorvane");
  }
  return out;
}

void ask_done(host::Host& host, const std::string& request_id) {
  const auto now = std::chrono::steady_clock::now();
  const bool closed = host.asks.with([&](auto& table) {
    auto it = table.find(request_id);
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
    for (const auto& [id, a] : table)
      if (id != request_id && a.session_id == session_id && a.open()) ++n;
    return n;
  });
  const bool turn_active = activity.turn(session_id) == activity::Turn::Working;
  emit(session_id, "permission.cancelled",
       {{"local", true}, {"reason", reason}, {"remaining", remaining}, {"request_id", request_id},
        {"turn_active", turn_active}});
}

}  // namespace remote::host
