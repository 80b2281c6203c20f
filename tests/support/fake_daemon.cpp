#include "support/fake_daemon.hpp"

#include "support/ports.hpp"

namespace qvtest {

FakeDaemon::FakeDaemon() {
  for (const char* route : {"/notify", "/register", "/branch-switch", "/git-sync", "/git-state-sync"}) {
    svc_.handle("POST", route, [this](const Recorded&) {
      const int status = status_.load();
      Reply r = status < 400 ? Reply::json(status, {{"ok", true}})
                             : Reply::json(status, {{"error", "refused by the stand-in"}});
      return r.after(std::chrono::milliseconds(delay_ms_.load()));
    });
  }
}

std::string FakeDaemon::addr() const { return "127.0.0.1:" + std::to_string(svc_.port()); }

void FakeDaemon::answer(int status, std::chrono::milliseconds delay) {
  status_ = status;
  delay_ms_ = delay.count();
}

std::string closed_addr() {
  // Held for the whole test program, so that no listener of another test takes it meanwhile.
  static const ReservedPort never_listened;
  return never_listened.addr();
}

}  // namespace qvtest
