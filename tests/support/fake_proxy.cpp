/*
 * Accepts HTTP proxy connections on a loopback port, notes each parsed request and passes the
 * bytes on to its target. The constructor binds and starts the accept thread, which gives each
 * client a worker thread running serve: it reads one request head, records it, connects to the
 * target and then relays both ways until one side ends. The accept thread, the workers and the
 * test share the records and the set of open client sockets under `mu_`. Shutdown relies on that
 * set to wake workers that are blocked on a client.
 */
#include "support/fake_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "util/text.hpp"

namespace qvtest {

namespace {

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test program.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Without this, a failure on the last address would return the number of a closed descriptor
    // instead of -1.
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Copies bytes both ways until either side ends.
void relay(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, 200) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // poll reports POLLHUP and POLLERR unasked. Reading then gives any bytes still queued, and
      // after them 0 or -1, which ends the relay.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!send_all(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace

std::optional<std::string> ProxyRecord::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::ascii_iequal(k, name)) return v;
  return std::nullopt;
}

FakeProxy::FakeProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  // The bind above asked for port 0, so the kernel picked a free one; getsockname is how the
  // number gets back here.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeProxy::~FakeProxy() {
  // The order matters: with the accept thread joined, no worker or socket can be added. Shutting
  // the client sockets down then wakes workers waiting in recv. The joins run without `mu_`,
  // because a finishing worker needs it.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  ::close(listen_fd_);
}

std::string FakeProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeProxy::route_all_to(uint16_t port) { route_all_to_ = port; }

std::vector<ProxyRecord> FakeProxy::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void FakeProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at `stopping_` again when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lock(mu_);
    open_fds_.insert(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void FakeProxy::serve(int client) {
  // Every return from serve goes through here. Erasing and closing under one lock keeps the
  // destructor from shutting down a descriptor number that has already been closed and reused.
  auto finish = [&](int upstream) {
    if (upstream >= 0) ::close(upstream);
    std::lock_guard lock(mu_);
    open_fds_.erase(client);
    ::close(client);
  };
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return finish(-1);
    head.append(buf, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return finish(-1);
  // The last recv may have taken bytes past the blank line, such as the start of a body. They have
  // left the socket, so they are kept to be sent before relaying starts.
  std::string rest = head.substr(end + 4);
  head.resize(end);

  ProxyRecord rec;
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return finish(-1);
  rec.method = request_line.substr(0, sp1);
  rec.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = request_line.substr(sp2 + 1);
  std::vector<std::string> lines;
  for (size_t pos = line_end == std::string::npos ? head.size() : line_end + 2; pos < head.size();) {
    size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      rec.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    if (e == std::string::npos) break;
    pos = e + 2;
  }
  {
    // Recorded before the target is checked or reached, so requests answered with 400 or 502
    // appear too.
    std::lock_guard lock(mu_);
    records_.push_back(rec);
  }

  std::string host, port, path;
  if (rec.method == "CONNECT") {
    size_t colon = rec.target.rfind(':');
    host = rec.target.substr(0, colon);
    port = colon == std::string::npos ? "443" : rec.target.substr(colon + 1);
  } else {
    std::string_view t = rec.target;
    if (!t.starts_with("http://")) {
      static const char bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(client, bad, sizeof bad - 1);
      return finish(-1);
    }
    t.remove_prefix(7);
    // For "h.test:81/a" the slash is at 9, giving "h.test:81" and "/a"; the colon at 6 then gives
    // host "h.test" and port "81".
    size_t slash = t.find('/');
    std::string auth(t.substr(0, slash));
    path = slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
    size_t colon = auth.rfind(':');
    host = auth.substr(0, colon);
    port = colon == std::string::npos ? "80" : auth.substr(colon + 1);
  }
  // "[::1]:443" has left "[::1]" as the host, and getaddrinfo takes the address without its
  // brackets.
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  // Zero means no forced port, so the host the client named is used.
  if (uint16_t forced = route_all_to_.load()) {
    host = "127.0.0.1";
    port = std::to_string(forced);
  }
  int up = connect_to(host, port);
  if (up < 0) {
    static const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(client, bad, sizeof bad - 1);
    return finish(-1);
  }
  if (rec.method == "CONNECT") {
    static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!send_all(client, ok, sizeof ok - 1)) return finish(up);
    if (!rest.empty() && !send_all(up, rest.data(), rest.size())) return finish(up);
  } else {
    // One request per connection, so that every request passes through the recording above.
    std::string fwd = rec.method + " " + path + " " + version + "\r\n";
    // Headers meant for the proxy itself stop here. The client's Connection header is replaced by
    // "close", which asks the target to end the connection after its reply, and that end is what
    // makes relay return.
    for (const auto& [k, v] : rec.headers) {
      const bool hop = text::ascii_iequal(k, "Proxy-Authorization") || text::ascii_iequal(k, "Proxy-Connection") ||
                       text::ascii_iequal(k, "Connection");
      if (!hop) fwd += k + ": " + v + "\r\n";
    }
    fwd += "Connection: close\r\n\r\n";
    fwd += rest;
    if (!send_all(up, fwd.data(), fwd.size())) return finish(up);
  }
  relay(client, up);
  finish(up);
}

}  // namespace qvtest
