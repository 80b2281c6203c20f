#include "bin/quorvane-sync/daemon/local_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/json.hpp"
#include "util/text.hpp"

namespace sync_daemon {

namespace {

using Clock = std::chrono::steady_clock;

// Where a connection is: waiting for its next request, reading a request's head or body, or
// being answered (only the last is not waiting on its client).
enum class Phase { Idle, Head, Body, Answering };

void set_json(httplib::Response& res, int status, const std::string& error) {
  res.status = status;
  res.set_content(json::compact({{"error", error}}), "application/json");
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ascii_iequal(s.substr(0, prefix.size()), prefix);
}

// The library reads these into its own form parsers, with limits of their own.
bool is_form_type(std::string_view type) {
  return starts_with_ci(type, "application/x-www-form-urlencoded") || starts_with_ci(type, "multipart/form-data");
}

bool is_chunked(const httplib::Request& req) {
  if (!req.has_header("Transfer-Encoding")) return false;
  return text::contains(text::ascii_lower(req.get_header_value("Transfer-Encoding")), "chunked");
}

// Methods whose body the library reads; without a length it would read to the end of the
// connection.
bool reads_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI";
}

std::string ip_text(const sockaddr_storage& sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, ip, sizeof ip);
  } else if (sa.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, ip, sizeof ip);
  }
  return ip;
}

int port_of(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  return 0;
}

// Set on a thread that runs a connection task in place because no thread could be started.
thread_local bool NO_THREAD = false;

}  // namespace

std::string body_too_large_error(size_t limit) {
  std::string text = "request body too large: the limit is " + std::to_string(limit) + " bytes";
  if (limit >= (1u << 20) && limit % (1u << 20) == 0) text += " (" + std::to_string(limit >> 20) + " MiB)";
  return text;
}

struct LocalServer::Conn {
  int fd = -1;
  std::string peer_ip;
  int peer_port = 0;
  // Set once when admitted.
  bool reserved = false;
  // Under the server's mutex.
  Phase phase = Phase::Idle;
  Clock::time_point since = Clock::now();
  bool evicted = false;
  // The connection's own thread only, reset for each request.
  Clock::time_point deadline;
  size_t budget = 0;
  bool over_budget = false;
  bool timed_out = false;
  bool close_after = false;
  std::vector<std::string> hidden_types;
};

namespace {

// The connection whose request this thread is handling.
thread_local LocalServer::Conn* CURRENT = nullptr;

}  // namespace

// A thread for every connection at once: an idle thread takes it, else a new one starts. Up to
// `KEEP_IDLE` threads wait for later connections; more end after `LINGER` without one. All are
// joined when the listener stops, after the connections already accepted have been handled.
class LocalServer::Threads final : public httplib::TaskQueue {
 public:
  explicit Threads(int stop_fd) : stop_fd_(stop_fd) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    reap(lock);
    queue_.push_back(std::move(fn));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back({std::thread([this, done] {
                            work();
                            done->store(true);
                          }),
                          done});
    } catch (const std::system_error&) {
      // The task owns the accepted socket: with no thread to run it, run it here, where it only
      // closes the socket.
      if (idle_ > 0 || threads_.size() > 0) return;
      auto task = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      NO_THREAD = true;
      task();
      NO_THREAD = false;
    }
  }

  void shutdown() override {
    const uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
    std::vector<Running> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      all.swap(threads_);
    }
    for (auto& r : all) r.thread.join();
  }

 private:
  static constexpr size_t KEEP_IDLE = 8;
  static constexpr std::chrono::seconds LINGER{10};

  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool woken = cv_.wait_for(lock, LINGER, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) {
        if (stopping_ || (!woken && idle_ >= KEEP_IDLE)) return;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  void reap(std::unique_lock<std::mutex>&) {
    std::erase_if(threads_, [](Running& r) {
      if (!r.done->load()) return false;
      r.thread.join();
      return true;
    });
  }

  const int stop_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<Running> threads_;
};

