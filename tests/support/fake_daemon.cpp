#include "support/fake_daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace qvtest
