/*
 * Talks to a loopback server over a plain blocking socket and cuts replies out of a byte buffer.
 * `reply` and `closed_within` both receive through `read_some`, which appends to `in_` and sets
 * `eof_`, so bytes that come early or belong to a later reply stay buffered. A failed bind or
 * connect leaves `fd_` at -1, after which sends return false and no reply is found.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace qvtest {

using Clock = std::chrono::steady_clock;

RawConn::RawConn(uint16_t port, const std::optional<std::string>& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source->c_str(), &from.sin_addr);
    // The port stays 0, so the kernel picks a free one and only the source address is fixed.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(const std::string& bytes) {
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test program.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

bool RawConn::read_some(Clock::time_point until) {
  if (fd_ < 0 || eof_) return false;
  for (;;) {
    // Rounded down, so under a millisecond counts as time up. True therefore doesn't promise new
    // bytes, and callers check the clock themselves.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc == 0;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly close, negative a failure such as a reset. Both set `eof_`, which also
    // completes a reply without a length.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::optional<RawReply> RawConn::reply(std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  for (;;) {
    const auto end = in_.find("\r\n\r\n");
    if (end != std::string::npos) {
      RawReply r;
      r.head = in_.substr(0, end);
      // In "HTTP/1.1 200 OK" the code starts at offset 9 and `atoi` stops at the space. Other
      // heads keep status 0.
      if (r.head.rfind("HTTP/1.", 0) == 0 && r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
      std::optional<size_t> length;
      for (size_t at = r.head.find("\r\n"); at != std::string::npos; at = r.head.find("\r\n", at + 2)) {
        // The last header has no line end in `head`; the count then becomes huge and `substr`
        // stops at the end of the string.
        const std::string line = r.head.substr(at + 2, r.head.find("\r\n", at + 2) - at - 2);
        if (line.size() > 15 && (line.rfind("Content-Length:", 0) == 0 || line.rfind("content-length:", 0) == 0))
          length = std::strtoull(line.c_str() + 15, nullptr, 10);
      }
      const size_t have = in_.size() - end - 4;
      // With a length of 5 and 8 bytes there, the body takes 5 and 3 stay in `in_` for the next
      // call.
      if ((length && have >= *length) || (!length && eof_)) {
        r.body = in_.substr(end + 4, length.value_or(have));
        in_.erase(0, end + 4 + r.body.size());
        return r;
      }
    }
    // Checked after parsing, so a whole reply already buffered is returned even when the stream
    // has ended.
    if (eof_ || fd_ < 0 || Clock::now() >= until) return std::nullopt;
    read_some(until);
  }
}

bool RawConn::closed_within(std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  while (read_some(until) && Clock::now() < until) {
  }
  return eof_ || fd_ < 0;
}

void expect_raw_replies(uint16_t port, const std::vector<RawCase>& cases, std::chrono::milliseconds within) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(port);
    // Started before the send, so the limit below covers sending as well as waiting.
    const auto before = Clock::now();
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.reply(within);
    ASSERT_TRUE(r);
    EXPECT_LT(Clock::now() - before, within);
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(r->body, c.body);
    if (c.closes) EXPECT_TRUE(conn.closed_within(within));
  }
}

}  // namespace qvtest