// The connection's socket as the library reads and writes it: reads end at the request's
// deadline and budget, or when the listener stops; writes wait at most the write time-out.
class LocalServer::ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, const ServerLimits& limits, int stop_fd) : c_(c), limits_(limits), stop_fd_(stop_fd) {}

  bool is_readable() const override { return buffered() > 0 || wait(POLLIN, c_.deadline, true); }
  bool is_writable() const override { return wait(POLLOUT, Clock::now() + limits_.write_timeout, false); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.budget == 0) {
      c_.over_budget = true;
      return -1;
    }
    while (buffered() == 0) {
      if (!wait(POLLIN, c_.deadline, true)) {
        c_.timed_out = Clock::now() >= c_.deadline;
        return -1;
      }
      const ssize_t n = ::recv(c_.fd, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min({size, buffered(), c_.budget});
    std::memcpy(ptr, buf_ + begin_, n);
    begin_ += n;
    c_.budget -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!is_writable()) return -1;
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer_ip;
    port = c_.peer_port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return;
    ip = ip_text(sa);
    port = port_of(sa);
  }

  socket_t socket() const override { return c_.fd; }

  // After a reply sent before the request's body was read: the client may still be sending it,
  // and closing with unread data would reset the connection before it reads the reply. Reads
  // and drops what comes until the client closes, up to the request's deadline and a budget.
  void drain(size_t budget) {
    ::shutdown(c_.fd, SHUT_WR);
    c_.budget = budget;
    char sink[4096];
    while (read(sink, sizeof sink) > 0) {
    }
  }

  // True once the next request's first byte is there, within the idle time-out.
  bool next_request() const { return buffered() > 0 || wait(POLLIN, Clock::now() + limits_.idle_timeout, true); }

 private:
  size_t buffered() const { return end_ - begin_; }

  // Until the socket is ready for `events` (or reports an error or hang-up, which the next call
  // on it shows); false at `until` or, when `stoppable`, once the listener has stopped.
  bool wait(short events, Clock::time_point until, bool stoppable) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{c_.fd, events, 0}, {stop_fd_, POLLIN, 0}};
      const int rc = ::poll(fds, stoppable ? 2 : 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (rc < 0 && errno != EINTR) return false;
      if (rc <= 0) continue;
      if (stoppable && (fds[1].revents & POLLIN)) return false;
      if (fds[0].revents) return true;
    }
  }

  Conn& c_;
  const ServerLimits& limits_;
  const int stop_fd_;
  char buf_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

namespace {

void set_phase(std::mutex& mu, LocalServer::Conn& c, Phase p) {
  std::lock_guard lock(mu);
  c.phase = p;
  c.since = Clock::now();
}

// The request as sent, where the library was shown it without its form type.
const httplib::Request& as_sent(const httplib::Request& req, std::optional<httplib::Request>& copy) {
  if (!CURRENT || CURRENT->hidden_types.empty()) return req;
  copy.emplace(req);
  for (const auto& t : CURRENT->hidden_types) copy->headers.emplace("Content-Type", t);
  return *copy;
}

}  // namespace

LocalServer::LocalServer(ServerLimits limits) : limits_(std::move(limits)) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  new_task_queue = [this] { return new Threads(stop_fd_); };
  set_payload_max_length(limits_.max_body);
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(limits_.idle_timeout).count()));
  httplib::Server::set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return on_head(req, res); });
  httplib::Server::set_error_handler(HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
    if (Conn* c = CURRENT) {
      const bool in_head = c->phase == Phase::Head;
      set_phase(mu_, *c, Phase::Answering);
      if (c->timed_out || c->over_budget) {
        c->close_after = true;
        if (c->timed_out) {
          set_json(res, 408, "the request did not arrive whole within " + text::duration_text(limits_.request_deadline));
        } else if (in_head) {
          set_json(res, 431, "request head too large: the limit is " + std::to_string(limits_.max_head) + " bytes");
        } else {
          set_json(res, 413, body_too_large_error(limits_.max_body));
        }
        return HandlerResponse::Handled;
      }
    }
    std::optional<httplib::Request> copy;
    return error_handler_ ? error_handler_(as_sent(req, copy), res) : HandlerResponse::Unhandled;
  }));
}

LocalServer::~LocalServer() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void LocalServer::serve(Handler handler) {
  handler_ = std::move(handler);
  auto run = [this](const httplib::Request& req, httplib::Response& res) {
    if (CURRENT) set_phase(mu_, *CURRENT, Phase::Answering);
    // A chunked body is only known whole once read; its framing is not counted.
    if (req.body.size() > limits_.max_body) {
      if (CURRENT) CURRENT->close_after = true;
      set_json(res, 413, body_too_large_error(limits_.max_body));
      res.set_header("Connection", "close");
      return;
    }
    std::optional<httplib::Request> copy;
    handler_(as_sent(req, copy), res);
  };
  Get(".*", run);
  Post(".*", run);
}

void LocalServer::set_gate(HandlerWithResponse gate) { gate_ = std::move(gate); }

void LocalServer::set_error_handler(HandlerWithResponse handler) { error_handler_ = std::move(handler); }

size_t LocalServer::open_connections() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

