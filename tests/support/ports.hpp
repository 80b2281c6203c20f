#pragma once
// Loopback ports without races: a daemon started on "127.0.0.1:0" names the port the system gave
// it in its start-up line, read back here; where a program must be told its address before it
// starts, a reserved port keeps every other socket off it until then.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qvtest {

// The daemon address text every test and benchmark daemon is started with.
inline constexpr const char* ANY_LOOPBACK_PORT = "127.0.0.1:0";

// The port in the last "quorvane-sync daemon listening on http://{}" line of `log` past its first
// `from` bytes (what earlier daemons wrote to the same log), once one is there within the time;
// 0 when none is.
uint16_t announced_port(const std::filesystem::path& log, std::chrono::milliseconds within, size_t from = 0);

// A loopback port held bound (never listening) for this object's life: connecting to it is
// refused, no other socket of the machine gets it, and only a listener that sets SO_REUSEADDR,
// as the daemon does, may bind it meanwhile.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the form of QUORVANE_DAEMON_ADDR.
  std::string addr() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qvtest
