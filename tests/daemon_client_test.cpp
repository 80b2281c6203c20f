// The local daemon client: one POST, success below 400, and every other outcome the one
// "daemon unreachable" error with the reason beneath it.
#include "bin/quorvane-sync/client/daemon_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_daemon.hpp"
#include "support/scoped_env.hpp"

using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

TEST(DaemonClient, PostsTheCompactBodyAndTakesAnyStatusBelowFourHundred) {
  qvtest::FakeDaemon daemon;
  const qv::Json body = {{"paths", {"b", "a", "b"}}, {"repo", "/r"}};
  for (int status : {200, 202, 204, 399}) {
    SCOPED_TRACE(status);
    daemon.answer(status);
    auto r = daemon_client::post_to(daemon.addr(), "/notify", body, 2s);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  }
  auto reqs = daemon.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/notify");
  EXPECT_EQ(reqs[0].body, R"({"paths":["b","a","b"],"repo":"/r"})");
  EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
}

TEST(DaemonClient, FailuresAreOneMessageWithTheReasonAsCause) {
  qvtest::FakeDaemon daemon;
  daemon.answer(400);
  auto refused_status = daemon_client::post_to(daemon.addr(), "/notify", qv::Json::object(), 2s);
  ASSERT_FALSE(refused_status.ok());
  EXPECT_EQ(refused_status.error().message(), "daemon unreachable at " + daemon.addr());
  ASSERT_EQ(refused_status.error().chain().size(), 2u);
  EXPECT_THAT(refused_status.error().chain()[1], HasSubstr("400"));

  const std::string nobody = qvtest::closed_addr();
  auto refused = daemon_client::post_to(nobody, "/notify", qv::Json::object(), 2s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "daemon unreachable at " + nobody);
  EXPECT_THAT(refused.error().chain().back(), HasSubstr("onnect"));

  // A daemon that takes the connection and never answers in time.
  daemon.answer(200, 3s);
  const auto start = std::chrono::steady_clock::now();
  auto slow = daemon_client::post_to(daemon.addr(), "/notify", qv::Json::object(), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "daemon unreachable at " + daemon.addr());
  EXPECT_THAT(slow.error().chain().back(), HasSubstr("timed out"));

  // A limit of zero is the shortest wait, never an endless one (the health probe's remaining
  // time can reach zero).
  const auto zero_start = std::chrono::steady_clock::now();
  auto zero = daemon_client::get_from(daemon.addr(), "/healthz", 0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - zero_start, 2s);
  EXPECT_FALSE(zero.ok());
}

TEST(DaemonClient, NeverFollowsARedirectNorUsesAProxy) {
  qvtest::FakeDaemon elsewhere;
  qvtest::FakeService daemon;
  daemon.set_default("POST", "/notify",
                     qvtest::Reply::json(307, qv::Json::object()).header("Location", "http://" + elsewhere.addr() + "/notify"));
  // A proxy that would refuse everything: a local daemon never goes through it.
  qvtest::ScopedEnv proxy("http_proxy", "http://" + qvtest::closed_addr());
  qvtest::ScopedEnv proxy_upper("HTTP_PROXY", "http://" + qvtest::closed_addr());
  const std::string addr = "127.0.0.1:" + std::to_string(daemon.port());
  auto r = daemon_client::post_to(addr, "/notify", qv::Json::object(), 2s);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(daemon.count("POST", "/notify"), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(DaemonClient, PostDaemonGoesToTheConfiguredAddress) {
  qvtest::FakeDaemon daemon;
  // The address is read once per process; this program reads it here first.
  qvtest::ScopedEnv addr("QUORVANE_DAEMON_ADDR", daemon.addr());
  EXPECT_TRUE(daemon_client::post_daemon("/git-sync", {{"repo", "/r"}}).ok());
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0].target, "/git-sync");
}

}  // namespace
