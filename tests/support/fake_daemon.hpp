#pragma once
// A recording stand-in for the local sync daemon on 127.0.0.1 with an ephemeral port: every
// POST route answers 200 {"ok": true} unless told to answer another status, or late.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace qvtest {

class FakeDaemon {
 public:
  FakeDaemon();

  // "127.0.0.1:<port>", the form of QUORVANE_DAEMON_ADDR.
  std::string addr() const;
  // Every later request to any route answers `status` with a refusal body (200: {"ok": true}),
  // after `delay`.
  void answer(int status, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Every request, in order.
  std::vector<Recorded> requests() const { return svc_.requests(); }
  FakeService& service() { return svc_; }

 private:
  FakeService svc_;
  std::atomic<int> status_{200};
  std::atomic<int64_t> delay_ms_{0};
};

// A 127.0.0.1 address on which nothing listens: a port reserved for the life of the test program
// (never give it to a daemon; see ReservedPort).
std::string closed_addr();

}  // namespace qvtest
