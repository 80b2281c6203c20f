#pragma once
// A plain TCP client for tests that must send HTTP the way a careless or hostile client does:
// partial heads, bytes dripped one at a time, bodies without a length.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct RawReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port, from `source` (another loopback address) when given.
  explicit RawConn(uint16_t port, const std::optional<std::string>& source = std::nullopt);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False once the peer no longer takes data.
  bool send(const std::string& bytes);
  // One reply (its body by Content-Length, else to the end), when it is whole within the time.
  std::optional<RawReply> reply(std::chrono::milliseconds within);
  // True when the peer closes (or resets) the connection within the time; what it sent first is
  // kept for `reply`.
  bool closed_within(std::chrono::milliseconds within);

 private:
  // Reads what is there within the time; false at the end of the stream or on an error.
  bool read_some(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  bool eof_ = false;
  std::string in_;
};

// One request, sent whole on a connection of its own, and the reply it must get.
struct RawCase {
  const char* what;
  std::string request;
  int status;
  std::string body;
  // The server ends the connection after the reply.
  bool closes = false;
};

// Checks each case in turn; every reply must come whole within `within` of sending.
void expect_raw_replies(uint16_t port, const std::vector<RawCase>& cases,
                        std::chrono::milliseconds within = std::chrono::seconds(3));

}  // namespace qvtest
