/*
 * Carries JSON-RPC messages to the gateway over HTTP and sorts what comes back into replies, empty
 * answers, error statuses and failures. Both initialize and send_once go through post, which adds
 * the headers and refuses redirects; they differ in that initialize stores the session id, while
 * send_once leaves the client as it was and hands an error status back as a value. After a
 * refusal, refuse_current must run before reload_credential, so that the rejected credential is
 * not picked again, and a new session is needed once the credential has changed.
 */
#include "bin/quorvane-cli/mcp.hpp"

#include <algorithm>

#include "net/proxy.hpp"
#include "util/chars.hpp"
#include "util/text.hpp"

namespace mcp {

namespace {

constexpr const char* NO_DETAIL = "the server returned an error with no detail";

// The statuses that point the client to another address; post turns them into failures before a
// caller sees the response.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

qv::Error unreachable(const qv::Error& transport) {
  return qv::Error(qv::ErrorKind::Transport, "could not reach the Quorvane server: " + transport.to_string());
}

std::string human_detail(std::string_view body) {
  const std::string_view trimmed = text::trim_unicode(body);
  // The trimmed text is parsed, so that surrounding white space does not decide whether the body
  // counts as JSON.
  auto parsed = json::parse(trimmed);
  if (!parsed) {
    if (trimmed.empty()) return NO_DETAIL;
    const std::string_view cut = chars::take(trimmed, DETAIL_LIMIT);
    // Equal sizes mean that nothing was cut, so the marker below appears only when text was really
    // lost.
    if (cut.size() == trimmed.size()) return std::string(trimmed);
    return std::string(cut) + "… [cut after " + std::to_string(DETAIL_LIMIT) + " characters]";
  }
  if (parsed->is_object()) {
    // The order is the preference, and a blank text moves on to the next key: with " " as
    // "message" and "quota used up" as "detail", the answer is "quota used up".
    for (const char* key : {"message", "description", "error_description", "detail"}) {
      auto v = json::get_string(*parsed, key);
      if (!v) continue;
      const std::string_view t = text::trim_unicode(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  // Also reached by JSON that is no object, such as an array, which is not quoted.
  return NO_DETAIL;
}

std::string status_detail(uint16_t status, std::string_view body) {
  if (status == 429) return "Rate limited: " + human_detail(body);
  return human_detail(body);
}

qv::Result<net::Response> unwrap_response(net::Response r) {
  // Statuses from 300 to 399 pass as well; post has already refused the redirects among them.
  if (r.status < 400) return r;
  const auto code = static_cast<uint16_t>(r.status);
  // A 401 puts the sign-in advice on the first line and the server's own detail on the second.
  if (code == 401)
    return qv::Error::http(401, "unauthorized", std::string(NOT_AUTHORIZED) + "\n" + human_detail(r.body));
  return qv::Error::http(code, std::to_string(code), status_detail(code, r.body));
}

std::optional<std::string> insecure_gateway(std::string_view gateway) {
  auto target = net::url_target(gateway);
  if (!target) return std::nullopt;  // not a URL the agent can request at all; it says so itself
  // The scheme is tested first, so an https gateway may be on any host, while other schemes need a
  // loopback host.
  if (target->scheme == "https" || net::is_loopback_host(target->host)) return std::nullopt;
  return "refusing to send the Quorvane credential over plain http to " + target->host +
         ": use an https gateway URL (plain http is only for a gateway on this machine)";
}

}  // namespace mcp

McpClient::McpClient(std::string gateway, std::string credential, ScopeContext scope, net::Agent agent)
    : gateway_(std::move(gateway)), credential_(std::move(credential)), scope_(std::move(scope)), agent_(std::move(agent)) {}

qv::Result<McpClient> McpClient::with_scope(std::string gateway, std::string credential, ScopeContext scope) {
  // The agent comes first so that a gateway it cannot handle fails with the agent's own error;
  // insecure_gateway has no objection to a text that is not a URL.
  auto agent = QV_TRY(net::agent_for(gateway, mcp::REQUEST_TIMEOUT));
  // Checked before a client exists, so no McpClient can be built that would send its credential in
  // the clear.
  if (auto why = mcp::insecure_gateway(gateway)) return qv::fail(qv::ErrorKind::Config, *why);
  return McpClient(std::move(gateway), std::move(credential), std::move(scope), std::move(agent));
}

// Trailing slashes are dropped first, so a gateway written with or without them gives the same
// endpoint.
std::string McpClient::endpoint() const { return std::string(text::trim_trailing_slashes(gateway_)) + "/mcp"; }

net::Request McpClient::prepare(net::Request req) const {
  req.headers.emplace_back("Authorization", "Bearer " + credential_);
  req.headers.emplace_back("Accept", "application/json");
  // The scope headers are left out when unknown rather than sent empty; the machine id goes with
  // every request.
  if (scope_.scope_root) req.headers.emplace_back("X-Quorvane-Scope-Root", *scope_.scope_root);
  if (scope_.cwd) req.headers.emplace_back("X-Quorvane-Cwd", *scope_.cwd);
  req.headers.emplace_back("X-Quorvane-Machine-Id", scope_.machine_id);
  return req;
}

qv::Result<net::Response> McpClient::post(const qv::Json& body, bool with_session) {
  net::Request req;
  req.method = "POST";
  req.url = endpoint();
  // The request carries the credential in a header, so a redirect must come back here instead of
  // being followed to another address.
  req.follow_redirects = false;
  req = prepare(std::move(req));
  // Left out when no session is held, even if the caller asked for it.
  if (with_session && session_id_) req.headers.emplace_back("Mcp-Session-Id", *session_id_);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::compact(body);
  auto resp = agent_.send(req);
  if (!resp) return mcp::unreachable(resp.error());
  // Checked here because these statuses are below 400 and would otherwise count as successes in
  // unwrap_response and send_once.
  if (mcp::is_redirect(resp->status)) {
    const std::string to = resp->header("Location").value_or("(no Location)");
    return qv::fail("the Quorvane server at " + req.url + " answered with a redirect (" + std::to_string(resp->status) +
                    ") to " + to + ", which is not followed: check the gateway URL");
  }
  return resp;
}

qv::Result<void> McpClient::initialize() {
  const qv::Json request = {
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "initialize"},
      {"params",
       {{"capabilities", qv::Json::object()},
        {"clientInfo", {{"name", "quorvane-cli"}, {"version", "0.1.0"}}},
        {"protocolVersion", "2025-06-18"}}}};
  // Sent without a session header, since this request is what opens the session.
  auto resp = QV_TRY(mcp::unwrap_response(QV_TRY(post(request, false))));
  // Checked before the body: without an id, later messages could not be tied to the session.
  auto sid = resp.header("Mcp-Session-Id");
  if (!sid) return qv::fail("server accepted the connection but returned no Mcp-Session-Id");
  auto reply = json::parse_bounded(resp.body);
  if (!reply) return std::move(reply).error().context("invalid JSON from /mcp");
  if (reply->is_object() && reply->contains("error")) {
    const qv::Json& err = (*reply)["error"];
    auto msg = json::get_string(err, "message");
    return qv::fail("initialize failed: " + msg.value_or("unknown error"));
  }
  // Stored only after every check has passed, so a failed attempt leaves the previously held
  // session id in place.
  session_id_ = std::move(sid);
  return {};
}

qv::Result<mcp::SendOutcome> McpClient::send_once(const qv::Json& message) {
  net::Response resp = QV_TRY(post(message, true));
  // An error status is a value with its body here, not a failure, so the caller can tell a refusal
  // from a request that got no reply.
  if (resp.status >= 400) return mcp::SendOutcome(mcp::Status{static_cast<uint16_t>(resp.status), std::move(resp.body)});
  auto sid = resp.header("Mcp-Session-Id");
  // A 202 counts as no content even when it has a body, and so does a blank body under another
  // status below 400.
  if (resp.status == 202 || text::trim(resp.body).empty()) return mcp::SendOutcome(mcp::NoContent{});
  auto value = json::parse_bounded(resp.body);
  if (!value)
    return std::move(value).error().context("invalid JSON from /mcp: " +
                                            std::string(chars::take(resp.body, mcp::INVALID_JSON_QUOTE)));
  // The reply's session id is only reported; storing it is left to the caller, through
  // set_session.
  return mcp::SendOutcome(mcp::Reply{std::move(sid), std::move(value).value()});
}

void McpClient::refuse_current() {
  // An empty credential means that none was held, so there is nothing to remember.
  if (credential_.empty()) return;
  if (std::find(refused_.begin(), refused_.end(), credential_) != refused_.end()) return;
  // The oldest entry makes room: with 16 held, the 17th drops the first, which reload_credential
  // may then choose again.
  if (refused_.size() >= mcp::REFUSED_LIMIT) refused_.erase(refused_.begin());
  refused_.push_back(credential_);
}

bool McpClient::reload_credential() {
  auto record = creds::load_optional();
  // A record for another gateway is ignored, so its credential never reaches this one.
  if (!record || !creds::same_gateway(record->gateway_url, gateway_)) return false;
  for (auto& c : creds::credentials_to_try(*record)) {
    // Suppose the file holds key K and token T. With K current or refused, T is taken; once T is
    // refused too, nothing is left and the result is false until the file changes.
    if (c == credential_ || std::find(refused_.begin(), refused_.end(), c) != refused_.end()) continue;
    credential_ = std::move(c);
    // The session was opened under the old credential, so the caller has to initialize again.
    session_id_.reset();
    return true;
  }
  return false;
}
