#pragma once
// A stand-in for the graph service on 127.0.0.1 with an ephemeral port, served on its own
// threads. Each route (method + path, query ignored) plays scripted replies: a queue consumed in
// order, then a default; unscripted routes answer 404. Every request is recorded. Replies can be
// delayed, streamed in segments, or dropped (closed without a reply, or reset in the middle of the
// body). An HTTPS form serves a certificate given as PEM files.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace qvtest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  enum class Drop {
    None,
    Close,  // the connection is closed without any reply
    Reset,  // status, headers and half the body are sent, then the connection is reset
  };
  struct Segment {
    std::chrono::milliseconds delay{0};
    std::string data;
  };

  int status = 200;
  HeaderList headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before anything is sent
  Drop drop = Drop::None;
  // When non-empty the body is streamed (chunked) as these segments, each after its delay.
  std::vector<Segment> segments;
  // After the segments, keep the stream open until the service stops.
  bool hold_open = false;

  static Reply json(int status, const qv::Json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply close();
  static Reply reset(int status = 200, std::string body = std::string(4096, 'x'));
  Reply& header(std::string name, std::string value);
  Reply& after(std::chrono::milliseconds d);

  // The JSON form used by scripts: {"status", "headers": {..}, "body" | "json", "content_type",
  // "delay_ms", "drop": "close"|"reset", "segments": [{"delay_ms", "data"}], "hold_open"}.
  static Reply from_json(const qv::Json& j);
};

struct Recorded {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  std::chrono::system_clock::time_point time;

  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; null when it is not JSON.
  qv::Json json() const;
  // The body parsed as an urlencoded form.
  std::map<std::string, std::string> form() const;
  qv::Json to_json() const;
};

using Handler = std::function<Reply(const Recorded&)>;

class FakeService {
 public:
  // Plain HTTP.
  FakeService();
  // HTTPS with a PEM certificate (chain) file and its key file.
  FakeService(const std::string& cert_file, const std::string& key_file);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for the TLS form), without a trailing "/".
  std::string url() const;

  // The reply once the route's queue is empty.
  void set_default(const std::string& method, const std::string& path, Reply reply);
  // Appends a one-time reply to the route's queue.
  void push(const std::string& method, const std::string& path, Reply reply);
  // Computes the reply from the request (after the queue is empty, before the default).
  void handle(const std::string& method, const std::string& path, Handler handler);
  // A route in the JSON form {"method", "path", "replies": [...], "default": {...}}, or an array.
  void script(const qv::Json& routes);
  void clear_routes();
  // Serves "/__control/script" (POST a script), "/__control/requests" (GET) and
  // "/__control/clear" (POST) for programs that script the service from outside.
  void enable_control();

  // Off: requests are recorded without their bodies (a benchmark's uploads would otherwise
  // stay in memory).
  void set_record_bodies(bool keep);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const std::string& method, const std::string& path) const;
  size_t count(const std::string& method, const std::string& path) const;
  bool wait_for_count(const std::string& method, const std::string& path, size_t n,
                      std::chrono::milliseconds timeout) const;
  void clear_requests();
  qv::Json requests_json() const;

  struct Impl;

 private:
  void start();
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

// Makes a test certificate authority and a server certificate for 127.0.0.1, localhost and
// graph.test issued by it, with the openssl program, in `dir`: ca.pem, ca.key, server.pem,
// server.key. Also a self-signed server certificate no one trusts: untrusted.pem, untrusted.key.
// Empty on success, else what failed.
std::string make_test_pki(const std::string& dir);

// An unsigned JWT ("header.payload.signature") whose payload is `payload`, as the service's
// sign-in tokens look to a client that never checks signatures.
std::string make_jwt(const qv::Json& payload);

}  // namespace qvtest
