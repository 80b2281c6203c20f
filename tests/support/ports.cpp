/*
 * Finds a daemon's port by polling its log for the start-up line, or holds a port chosen by the
 * system by keeping a socket bound to it.
 */
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "util/text.hpp"

namespace qvtest {

uint16_t announced_port(const std::filesystem::path& log, std::chrono::milliseconds within, size_t from) {
  static constexpr std::string_view LINE = "quorvane-sync daemon listening on http://";
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // The log is reopened and read whole on each round, so a file that does not exist yet just
    // means another try.
    std::ifstream in(log, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    if (auto at = text.rfind(LINE); at != std::string::npos && at >= from) {
      const auto end = text.find('\n', at);
      // Waiting for the newline avoids reading a half-written port, such as 41 from a line that
      // will end in 4100.
      if (end != std::string::npos) {
        const std::string addr = text.substr(at + LINE.size(), end - at - LINE.size());
        const auto colon = addr.rfind(':');
        if (colon != std::string::npos) {
          const auto port = text::parse_u64(std::string_view(addr).substr(colon + 1));
          if (port && *port > 0 && *port <= 65535) return static_cast<uint16_t>(*port);
        }
      }
    }
    // Checked after the read, so the log is looked at once even when the time allowed is zero.
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at zero, which asks the system to pick one, and getsockname() reads back the
  // choice. If either call fails, port_ stays 0.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ReservedPort::addr() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace qvtest
