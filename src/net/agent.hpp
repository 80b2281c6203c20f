#pragma once
// The HTTP agent behind every request to the graph service: HTTP/1.1 over libcurl with the
// system's user agent, the process's TLS trust and the proxy decision for its target URL.
// Build one per target URL with `agent_for` (overall deadline per request) or
// `stream_agent_for` (connect and read time-outs, for long-lived replies). Requests to the local
// daemon do not use these agents.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/proxy.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace net {

struct TlsTrust;

// Header names and values in order; names compare without regard to ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply that arrived with an HTTP status (any status, errors included).
struct Response {
  int status = 0;
  Headers headers;        // of the final reply, as sent
  std::string body;       // empty for streamed replies
  std::string url;        // the URL requested
  std::string final_url;  // where the reply came from after redirects

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool redirected() const { return final_url != url; }
};

// The HTTP client's description of a refused status: "{url}: status code {n}", followed by
// " (redirected from {first url})" when the request was redirected.
std::string status_error_text(const Response& r);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as is; set the content type in `headers`
  // Off: a redirect is the reply itself (status and Location), for a caller that follows none.
  bool follow_redirects = true;
  // A stop requested here ends the request within about a second, as a failure ("request
  // stopped"), so that a thread waiting on a long-lived reply can be stopped.
  std::stop_token stop;
};

// Called once with the status and headers of a streamed reply (its body empty); false stops.
using HeadFn = std::function<bool(const Response& head)>;
// Called with the bytes of a streamed body as they arrive, a run at a time; false stops reading.
using DataFn = std::function<bool(std::string_view data)>;

// The service's replies are small JSON documents; 16 MiB is far beyond any of them.
inline constexpr size_t MAX_REPLY_BYTES = 16u << 20;
// Redirects followed for one request.
inline constexpr int MAX_REDIRECTS = 5;

// Whether a request carries a credential: a body, or an Authorization, Cookie or X-Api-Key
// header.
bool carries_credential(const Request& req);
// Why a redirect from `from` to `to` is not followed, or none: an https request never goes on
// over http, and one that carries a credential never goes on to another origin.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, bool credential);

// What an agent under construction holds; `net::with_proxy` adds the proxy to it.
struct AgentSettings {
  std::string target_url;
  std::chrono::milliseconds overall_timeout{0};  // 0: none
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds read_timeout{0};     // 0: none
  std::optional<ProxySpec> proxy;
  // Set before every request when a plain-http target goes through a proxy with credentials.
  std::optional<std::string> proxy_authorization;
  std::string user_agent;
  std::shared_ptr<const TlsTrust> trust;  // shared by every agent of the process
  // A reply body longer than this fails the request ("reply too large"), so that one bad reply
  // cannot take the process's memory. Streamed replies are not held and not capped.
  size_t max_reply_bytes = MAX_REPLY_BYTES;
  // A connection closed before its request went out whole (a time-out, the process ending) is
  // reset, and the rest of the request is dropped: the service never gets it complete later.
  bool reset_unsent = false;
};

// One HTTP/1.1 client for one target URL. Requests on one agent are serialised (it may be
// shared between threads); connections are kept for reuse between its requests.
//
// A failure without an HTTP status is an error whose message is "{METHOD} {url}: " followed by
// what went wrong, in words the upload's failure classes recognise: "dns failed: failed to
// lookup address information ...", "connection failed: Connection refused ...", "network error:
// connection reset ...", "network error: broken pipe ...", "timed out ...", "TLS error: ...".
// Any reply with a status, 4xx and 5xx included, is a Response.
class Agent {
 public:
  explicit Agent(AgentSettings settings);
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;
  ~Agent();

  qv::Result<Response> send(const Request& req);
  qv::Result<Response> get(std::string url, Headers headers = {});
  qv::Result<Response> post(std::string url, std::string body, std::string_view content_type,
                            Headers headers = {});
  // Body is the compact JSON text (keys in byte order), content type "application/json".
  qv::Result<Response> post_json(std::string url, const qv::Json& body, Headers headers = {});
  // Body "application/x-www-form-urlencoded" with the fields in the given order.
  qv::Result<Response> post_form(std::string url, const Headers& fields, Headers headers = {});
  // Streams the reply body to `on_data`; the returned Response carries status and headers.
  // Stopping from a callback ends with success; a read time-out or a broken stream is an error.
  qv::Result<Response> stream(const Request& req, const HeadFn& on_head, const DataFn& on_data);

  const AgentSettings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An agent for requests to `url`, each bounded as a whole by `timeout`. Fails only with the
// process's kept TLS failure text or with a proxy error ("invalid network configuration: ...").
qv::Result<Agent> agent_for(std::string_view url, std::chrono::milliseconds timeout);
// The same for requests that change what the service holds: a request this process gave up on,
// or one it was sending when it ended, never reaches the service whole after that, where it
// could be applied after a later request (AgentSettings::reset_unsent). What the service had
// already received whole is unaffected.
qv::Result<Agent> changing_agent_for(std::string_view url, std::chrono::milliseconds timeout);
// An agent for long-lived replies: no overall deadline; fails a request when connecting takes
// longer than `connect_timeout` or no data arrives for `read_timeout`.
qv::Result<Agent> stream_agent_for(std::string_view url, std::chrono::milliseconds connect_timeout,
                                   std::chrono::milliseconds read_timeout);

// Applies the proxy decision for `url` (process environment) to an agent under construction.
qv::Result<void> with_proxy(AgentSettings& agent, std::string_view url);

// "application/x-www-form-urlencoded" text of the fields (blank as "+").
std::string form_encode(const Headers& fields);

namespace user_agent {
// "quorvane-sync/{version} ({os}; {arch})", built on first use.
const std::string& ua();
}  // namespace user_agent

}  // namespace net
