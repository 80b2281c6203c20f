#pragma once
// A plain-HTTP proxy stand-in on 127.0.0.1 with an ephemeral port: forwards absolute-form
// requests and CONNECT tunnels to their targets and records what each one asked for.

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

struct ProxyRecord {
  std::string method;  // "CONNECT" for tunnels
  std::string target;  // absolute URL, or host:port for CONNECT
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;
};

class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  std::vector<ProxyRecord> records() const;
  // Sends every forwarded request and tunnel to 127.0.0.1:port whatever host it names, so that
  // tests can use target names (which never go direct) that resolve nowhere.
  void route_all_to(uint16_t port);

 private:
  void accept_loop();
  void serve(int client);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint16_t> route_all_to_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<ProxyRecord> records_;
  std::vector<std::thread> workers_;
  std::set<int> open_fds_;
};

}  // namespace qvtest
