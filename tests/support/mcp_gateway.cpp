/*
 * Answers JSON-RPC messages through a fixed series of checks: credential, body shape, initialize,
 * session, notification and then the method itself. A client must therefore call initialize first
 * and send the session id it gets back with later messages. Test calls and handle() share the
 * credentials, sessions and scripted answers under one mutex.
 */
#include "support/mcp_gateway.hpp"

#include <mutex>

namespace qvtest {

McpGateway::McpGateway() {
  svc_.handle("POST", "/mcp", [this](const Recorded& r) { return handle(r); });
}

void McpGateway::accept(const std::string& credential) {
  std::lock_guard lock(mu_);
  accepted_.insert(credential);
}

// Open sessions are left alone, so they work again once a credential is accepted anew.
void McpGateway::refuse(const std::string& credential) {
  std::lock_guard lock(mu_);
  accepted_.erase(credential);
}

void McpGateway::forget_sessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

void McpGateway::answer(const std::string& tool, const qv::Json& result) {
  // The id is fixed at 2 because handle() returns scripted replies unchanged, so this answer
  // matches a tools/call sent with id 2, whatever id the actual request carries.
  answer_raw(tool, Reply::json(200, {{"id", 2}, {"jsonrpc", "2.0"}, {"result", result}}));
}

void McpGateway::answer_raw(const std::string& tool, Reply reply) {
  std::lock_guard lock(mu_);
  answers_[tool].push_back(std::move(reply));
}

void McpGateway::push_raw(Reply reply) { svc_.push("POST", "/mcp", std::move(reply)); }

std::vector<std::string> McpGateway::methods() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    qv::Json j = r.json();
    // An object without a string "method" is also listed as "-", which keeps one entry per
    // request.
    out.push_back(j.is_object() && j.contains("method") && j["method"].is_string() ? j["method"].get<std::string>()
                                                                                   : "-");
  }
  return out;
}

size_t McpGateway::sessions_opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

Reply McpGateway::handle(const Recorded& req) {
  const qv::Json msg = req.json();
  std::lock_guard lock(mu_);
  const std::string auth = req.header("Authorization").value_or("");
  // A missing header became an empty string above and fails the prefix test. The accepted set
  // holds bare credentials, so "Bearer abc" is looked up as "abc".
  if (!auth.starts_with("Bearer ") || !accepted_.count(auth.substr(7)))
    return Reply::json(401, {{"error", "invalid_token"}, {"message", "  API key revoked  "}});
  if (!msg.is_object()) return Reply::json(400, {{"message", "not a JSON-RPC message"}});
  const std::string method = msg.value("method", "");
  const bool request = msg.contains("id");
  // Handled before the session check because the client has no session id yet. The counter is not
  // reset by forget_sessions(), so a forgotten id such as "sess-1" is not handed out again.
  if (method == "initialize") {
    const std::string sid = "sess-" + std::to_string(++opened_);
    sessions_.insert(sid);
    qv::Json result = {{"capabilities", {{"tools", qv::Json::object()}}},
                       {"protocolVersion", msg["params"].value("protocolVersion", "2025-06-18")},
                       {"serverInfo", {{"name", "gateway-standin"}, {"version", "1.0.0"}}}};
    return Reply::json(200, {{"id", msg["id"]}, {"jsonrpc", "2.0"}, {"result", result}}).header("Mcp-Session-Id", sid);
  }
  const auto sid = req.header("Mcp-Session-Id");
  if (!sid || !sessions_.count(*sid)) return Reply::json(404, {{"message", "Session not found"}});
  // Comes after the session check, so a notification with an unknown session gets 404 and not 202.
  if (!request) return Reply::text(202, "");
  qv::Json result;
  if (method == "tools/list") {
    qv::Json tools = qv::Json::array();
    for (const char* name : {"search-code", "fetch-code", "code-context", "code-answer", "graph-ontology"})
      tools.push_back({{"description", std::string("stand-in ") + name},
                       {"inputSchema", {{"type", "object"}}},
                       {"name", name}});
    result = {{"tools", tools}};
  } else if (method == "tools/call") {
    const std::string tool = msg["params"].value("name", "");
    auto it = answers_.find(tool);
    // Scripted replies are used up in the order they were added; once they run out, the tool goes
    // back to echoing.
    if (it != answers_.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.erase(it->second.begin());
      return r;
    }
    qv::Json echo = {{"arguments", msg["params"].value("arguments", qv::Json::object())}, {"name", tool}};
    result = {{"content", {{{"text", json::compact(echo)}, {"type", "text"}}}}};
  } else if (method == "ping") {
    result = qv::Json::object();
  } else {
    // An unknown method is a JSON-RPC error, so it travels in the body of an HTTP 200 reply.
    return Reply::json(200, {{"error", {{"code", -32601}, {"message", "Method not found"}}}, {"id", msg["id"]}, {"jsonrpc", "2.0"}});
  }
  return Reply::json(200, {{"id", msg["id"]}, {"jsonrpc", "2.0"}, {"result", result}});
}

}  // namespace qvtest
