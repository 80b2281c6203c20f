// Per-request cost of the daemon's local HTTP server (a thread per connection, a deadline and
// budget per request) beside cpp-httplib's stock server with a pool of 8 threads, both answering
// a small JSON body at once: N GETs on a new connection each, and N on one kept-alive
// connection. Then the daemon's server again while 16 clients hold half-sent requests, which
// would take every thread of the stock pool.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bin/quorvane-sync/daemon/local_server.hpp"

using Clock = std::chrono::steady_clock;

namespace {

const char* const BODY = R"({"ok":true,"pid":1,"version":"0"})";

void answer(const httplib::Request&, httplib::Response& res) { res.set_content(BODY, "application/json"); }

template <class Server>
struct Running {
  Server& svr;
  int port;
  std::thread loop;
  explicit Running(Server& s) : svr(s), port(s.bind_to_any_port("127.0.0.1")), loop([this] { svr.listen_after_bind(); }) {
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Running() {
    svr.stop();
    loop.join();
  }
};

// Microseconds per request for `n` GETs, each on a new connection or all on one.
double per_request_us(int port, int n, bool keep_alive) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(keep_alive);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = c.Get("/healthz");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "local-server-bench: request %d failed\n", i);
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

int drip(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char partial[] = "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::send(fd, partial, sizeof partial - 1, 0) < 0) {
    std::fprintf(stderr, "local-server-bench: could not start a dripping client\n");
    std::exit(1);
  }
  return fd;
}

void row(const char* what, double ours, double reference) {
  std::printf("%-44s %10.1f us %10.1f us %8.3fx\n", what, ours, reference, ours / reference);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"local-server-bench"};
  int n = 2000;
  app.add_option("--requests", n, "requests per measure")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  sync_daemon::LocalServer ours;
  ours.serve(answer);
  httplib::Server stock;
  stock.new_task_queue = [] { return new httplib::ThreadPool(8); };
  stock.Get(".*", answer);
  Running<sync_daemon::LocalServer> a(ours);
  Running<httplib::Server> b(stock);

  std::printf("%d GET requests each; daemon server beside cpp-httplib's pooled server\n", n);
  std::printf("%-44s %13s %13s %9s\n", "measure", "daemon", "reference", "ratio");
  // Warm both up first.
  (void)per_request_us(a.port, 50, false);
  (void)per_request_us(b.port, 50, false);
  row("new connection per request", per_request_us(a.port, n, false), per_request_us(b.port, n, false));
  row("one kept-alive connection", per_request_us(a.port, n, true), per_request_us(b.port, n, true));

  const double idle = per_request_us(a.port, n, false);
  std::vector<int> drippers;
  for (int i = 0; i < 16; ++i) drippers.push_back(drip(a.port));
  row("new connection, 16 half-sent requests held", per_request_us(a.port, n, false), idle);
  std::printf("(the last row's reference is the daemon server without them; the pooled server answers\n"
              " nothing while 8 or more are held)\n");
  for (int fd : drippers) ::close(fd);
  return 0;
}
