#pragma once
// The HTTP server of the daemon's local interface. cpp-httplib parses and routes; this class owns
// each connection's life so that no client can hold the interface:
// - every accepted connection gets a thread at once, an idle one or a new one (there is no fixed
//   pool to exhaust), so a complete request is routed at once whatever the others do;
// - one request must arrive whole, head and body, within a deadline from its first byte,
//   whatever its byte rate, and within a byte budget for its head and for its body;
// - connections are bounded per peer address and in total; past the bound the connection that
//   has waited longest for its client (idle, or in an unfinished request) is closed to make
//   room, and when every connection is being answered the new one is closed at accept;
// - a few reserved connections past that bound serve only the health route, so that a probe
//   gets its answer while every ordinary slot is busy;
// - a body without a length (and not chunked) is refused with 411 at once instead of being read
//   until the client closes, one longer than the limit with 413 before any of it is read, and a
//   connection whose request was answered before its body was read is closed after the reply;
// - a form-typed body (url-encoded or multipart) is read whole like any other; the library's own
//   form handling, with its far smaller limit, never sees it. Handlers get the request's
//   Content-Type as sent.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace sync_daemon {

struct ServerLimits {
  // From the first byte of a request to the last byte of its body.
  std::chrono::milliseconds request_deadline{10'000};
  // A connection with no request under way is closed after this.
  std::chrono::milliseconds idle_timeout{5'000};
  // Each write of a reply must make progress within this.
  std::chrono::milliseconds write_timeout{5'000};
  // Bytes of a request's line and headers, and of its body.
  size_t max_head = 64u << 10;
  size_t max_body = 4u << 20;
  // Ordinary connections from one peer address, and from all peers.
  size_t per_peer = 32;
  size_t total = 64;
  // Connections past `total` that may ask for `reserved_target` (a GET) and nothing else.
  size_t reserved = 4;
  std::string reserved_target = "/healthz";
};

// The 413 error text for a body over `limit` bytes.
std::string body_too_large_error(size_t limit);

class LocalServer : private httplib::Server {
 public:
  using Handler = httplib::Server::Handler;
  using HandlerWithResponse = httplib::Server::HandlerWithResponse;

  explicit LocalServer(ServerLimits limits = {});
  ~LocalServer() override;
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Every GET and POST that passes the gate; the request is as the client sent it.
  void serve(Handler handler);
  // Runs once a request's head is read, before its body: Handled answers without reading it.
  void set_gate(HandlerWithResponse gate);
  // Fills replies of status 400 and above that carry no body.
  void set_error_handler(HandlerWithResponse handler);

  using httplib::Server::bind_to_any_port;
  using httplib::Server::bind_to_port;
  using httplib::Server::is_running;
  using httplib::Server::listen_after_bind;
  using httplib::Server::set_socket_options;
  using httplib::Server::stop;

  // Connections admitted and not yet closed (ordinary and reserved).
  size_t open_connections();

  struct Conn;

 private:
  class Threads;
  class ConnStream;

  bool process_and_close_socket(socket_t sock) override;
  // Registers a new connection, making room where the bounds ask for it; false: refused.
  bool admit(Conn& c);
  void release(Conn& c);
  // A request's head is read: its body, if any, comes next.
  HandlerResponse on_head(const httplib::Request& req, httplib::Response& res);

  const ServerLimits limits_;
  // Readable once the listener has stopped: every wait of a connection ends.
  int stop_fd_ = -1;
  Handler handler_;
  HandlerWithResponse gate_;
  HandlerWithResponse error_handler_;
  std::mutex mu_;
  std::list<Conn*> conns_;
};

}  // namespace sync_daemon
