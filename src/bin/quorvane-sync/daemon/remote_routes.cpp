#include "bin/quorvane-sync/daemon/remote_routes.hpp"

#include "bin/quorvane-sync/remote/activity.hpp"
#include "bin/quorvane-sync/remote/asks.hpp"
#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"
#include "util/text.hpp"

namespace sync_daemon {

namespace {

constexpr const char* TURNED_OFF = "remote sessions are turned off for this machine (quorvane-sync remote enable)";

Reply error(uint16_t status, std::string message) { return {status, {{"error", std::move(message)}}}; }
Reply invalid_body(const qv::Error& e) { return error(400, "invalid body: " + e.message()); }

struct StartReq {
  std::string cwd;
  std::optional<std::string> prompt;
};

qv::Result<StartReq> read_start_req(std::string_view body) {
  auto doc = QV_TRY(remote::parse_strict(body));
  if (!doc.is_object()) return qv::fail("expected an object");
  StartReq req;
  req.cwd = QV_TRY(remote::required_text(doc, "cwd"));
  req.prompt = QV_TRY(remote::nullable_text(doc, "prompt"));
  return req;
}

// The id between a prefix and a suffix, or none when the target is not of that form.
std::optional<std::string> between(std::string_view target, std::string_view prefix, std::string_view suffix) {
  if (target.size() < prefix.size() + suffix.size() || !target.starts_with(prefix) || !target.ends_with(suffix))
    return std::nullopt;
  return std::string(target.substr(prefix.size(), target.size() - prefix.size() - suffix.size()));
}

}  // namespace

bool refused_remote_content_type(std::string_view method, std::string_view target, std::string_view body,
                                 const std::optional<std::string>& content_type) {
  if (method != "POST" || !target.starts_with("/remote/") || body.empty()) return false;
  if (!content_type) return true;
  std::string_view type = *content_type;
  type = type.substr(0, type.find(';'));
  return !text::ascii_iequal(text::trim(type), "application/json");
}

Reply remote_route(std::string_view method, std::string_view target, std::string_view body) {
  if (method == "GET") {
    if (target == "/remote/status") return {200, remote::status_json()};
    if (target.starts_with("/remote/ask/")) {
      std::string_view id = target.substr(std::string_view("/remote/ask/").size());
      id = id.substr(0, id.find('?'));
      auto host = remote::current_host();
      std::string status = "resolved";
      qv::Json reply = qv::Json::object();
      if (host) {
        auto poll = remote::asks::poll_ask(*host, std::string(id));
        if (poll.status == remote::asks::Poll::Status::Waiting) status = "waiting";
        if (poll.status == remote::asks::Poll::Status::Decided) {
          status = "decided";
          reply["decision"] = std::move(poll.decision);
        }
      }
      reply["status"] = status;
      return {200, std::move(reply)};
    }
    return error(404, "unknown route");
  }
  if (method != "POST") return error(404, "unknown route");

  if (target == "/remote/enable") {
    auto host = remote::start_if_enabled();
    if (!host || !remote::enabled()) return error(409, TURNED_OFF);
    return {200, remote::status_json()};
  }
  if (target == "/remote/disable") {
    if (auto host = remote::current_host()) host->stop_all();
    return {200, remote::status_json()};
  }
  if (target == "/remote/sessions") {
    auto req = read_start_req(body);
    if (!req.ok()) return invalid_body(req.error());
    auto host = remote::start_if_enabled();
    if (!host || !remote::enabled()) return error(409, TURNED_OFF);
    auto id = host->start_session(req->cwd, req->prompt, {}, "local");
    if (!id.ok()) return error(400, id.error().message());
    return {200, {{"session_id", *id}}};
  }
  if (auto id = between(target, "/remote/sessions/", "/stop")) {
    auto host = remote::current_host();
    if (!host) return error(409, "remote sessions are not running");
    if (auto r = host->stop_session(*id); !r.ok()) return error(404, r.error().message());
    return {200, {{"ok", true}}};
  }
  if (target == "/remote/ask") {
    auto req = remote::asks::read_ask_req(body);
    if (!req.ok()) return invalid_body(req.error());
    auto host = remote::current_host();
    if (!host) return {200, {{"skip", true}}};
    if (auto id = remote::asks::local_ask(*host, std::move(*req))) return {200, {{"id", *id}}};
    return {200, {{"skip", true}}};
  }
  if (auto id = between(target, "/remote/ask/", "/done")) {
    if (auto host = remote::current_host()) remote::asks::ask_done(*host, *id);
    return {200, {{"ok", true}}};
  }
  if (target == "/remote/activity") {
    auto req = remote::activity::read_activity_req(body);
    if (!req.ok()) return invalid_body(req.error());
    auto host = remote::current_host();
    if (!host) return {200, {{"followed", false}}};
    return {200, {{"followed", remote::activity::local_activity(*req, *host)}}};
  }
  return error(404, "unknown route");
}

}  // namespace sync_daemon
