// The MCP stdio bridge line by line against the gateway stand-in, with its clock in the test's
// hand: the agent's own initialize, session renewal after a 404, credential rotation after a 401,
// and the failure breaker's pauses and their ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bin/quorvane-cli/bridge.hpp"
#include "identity/repo_key.hpp"
#include "support/mcp_gateway.hpp"
#include "support/temp_home.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using namespace std::chrono_literals;

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { gw.accept("key-1"); }

  void sign_in(const qv::Json& record) { qvtest::write_file(repo_key::credentials_path(), record.dump()); }

  // A bridge on `gateway` starting with `credential`.
  void start(const std::string& gateway, const std::string& credential) {
    auto client = McpClient::with_scope(gateway, credential, ScopeContext::detect());
    ASSERT_TRUE(client) << client.error().to_string();
    b.emplace(
        std::move(client).value(),
        [this](const qv::Json& v) -> qv::Result<void> {
          out.push_back(v);
          return {};
        },
        [this](std::string_view line) { diag.emplace_back(line); }, [this] { return now; });
  }

  // Sends one request line; the reply it got, or null.
  qv::Json call(const qv::Json& id, const std::string& method = "tools/list") {
    const size_t before = out.size();
    qv::Json msg = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!id.is_discarded()) msg["id"] = id;
    EXPECT_TRUE(b->handle_line(msg.dump()));
    return out.size() > before ? out.back() : qv::Json();
  }
  static std::string message_of(const qv::Json& reply) { return reply["error"]["message"].get<std::string>(); }

  qvtest::TempHome home;
  qvtest::McpGateway gw;
  std::optional<bridge::Bridge> b;
  std::vector<qv::Json> out;
  std::vector<std::string> diag;
  bridge::Clock::time_point now = bridge::Clock::now();
};

TEST_F(Bridge, AgentsInitializeOpensTheSessionItGoesOnWith) {
  start(gw.url(), "key-1");
  qv::Json init = {{"id", 0}, {"jsonrpc", "2.0"}, {"method", "initialize"},
                   {"params", {{"protocolVersion", "2025-03-26"}, {"clientInfo", {{"name", "agent"}}}}}};
  ASSERT_TRUE(b->handle_line(init.dump()));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(call(1)["id"], 1);
  EXPECT_THAT(gw.methods(), ElementsAre("initialize", "tools/list"));
  EXPECT_FALSE(gw.requests()[0].header("Mcp-Session-Id"));
  EXPECT_EQ(gw.requests()[0].json()["params"]["clientInfo"]["name"], "agent");
  EXPECT_EQ(gw.requests()[1].header("Mcp-Session-Id"), "sess-1");

  // A forgotten session: one new session and one resend; the agent sees only the answer.
  gw.forget_sessions();
  auto reply = call("x");
  EXPECT_EQ(reply["id"], "x");
  EXPECT_TRUE(reply.contains("result"));
  EXPECT_THAT(gw.methods(), ElementsAre("initialize", "tools/list", "tools/list", "initialize", "tools/list"));
  EXPECT_EQ(gw.requests().back().header("Mcp-Session-Id"), "sess-2");

  // The agent's initialize answered 404: its readable detail, and no session of the bridge's own.
  gw.push_raw(qvtest::Reply::json(404, {{"message", "no such gateway"}}));
  ASSERT_TRUE(b->handle_line(init.dump()));
  EXPECT_EQ(message_of(out.back()), "Quorvane bridge: no such gateway");
  EXPECT_EQ(gw.sessions_opened(), 2u);
}

TEST_F(Bridge, RefusedCredentialMovesToTheNextOneOfTheSignIn) {
  sign_in({{"api_key", "key-1"}, {"auth_token", "tok"}, {"gateway_url", gw.url() + "/"}});
  gw.accept("tok");
  start(gw.url(), "key-1");
  EXPECT_TRUE(call(1).contains("result"));
  gw.refuse("key-1");
  EXPECT_TRUE(call(2).contains("result"));
  EXPECT_THAT(gw.methods(), ElementsAre("initialize", "tools/list", "tools/list", "initialize", "tools/list"));
  EXPECT_EQ(gw.requests().back().header("Authorization"), "Bearer tok");
  EXPECT_EQ(b->client().refused(), std::vector<std::string>{"key-1"});

  // No other credential left: the 401's detail, counted as a refused sign-in by its status.
  gw.refuse("tok");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(message_of(call(i)), "Quorvane bridge: API key revoked");
  EXPECT_THAT(message_of(call(5)), StartsWith("Quorvane is paused for this agent: the server refused it 5 times"));
  EXPECT_EQ(b->breaker().pause->length, 600s);
}

