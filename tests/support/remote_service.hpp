#pragma once
// A stand-in for the graph service's remote-session endpoints on 127.0.0.1 (ephemeral port):
// the command stream (server-sent events written on demand: hello, comments, commands with ids,
// raw text; the open stream closed or left silent on demand; refusing statuses scripted ahead),
// and the events and images posts, recorded with their headers, answered with scripted statuses.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace httplib {
class Server;
}

namespace qvtest {

struct RemoteRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  std::optional<std::string> header(const std::string& name) const;
  qv::Json json() const;
};

class RemoteService {
 public:
  RemoteService();
  ~RemoteService();
  RemoteService(const RemoteService&) = delete;
  RemoteService& operator=(const RemoteService&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // --- the stream
  // The next stream requests are answered with these statuses (and bodies) before one opens.
  void refuse_stream(int status, std::string body = "");
  // Text written to the open stream (or the next one to open), as is.
  void write(std::string text);
  void hello() { write("event: hello\ndata: {}\n\n"); }
  void comment() { write(": keep-alive\n"); }
  // A command event, with an `id` line when given.
  void command(const qv::Json& cmd, const std::optional<std::string>& id = std::nullopt);
  // Ends the open stream (after what was written so far).
  void close_stream();
  // Stream requests so far, and how many are open now.
  std::vector<RemoteRequest> stream_requests() const;
  int open_streams() const;
  bool wait_streams(size_t n, std::chrono::milliseconds within) const;

  // --- events and images
  // The next posts to the route get these statuses, in order; then 200.
  void refuse_events(std::vector<int> statuses);
  void refuse_images(std::vector<int> statuses);
  // Every events post received (refused ones too), in order.
  std::vector<RemoteRequest> event_posts() const;
  std::vector<RemoteRequest> image_posts() const;
  // How many events the accepted posts held.
  size_t accepted_count() const;
  // Every event of the accepted posts, in order.
  std::vector<qv::Json> events() const;
  // The accepted events of a type.
  std::vector<qv::Json> events_of(const std::string& type) const;
  // Waits until an accepted event matches.
  std::optional<qv::Json> wait_event(const std::function<bool(const qv::Json&)>& pred,
                                     std::chrono::milliseconds within) const;

 private:
  struct Conn;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<std::pair<int, std::string>> stream_refusals_;
  std::string pending_;         // text for the stream, not yet taken by a connection
  uint64_t close_generation_ = 0;
  int open_ = 0;
  std::vector<RemoteRequest> stream_reqs_;
  std::deque<int> event_statuses_;
  std::deque<int> image_statuses_;
  std::vector<RemoteRequest> event_posts_;
  std::vector<RemoteRequest> image_posts_;
  std::vector<qv::Json> accepted_;
};

}  // namespace qvtest
