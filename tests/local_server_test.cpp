// The daemon's HTTP server with real sockets on 127.0.0.1: clients that drip their requests,
// hold connections or send bodies without a length must not hold the interface.
#include "bin/quorvane-sync/daemon/local_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "support/raw_http.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
using sync_daemon::LocalServer;
using sync_daemon::ServerLimits;
using qvtest::RawConn;
using Clock = std::chrono::steady_clock;

// A server whose handler answers what it received; targets under /block wait until released.
struct TestServer {
  LocalServer svr;
  uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool released = false;
  std::jthread loop;

  explicit TestServer(const ServerLimits& limits) : svr(limits) {
    svr.serve([this](const httplib::Request& req, httplib::Response& res) {
      if (req.target.starts_with("/block")) {
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }
      const qv::Json seen = {{"target", req.target},
                             {"bytes", req.body.size()},
                             {"type", req.get_header_value("Content-Type")}};
      res.set_content(json::compact(seen), "application/json");
    });
    port = static_cast<uint16_t>(svr.bind_to_any_port("127.0.0.1"));
    loop = std::jthread([this] { svr.listen_after_bind(); });
    EXPECT_TRUE(qvtest::wait_for([&] { return svr.is_running(); }, 5s));
  }
  ~TestServer() {
    release();
    svr.stop();
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool wait_holding(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return holding >= n; });
  }
};

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Connected, with a request begun and not finished.
std::unique_ptr<RawConn> dripper(uint16_t port) {
  auto c = std::make_unique<RawConn>(port);
  EXPECT_TRUE(c->send("POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a"));
  return c;
}