TEST_F(Bridge, NetworkFailuresPauseForThirtySecondsThenTryAgain) {
  start("http://127.0.0.1:1", "key-1");
  for (int i = 1; i <= 4; ++i)
    EXPECT_THAT(message_of(call(i)), StartsWith("Quorvane bridge: could not reach the Quorvane server: "));
  const std::string pause = bridge::pause_message("network", "");
  EXPECT_EQ(message_of(call(5)), pause);
  const size_t diags = diag.size();
  now += 29s;
  EXPECT_EQ(message_of(call(6)), pause);
  EXPECT_EQ(call(qv::Json::value_t::discarded), qv::Json());  // a notification gets nothing
  EXPECT_EQ(diag.size(), diags);  // nothing was tried
  now += 1s;
  EXPECT_EQ(message_of(call(7)), pause);  // tried, failed once more: paused again at once
  EXPECT_EQ(diag.size(), diags + 1);
  EXPECT_EQ(b->breaker().count, 5u);
}

TEST_F(Bridge, RunsOfOneKindAreBrokenByRepliesAndOtherKindsButNotByRateLimits) {
  start(gw.url(), "key-1");
  EXPECT_TRUE(call(0).contains("result"));  // a session is held from here on
  auto fail_network = [&](int n) {
    // A reply cut off after its head: libcurl retries a request whose reused connection closed
    // before any reply, but never one that was half answered.
    for (int i = 0; i < n; ++i) gw.push_raw(qvtest::Reply::reset());
  };
  fail_network(4);
  for (int i = 0; i < 4; ++i) call(i);
  EXPECT_TRUE(call(9).contains("result"));
  fail_network(1);
  call(10);
  EXPECT_EQ(b->breaker().count, 1u);
  EXPECT_FALSE(b->breaker().pause);

  fail_network(3);
  for (int i = 0; i < 3; ++i) call(i);  // four network failures in a row
  gw.push_raw(qvtest::Reply::text(429, "slow down"));
  EXPECT_EQ(message_of(call(20)), "Quorvane bridge: Rate limited: slow down");
  fail_network(1);
  EXPECT_EQ(message_of(call(21)), bridge::pause_message("network", ""));

  // A notification as the fifth failure begins the pause without a word.
  now += 31s;
  b.reset();
  start(gw.url(), "key-1");
  call(0);
  fail_network(5);
  for (int i = 0; i < 4; ++i) call(i);
  out.clear();
  EXPECT_EQ(call(qv::Json::value_t::discarded), qv::Json());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(b->breaker().pause);

  // Four network failures and one of another kind: a new run of one.
  b.reset();
  start(gw.url(), "key-1");
  call(0);
  fail_network(4);
  for (int i = 0; i < 4; ++i) call(i);
  gw.push_raw(qvtest::Reply::json(500, {{"message", "boom\nmore"}}));
  EXPECT_EQ(message_of(call(5)), "Quorvane bridge: boom\nmore");
  EXPECT_EQ(b->breaker().last_kind, "other");
  EXPECT_EQ(b->breaker().count, 1u);
}

TEST_F(Bridge, NotSignedInPausesUntilTheSignInIsWritten) {
  start(gw.url(), "");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(message_of(call(i)), std::string("Quorvane bridge: ") + creds::NOT_SIGNED_IN);
  EXPECT_EQ(message_of(call(5)), bridge::pause_message("auth", ""));
  EXPECT_EQ(message_of(call(6)), bridge::pause_message("auth", ""));
  EXPECT_TRUE(gw.requests().empty());

  // A sign-in for another gateway is never taken; it still ends the pause (the file changed).
  sign_in({{"api_key", "key-1"}, {"gateway_url", "http://127.0.0.1:9"}});
  EXPECT_EQ(message_of(call(7)), std::string("Quorvane bridge: ") + creds::NOT_SIGNED_IN);
  EXPECT_EQ(b->breaker().count, 1u);

  sign_in({{"api_key", "key-1"}, {"gateway_url", gw.url()}});
  EXPECT_TRUE(call(8).contains("result"));
  EXPECT_EQ(gw.requests().back().header("Authorization"), "Bearer key-1");
  EXPECT_EQ(b->breaker().count, 0u);
}

TEST_F(Bridge, UnparseableAndBlankLines) {
  start(gw.url(), "key-1");
  ASSERT_TRUE(b->handle_line("   "));
  ASSERT_TRUE(b->handle_line("{"));
  ASSERT_TRUE(b->handle_line(R"(["not","an","object"])"));
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(diag.size(), 2u);
  EXPECT_THAT(diag[0], StartsWith("ignoring unparseable line: "));
  EXPECT_THAT(diag[0], Not(HasSubstr("{")));
  EXPECT_THAT(gw.methods(), ElementsAre("initialize", "-"));

  // A message nested past any real one is dropped before it is parsed, let alone written out
  // again (writing it would recurse once per level).
  const std::string deep = "{\"id\":1,\"params\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  ASSERT_TRUE(b->handle_line(deep));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(diag.back(), "ignoring unparseable line: JSON nested deeper than 512 levels");
  EXPECT_EQ(gw.requests().size(), 2u);

  // The same from the gateway is a failed message, answered.
  gw.push_raw(qvtest::Reply::text(200, std::string(100000, '[') + std::string(100000, ']'), "application/json"));
  EXPECT_THAT(message_of(call(3)), StartsWith("Quorvane bridge: invalid JSON from /mcp: [[["));
}

}  // namespace