bool LocalServer::admit(Conn& c) {
  std::lock_guard lock(mu_);
  size_t from_peer = 0, ordinary = 0, reserved = 0;
  for (const Conn* o : conns_) {
    if (o->evicted) continue;
    ++(o->reserved ? reserved : ordinary);
    if (!o->reserved && o->peer_ip == c.peer_ip) ++from_peer;
  }
  // The connection that has waited longest on its client, among those `fits`.
  auto longest_waiting = [this](auto fits) {
    Conn* found = nullptr;
    for (Conn* o : conns_) {
      if (o->evicted || o->phase == Phase::Answering || !fits(*o)) continue;
      if (!found || o->since < found->since) found = o;
    }
    return found;
  };
  // Its thread sees the end of its stream and closes the socket; the descriptor stays open,
  // and so cannot name another socket, until that thread has left this list.
  auto evict = [](Conn* o) {
    o->evicted = true;
    ::shutdown(o->fd, SHUT_RDWR);
  };
  Conn* room = nullptr;
  bool full = false;
  if (from_peer >= limits_.per_peer) {
    full = true;
    room = longest_waiting([&](const Conn& o) { return !o.reserved && o.peer_ip == c.peer_ip; });
  } else if (ordinary >= limits_.total) {
    full = true;
    room = longest_waiting([](const Conn& o) { return !o.reserved; });
  }
  if (full && !room) {
    if (reserved >= limits_.reserved) {
      room = longest_waiting([](const Conn& o) { return o.reserved; });
      if (!room) return false;
    }
    c.reserved = true;
  }
  if (room) evict(room);
  c.since = Clock::now();
  conns_.push_back(&c);
  return true;
}

void LocalServer::release(Conn& c) {
  std::lock_guard lock(mu_);
  conns_.remove(&c);
}

bool LocalServer::process_and_close_socket(socket_t sock) {
  Conn c;
  c.fd = sock;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    c.peer_ip = ip_text(sa);
    c.peer_port = port_of(sa);
  }
  // A reply goes out in two writes (head, body): without this, the second waits for the
  // client's delayed acknowledgement of the first on a kept-alive connection.
  const int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  bool ret = false;
  if (!NO_THREAD && admit(c)) {
    CURRENT = &c;
    ConnStream strm(c, limits_, stop_fd_);
    for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
      if (!strm.next_request()) break;
      set_phase(mu_, c, Phase::Head);
      c.deadline = Clock::now() + limits_.request_deadline;
      c.budget = limits_.max_head;
      c.over_budget = c.timed_out = c.close_after = false;
      c.hidden_types.clear();
      bool closed = false;
      ret = process_request(strm, count == 1, closed, [&c](httplib::Request& req) {
        // The library would parse these itself, within a much smaller limit than ours.
        auto range = req.headers.equal_range("Content-Type");
        for (auto it = range.first; it != range.second; ++it) {
          if (is_form_type(it->second)) {
            for (auto h = range.first; h != range.second; ++h) c.hidden_types.push_back(h->second);
            req.headers.erase(range.first, range.second);
            break;
          }
        }
      });
      if (c.close_after && !c.timed_out) {
        set_phase(mu_, c, Phase::Body);
        strm.drain(2 * limits_.max_body + limits_.max_head);
      }
      if (!ret || closed || c.close_after || c.timed_out || c.over_budget) break;
      set_phase(mu_, c, Phase::Idle);
    }
    CURRENT = nullptr;
    release(c);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

httplib::Server::HandlerResponse LocalServer::on_head(const httplib::Request& req, httplib::Response& res) {
  Conn* c = CURRENT;
  if (c) {
    set_phase(mu_, *c, Phase::Body);
    // Room for the chunk framing of a chunked body.
    c->budget = limits_.max_body + limits_.max_head;
  }
  // Answered before its body was read: the connection cannot go on past the unread body.
  auto answered = [&](int status, const std::string& error) {
    if (c) {
      set_phase(mu_, *c, Phase::Answering);
      c->close_after = true;
    }
    set_json(res, status, error);
    res.set_header("Connection", "close");
    return HandlerResponse::Handled;
  };
  if (c && c->reserved && !(req.method == "GET" && req.target == limits_.reserved_target))
    return answered(503, "too many connections to the daemon; try again shortly");
  const bool chunked = is_chunked(req);
  std::optional<uint64_t> length;
  const bool has_length = req.has_header("Content-Length");
  if (has_length) length = text::parse_u64(text::trim(req.get_header_value("Content-Length")));
  if (gate_) {
    std::optional<httplib::Request> copy;
    if (gate_(as_sent(req, copy), res) == HandlerResponse::Handled) {
      if (c) set_phase(mu_, *c, Phase::Answering);
      const bool body_follows = chunked || (has_length ? length.value_or(1) > 0 : reads_body(req.method));
      if (body_follows) {
        if (c) c->close_after = true;
        res.set_header("Connection", "close");
      }
      return HandlerResponse::Handled;
    }
  }
  if (has_length && !length) return answered(400, "invalid Content-Length: " + req.get_header_value("Content-Length"));
  if (!chunked && !length && reads_body(req.method))
    return answered(411, "a request body needs a Content-Length header (or Transfer-Encoding: chunked)");
  if (!chunked && length && *length > limits_.max_body) return answered(413, body_too_large_error(limits_.max_body));
  return HandlerResponse::Unhandled;
}

}  // namespace sync_daemon