TEST(LocalServer, HealthAnswersWhileManyClientsDripTheirRequests) {
  ServerLimits limits;
  limits.request_deadline = 60s;
  TestServer s(limits);
  // More than any fixed pool of connection threads would hold.
  std::vector<std::unique_ptr<RawConn>> drippers;
  for (int i = 0; i < 24; ++i) drippers.push_back(dripper(s.port));
  ASSERT_TRUE(qvtest::wait_for([&] { return s.svr.open_connections() == 24; }, 5s));
  for (auto& d : drippers) EXPECT_TRUE(d->send("a"));
  for (const char* target : {"/healthz", "/status"}) {
    SCOPED_TRACE(target);
    RawConn c(s.port);
    ASSERT_TRUE(c.send(get(target)));
    const auto before = Clock::now();
    auto r = c.reply(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(Clock::now() - before, 3s);
  }
  // The drippers are still connected, nowhere near their deadline: the listener stops anyway.
  s.svr.stop();
  s.loop.join();
  EXPECT_EQ(s.svr.open_connections(), 0u);
}

TEST(LocalServer, ARequestMustArriveWholeWithinItsDeadline) {
  ServerLimits limits;
  limits.request_deadline = 400ms;
  TestServer s(limits);
  struct Case {
    const char* what;
    std::string start;
  };
  const Case cases[] = {
      {"head dripped a byte at a time", "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {"body dripped a byte at a time", "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(s.port);
    const auto start = Clock::now();
    ASSERT_TRUE(conn.send(c.start));
    // Faster than any per-read time-out would ever notice.
    while (!conn.closed_within(40ms) && Clock::now() - start < 10s) (void)conn.send("a");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 5s);
    auto r = conn.reply(0ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->body, R"({"error":"the request did not arrive whole within 400ms"})");
  }
  // The server goes on answering.
  RawConn after(s.port);
  ASSERT_TRUE(after.send(get("/healthz")));
  auto r = after.reply(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(LocalServer, AConnectionWaitingOnItsClientMakesRoomForANewOne) {
  ServerLimits limits;
  limits.request_deadline = 60s;
  limits.per_peer = 2;
  limits.total = 2;
  limits.reserved = 0;
  TestServer s(limits);
  RawConn idle(s.port);
  ASSERT_TRUE(qvtest::wait_for([&] { return s.svr.open_connections() == 1; }, 5s));
  auto partial = dripper(s.port);
  ASSERT_TRUE(qvtest::wait_for([&] { return s.svr.open_connections() == 2; }, 5s));

  RawConn health(s.port);
  ASSERT_TRUE(health.send(get("/healthz")));
  auto r = health.reply(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The one that waited longest went; the other is still there.
  EXPECT_TRUE(idle.closed_within(3s));
  EXPECT_FALSE(partial->closed_within(100ms));
}

TEST(LocalServer, ConnectionsAreBoundedPerPeerAndInTotal) {
  ServerLimits limits;
  limits.request_deadline = 60s;
  limits.per_peer = 2;
  limits.total = 3;
  limits.reserved = 1;
  limits.reserved_target = "/block/health";
  TestServer s(limits);
  // Two requests from 127.0.0.1 being answered fill its share.
  RawConn a1(s.port), a2(s.port);
  ASSERT_TRUE(a1.send(get("/block/a1")));
  ASSERT_TRUE(a2.send(get("/block/a2")));
  ASSERT_TRUE(s.wait_holding(2));
  {
    // Past its share, 127.0.0.1 gets only the reserved route.
    RawConn a3(s.port);
    ASSERT_TRUE(a3.send(get("/status")));
    auto r = a3.reply(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"error":"too many connections to the daemon; try again shortly"})");
  }
  ASSERT_TRUE(qvtest::wait_for([&] { return s.svr.open_connections() == 2; }, 5s));
  // Another peer address still has room of its own, up to the total.
  RawConn b1(s.port, "127.0.0.2");
  ASSERT_TRUE(b1.connected());
  ASSERT_TRUE(b1.send(get("/block/b1")));
  ASSERT_TRUE(s.wait_holding(3));
  // Past the total, the reserved connection serves the reserved route.
  RawConn health(s.port, "127.0.0.3");
  ASSERT_TRUE(health.send(get("/block/health")));
  ASSERT_TRUE(s.wait_holding(4));
  // Every connection is being answered and the reserve is used: a new one is closed at accept.
  RawConn refused(s.port, "127.0.0.4");
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closed_within(3s));
  EXPECT_EQ(s.svr.open_connections(), 4u);

  s.release();
  for (RawConn* c : {&a1, &a2, &b1, &health}) {
    auto r = c->reply(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST(LocalServer, LengthsLimitsAndFormBodies) {
  ServerLimits limits;
  // A request the server waited on would show as a missing reply, long before this.
  limits.request_deadline = 60s;
  limits.max_body = 64u << 10;
  TestServer s(limits);
  const std::string big(9000, 'x');
  const std::string head = "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  qvtest::expect_raw_replies(s.port, {
      {"no Content-Length", head + "\r\n", 411,
       R"j({"error":"a request body needs a Content-Length header (or Transfer-Encoding: chunked)"})j", true},
      {"a transfer coding that is not chunked", head + "Transfer-Encoding: gzip\r\n\r\n", 411,
       R"j({"error":"a request body needs a Content-Length header (or Transfer-Encoding: chunked)"})j", true},
      {"a GET needs none", get("/healthz"), 200, R"({"bytes":0,"target":"/healthz","type":""})"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200,
       R"({"bytes":5,"target":"/notify","type":""})"},
      {"url-encoded form over 8 KiB",
       head + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n\r\n" + big, 200,
       R"({"bytes":9000,"target":"/notify","type":"application/x-www-form-urlencoded"})"},
      {"multipart over 8 KiB, not even multipart",
       head + "Content-Type: multipart/form-data; boundary=zz\r\nContent-Length: 9000\r\n\r\n" + big, 200,
       R"({"bytes":9000,"target":"/notify","type":"multipart/form-data; boundary=zz"})"},
      {"declared over the limit, nothing sent", head + "Content-Length: 65537\r\n\r\n", 413,
       R"({"error":"request body too large: the limit is 65536 bytes"})", true},
      {"chunked over the limit", head + "Transfer-Encoding: chunked\r\n\r\n11170\r\n" + std::string(70000, 'y') + "\r\n0\r\n\r\n",
       413, R"({"error":"request body too large: the limit is 65536 bytes"})", true},
      {"chunked far over the limit, still coming", head + "Transfer-Encoding: chunked\r\n\r\n30d40\r\n" + std::string(200000, 'y'),
       413, R"({"error":"request body too large: the limit is 65536 bytes"})", true},
      {"a head of endless headers", head + [] {
         std::string lines;
         for (int i = 0; i < 10000; ++i) lines += "X-Flood: b\r\n";
         return lines;
       }() + "\r\n", 431, R"({"error":"request head too large: the limit is 65536 bytes"})", true},
      {"invalid length", head + "Content-Length: 12abc\r\n\r\n", 400, R"({"error":"invalid Content-Length: 12abc"})", true},
  });
}

}  // namespace
