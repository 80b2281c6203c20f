#pragma once
// MCP over HTTP to the graph service's gateway: every JSON-RPC message is one POST to the
// gateway's "/mcp" endpoint, answered by one JSON body or by nothing. The client keeps to a small
// part of the transport: POST only, "application/json" answers only (no event streams), no
// initialized notification of its own, and no DELETE: a session is abandoned when the
// credential changes, the gateway forgets it, or the process ends. Nothing follows a redirect,
// and the credential goes only over https or plain http to a loopback address.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/quorvane-cli/creds.hpp"
#include "net/agent.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace mcp {

// The one time limit of every request to the gateway, as a whole.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{120};
// Most refused credentials remembered by one process.
inline constexpr size_t REFUSED_LIMIT = 16;
// Characters of an error body that is not JSON that reach a message: an HTML error page of a
// proxy or load balancer would otherwise fill the terminal or the agent's context.
inline constexpr size_t DETAIL_LIMIT = 500;
// Characters of a success body that is not JSON quoted in the error.
inline constexpr size_t INVALID_JSON_QUOTE = 200;

// The gateway answered with a JSON body.
struct Reply {
  std::optional<std::string> session_id;  // its "Mcp-Session-Id" header, when it sent one
  qv::Json value;
};
// The gateway accepted the message and answered nothing (202, or a success with a blank body).
struct NoContent {};
// The gateway answered with an error status (400 and above).
struct Status {
  uint16_t code = 0;
  std::string body;
};
using SendOutcome = std::variant<Reply, NoContent, Status>;

// The response when its status is a success; the readable error otherwise (the 401 sign-in
// advice, "Rate limited: ...", or the body's detail), which carries the status
// (`Error::status`). A request that got no reply is `unreachable` instead.
qv::Result<net::Response> unwrap_response(net::Response response);
// "could not reach the Quorvane server: " and the failure of a request that got no reply.
qv::Error unreachable(const qv::Error& transport);
// The readable text of an error status: "Rate limited: " before the detail for 429.
std::string status_detail(uint16_t status, std::string_view body);
// The body's own words: the first non-blank text of "message", "description",
// "error_description" or "detail" of a JSON object, a body that is not JSON (trimmed, cut at
// DETAIL_LIMIT characters), or "the server returned an error with no detail".
std::string human_detail(std::string_view body);

// "Not authorized: ..." text of a refused credential, without the body's detail.
inline constexpr const char* NOT_AUTHORIZED =
    "Not authorized: the API key in ~/.quorvane/credentials.json was rejected (revoked, or never signed in). "
    "Sign in via the Quorvane extension to mint a fresh one.";

// Why `gateway` may not carry a credential, or none: only https, or http to a loopback address.
std::optional<std::string> insecure_gateway(std::string_view gateway);

}  // namespace mcp

// One MCP session on the gateway, with the credential it is opened under. One per process, used
// by one thread at a time.
class McpClient {
 public:
  // Builds the HTTP agent for the gateway. Fails with the agent's error, or when the gateway's
  // scheme would send the credential in the clear.
  static qv::Result<McpClient> with_scope(std::string gateway, std::string credential, ScopeContext scope);

  // Opens a session: the initialize request, whose reply must carry "Mcp-Session-Id".
  qv::Result<void> initialize();
  // The request with the credential, scope and machine-id headers set, in that order.
  net::Request prepare(net::Request req) const;
  // POSTs one message (with the held session's header) and reports what came back; changes
  // nothing in the client and never retries.
  qv::Result<mcp::SendOutcome> send_once(const qv::Json& message);
  // Remembers the current credential as refused by the gateway (at most REFUSED_LIMIT).
  void refuse_current();
  // Moves to the sign-in file's first credential for this gateway that is neither the current
  // one nor refused; true when it did (the session is then dropped).
  bool reload_credential();

  // The gateway with every trailing "/" removed, followed by "/mcp".
  std::string endpoint() const;
  const std::string& gateway() const { return gateway_; }
  const std::string& credential() const { return credential_; }
  const std::vector<std::string>& refused() const { return refused_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  void set_session(std::optional<std::string> id) { session_id_ = std::move(id); }
  // One POST of a JSON body to the endpoint with the prepared headers (and the session's, when
  // asked and held). No reply is `mcp::unreachable`; a redirect is an error of its own.
  qv::Result<net::Response> post(const qv::Json& body, bool with_session);

 private:
  McpClient(std::string gateway, std::string credential, ScopeContext scope, net::Agent agent);

  std::string gateway_;
  std::string credential_;
  std::vector<std::string> refused_;
  std::optional<std::string> session_id_;
  ScopeContext scope_;
  net::Agent agent_;
};
