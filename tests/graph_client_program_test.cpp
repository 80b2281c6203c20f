// The built quorvane-cli against the gateway stand-in in a temporary HOME: the sign-in record's
// forms and messages, the exact initialize and tool-call requests, text and --json output, the
// readable HTTP failures, the origin check of the credential, and the bridge end to end (start
// line, forwarding, blank and CRLF lines, notifications, session renewal and credential rotation).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bin/quorvane-cli/bridge.hpp"
#include "bin/quorvane-cli/mcp.hpp"
#include "identity/repo_key.hpp"
#include "support/mcp_gateway.hpp"
#include "support/temp_home.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// gtest builds a new fixture for every test, so each one starts with an empty temporary home and
// its own gateway, and no sign-in record or recorded request carries over. A test writes the
// record with sign_in, starts the built program with run, and then compares the exit code, the two
// output streams and the requests that gw has recorded. Within one test the recorded requests add
// up over several runs.
class GraphClient : public ::testing::Test {
 protected:
  // This is the key that the short form of sign_in writes. A test that signs in with another
  // credential has to accept that one as well, as the search test does with "tok".
  void SetUp() override { gw.accept("key-1"); }

  // Takes the whole record, so a test can leave members out or set them empty. A second call in
  // the same test replaces the record, and the next run reads the new one.
  void sign_in(const qv::Json& record) { qvtest::write_file(repo_key::credentials_path(), record.dump()); }
  void sign_in() { sign_in({{"api_key", "key-1"}, {"gateway_url", gw.url()}}); }

  // An exit code other than 0 is an ordinary result here; the expectation covers a child that
  // could not be run. In that case an empty Output comes back, so the test goes on to its own
  // checks and does not read a value that is absent.
  proc::Output run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                   std::vector<std::string> env = {}) {
    std::vector<std::string> argv{(qvtest::bin_dir() / "src/bin/quorvane-cli/quorvane-cli").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options opts;
    opts.input = std::move(input);
    opts.cwd = home.path();
    opts.env = std::move(env);
    // A bare name without "=" drops a variable inherited from the developer's shell. A test's own
    // QUORVANE_API_URL=value stands earlier in the list and still holds, which the bridge test
    // without a sign-in depends on.
    opts.env.push_back("QUORVANE_API_URL");  // unset unless a test sets it
    // Bounds a child that does not exit, such as a bridge still waiting after its input has ended.
    opts.timeout = std::chrono::seconds(60);
    auto out = proc::run(argv, opts);
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(out).value() : proc::Output{};
  }

  // Parses line by line, so a reply spread over several lines would not come through as one value.
  // Empty pieces, such as one left after a final newline, are skipped.
  std::vector<qv::Json> lines_of(const std::string& out) {
    std::vector<qv::Json> v;
    for (auto line : text::split(out, '\n'))
      if (!line.empty()) v.push_back(qv::Json::parse(line));
    return v;
  }

  // Members are built in this order and destroyed in reverse, so the temporary home is in place
  // before the gateway starts and outlives it.
  qvtest::TempHome home;
  qvtest::McpGateway gw;
};

TEST_F(GraphClient, SearchSendsInitializeThenOneToolCall) {
  // The recorded URL ends in one slash and the option's URL in two. The run must still see one and
  // the same origin and post to /mcp, not to ///mcp.
  sign_in({{"api_key", "key-1"}, {"auth_token", "tok"}, {"gateway_url", gw.url() + "/"}});
  auto out = run({"--api-url", gw.url() + "//", "search", "needle", "--limit", "3"}, std::nullopt,
                 {"QUORVANE_SCOPE_ROOT=  /pinned  "});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, R"({"arguments":{"limit":3,"query":"needle"},"name":"search-code"})" "\n");
  auto reqs = gw.requests();
  // Stops the test here if the count is off, because the lines below index both requests.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/mcp");
  EXPECT_EQ(reqs[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"quorvane-cli","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
  // The session id comes from the answer to initialize, so the first request cannot carry one. The
  // tool call must then repeat it.
  EXPECT_FALSE(reqs[0].header("Mcp-Session-Id"));
  EXPECT_EQ(reqs[1].body,
            R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"limit":3,"query":"needle"},"name":"search-code"}})");
  for (const auto& r : reqs) {
    // The record holds a key and a token; the key goes first, and since it is accepted the token
    // is not used.
    EXPECT_EQ(r.header("Authorization"), "Bearer key-1");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The variable was set with two spaces on both sides, so this also shows the trimming.
    EXPECT_EQ(r.header("X-Quorvane-Scope-Root"), "/pinned");
    // The temporary directory may lie behind a symbolic link, while the child reports its resolved
    // working directory. Comparing canonical paths keeps the test independent of that.
    EXPECT_EQ(r.header("X-Quorvane-Cwd"), fs::canonical(home.path()).string());
    EXPECT_EQ(r.header("X-Quorvane-Machine-Id"), repo_key::machine_id());
    EXPECT_THAT(r.header("User-Agent").value_or(""), StartsWith("quorvane-sync/"));
  }
  EXPECT_EQ(reqs[1].header("Mcp-Session-Id"), "sess-1");

  // The same through --json, with the credential of the token when the key is empty.
  gw.accept("tok");
  sign_in({{"api_key", ""}, {"auth_token", "tok"}, {"gateway_url", gw.url()}});
  // The text is a string that happens to hold JSON. With --json it is parsed and printed again
  // with an indent of two, hence the four output lines for [1,2].
  gw.answer("search-code", {{"content", {{{"text", "[1,2]"}, {"type", "text"}}}}});
  out = run({"search", "x", "--json"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "[\n  1,\n  2\n]\n");
  // The list still holds the two requests of the first run, so the last entry is the one to look
  // at.
  EXPECT_EQ(gw.requests().back().header("Authorization"), "Bearer tok");
}

TEST_F(GraphClient, SignInRecordMessages) {
  const std::string path = repo_key::credentials_path().string();
  // No record has been written yet, so the message must name the path and end with the system's
  // own reason.
  auto out = run({"search", "q"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_THAT(out.err, StartsWith("quorvane: no Quorvane connection found at " + path +
                                  " — sign in via the Quorvane extension first (this CLI reuses that connection; it "
                                  "does not sign in on its own): "));
  EXPECT_THAT(out.err, HasSubstr("No such file"));

  struct Case {
    std::string text;
    std::string err_start;
  };
  // Broken syntax and a missing gateway_url give the same message. The last record is well formed,
  // but both of its credentials are empty, which leads to different advice.
  const Case cases[] = {
      {"{not json", "quorvane: " + path + " is not valid JSON: "},
      {R"({"api_key":"k"})", "quorvane: " + path + " is not valid JSON: "},
      {R"({"gateway_url":"g","api_key":"","auth_token":""})",
       "quorvane: " + path +
           " has no API key — sign in via the Quorvane extension (or, if you signed in before this feature existed, "
           "sign out and back in once to mint one).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    qvtest::write_file(path, c.text);
    // The option names a gateway that would answer, so the empty request list after the loop shows
    // that these failures come before any network use.
    out = run({"--api-url", gw.url(), "search", "q"});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_THAT(out.err, StartsWith(c.err_start));
    // The parser's text is part of the message, and the whole must still be a single line.
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1);
  }
  EXPECT_TRUE(gw.requests().empty());

  // A payload that cannot be read fails after the sign-in checks, before any request.
  sign_in();
  out = run({"plan", "write", "--file", (home.path() / "none.json").string()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, StartsWith("quorvane: could not read " + (home.path() / "none.json").string() + ": "));
  EXPECT_TRUE(gw.requests().empty());
}

TEST_F(GraphClient, CredentialGoesOnlyToTheOriginOfItsSignIn) {
  sign_in();
  qvtest::McpGateway other;
  // The second gateway would accept the key, so a failure can come only from the client's own
  // comparison of origins. The two differ in their port.
  other.accept("key-1");
  auto out = run({"--api-url", other.url(), "search", "q"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, HasSubstr("is not the service this machine is signed in to"));
  // The address from the variable has to pass the same check as the one from the option.
  out = run({"search", "q"}, std::nullopt, {"QUORVANE_API_URL=" + other.url()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(other.requests().empty());

  // Another path on the same origin is the same service.
  out = run({"--api-url", gw.url() + "/base/", "search", "q"});
  EXPECT_EQ(out.exit_code, 1);  // the stand-in serves /mcp only
  // One request shows that the origin check let the address through and that /base/ was joined to
  // mcp with a single slash. As initialize failed, no tool call follows.
  ASSERT_EQ(gw.svc().requests().size(), 1u);
  EXPECT_EQ(gw.svc().requests()[0].path, "/base/mcp");

  // Plain http to another machine never carries the credential.
  sign_in({{"api_key", "key-1"}, {"gateway_url", "http://graph.invalid"}});
  out = run({"search", "q"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, HasSubstr("refusing to send the Quorvane credential over plain http to graph.invalid"));
}

TEST_F(GraphClient, HttpFailuresAreReadable) {
  sign_in();
  struct Case {
    qvtest::Reply reply;  // the answer to initialize
    std::string err;
  };
  // The cut falls at 500 characters: "<html>" takes 6 of them, which leaves 494 of the 1000 y's in
  // the expected message.
  const std::string page = "<html>" + std::string(1000, 'y') + "</html>";
  // Several rows answer 200 and still fail: initialize needs a session header, a body that parses
  // and no "error" member. An "error" that is present but null counts as a failure too and gets
  // the text "unknown error".
  const Case cases[] = {
      {qvtest::Reply::json(401, {{"message", " key revoked "}}),
       "quorvane: Not authorized: the API key in ~/.quorvane/credentials.json was rejected (revoked, or never signed "
       "in). Sign in via the Quorvane extension to mint a fresh one.\nkey revoked\n"},
      {qvtest::Reply::text(429, " slow down "), "quorvane: Rate limited: slow down\n"},
      {qvtest::Reply::json(500, qv::Json::object()), "quorvane: the server returned an error with no detail\n"},
      {qvtest::Reply::text(502, page),
       "quorvane: <html>" + std::string(494, 'y') + "… [cut after 500 characters]\n"},
      {qvtest::Reply::json(200, {{"id", 1}, {"result", qv::Json::object()}}),
       "quorvane: server accepted the connection but returned no Mcp-Session-Id\n"},
      {qvtest::Reply::json(200, {{"error", nullptr}}).header("Mcp-Session-Id", "s"),
       "quorvane: initialize failed: unknown error\n"},
      {qvtest::Reply::json(200, {{"error", {{"message", "nope"}}}}).header("Mcp-Session-Id", "s"),
       "quorvane: initialize failed: nope\n"},
      {qvtest::Reply::text(200, "not json").header("Mcp-Session-Id", "s"), "quorvane: invalid JSON from /mcp: "},
      {qvtest::Reply::text(302, "").header("Location", "https://elsewhere.example/mcp"),
       "quorvane: the Quorvane server at " + gw.url() + "/mcp answered with a redirect (302) to "
       "https://elsewhere.example/mcp, which is not followed: check the gateway URL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The queued reply is used up by the next request, which is the run's initialize, so each run
    // needs its own push.
    gw.push_raw(c.reply);
    auto out = run({"search", "q"});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, "");
    // Compares the start only, because the row with the broken body ends in the parser's own
    // words.
    EXPECT_THAT(out.err, StartsWith(c.err));
  }

  // The tool call's own failures, after a good initialize.
  gw.answer_raw("search-code", qvtest::Reply::text(200, ""));
  auto out = run({"search", "q"});
  EXPECT_THAT(out.err, StartsWith("quorvane: invalid JSON from /mcp: "));
  // Here HTTP and JSON-RPC both succeed and the tool itself reports the failure, so its text
  // becomes the whole message.
  gw.answer("search-code", {{"isError", true}, {"content", {{{"text", "index is rebuilding"}}}}});
  EXPECT_EQ(run({"search", "q"}).err, "quorvane: index is rebuilding\n");

  // A gateway that is gone.
  sign_in({{"api_key", "key-1"}, {"gateway_url", "http://127.0.0.1:1"}});
  out = run({"search", "q"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, StartsWith("quorvane: could not reach the Quorvane server: POST http://127.0.0.1:1/mcp: "));
}

TEST_F(GraphClient, BridgeForwardsLinesAndRenewsItsSession) {
  sign_in();
  // Six lines go in: an empty one, one of spaces, a broken "{", a request ending in CRLF, a
  // notification, and a request with no newline at its end. Two replies are expected, because a
  // notification gets none.
  const std::string input =
      "\n   \n{\r\n"
      R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})" "\r\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fetch-code","arguments":{"path":"a.py"}}})";
  auto out = run({"mcp-stdio", "--json"}, input, {"QUORVANE_SCOPE_ROOT=/pinned"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto lines = lines_of(out.out);
  ASSERT_EQ(lines.size(), 2u) << out.out;
  // Ids come back with the type they were sent with, here a string and below a number.
  EXPECT_EQ(lines[0]["id"], "a");
  EXPECT_EQ(lines[0]["result"]["tools"].size(), 5u);
  EXPECT_EQ(lines[1]["id"], 7);
  EXPECT_EQ(lines[1]["result"]["content"][0]["text"], R"({"arguments":{"path":"a.py"},"name":"fetch-code"})");
  // The input holds no initialize, so the first one is the bridge's own, sent ahead of the
  // forwarded lines. The client name checked next confirms that.
  EXPECT_THAT(gw.methods(), ElementsAre("initialize", "tools/list", "notifications/initialized", "tools/call"));
  EXPECT_EQ(gw.requests()[0].json()["params"]["clientInfo"]["name"], "quorvane-cli");
  // Starts at 1 because request 0 is the initialize that opened the session.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(gw.requests()[i].header("Mcp-Session-Id"), "sess-1");
  auto start = "quorvane mcp-stdio: gateway=" + gw.url() + " cwd=" + fs::canonical(home.path()).string() +
               " scope_root=/pinned\n";
  EXPECT_THAT(out.err, StartsWith(start));
  EXPECT_THAT(out.err, HasSubstr("quorvane mcp-stdio: ignoring unparseable line: "));
  // One line is the start line and the other reports the broken "{". The two blank lines pass
  // without a message.
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 2) << out.err;
}

// The bridge needs an address to start but no credential. A request without one is answered with a
// JSON-RPC error and the process still ends with 0, so the agent's client sees a reply and not a
// dead server.
TEST_F(GraphClient, BridgeStartsWithoutSignInAndAnswersNotSignedIn) {
  auto out = run({"mcp-stdio"}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n",
                 {"QUORVANE_API_URL=" + gw.url()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto lines = lines_of(out.out);
  ASSERT_EQ(lines.size(), 1u);
  // The reply repeats the request's id, which lets the client match the failure to its call. The
  // code -32603 is JSON-RPC's internal error.
  EXPECT_EQ(lines[0], (qv::Json{{"error", {{"code", -32603}, {"message", std::string("Quorvane bridge: ") + creds::NOT_SIGNED_IN}}},
                                {"id", 1},
                                {"jsonrpc", "2.0"}}));
  EXPECT_THAT(out.err, StartsWith("quorvane mcp-stdio: gateway=" + gw.url() + " cwd="));
  EXPECT_THAT(out.err, HasSubstr(" scope_root=(not pinned)\n"));
  EXPECT_TRUE(gw.requests().empty());

  // Neither option, variable nor a valid file: the strict read's failure at once.
  out = run({"mcp-stdio"}, "");
  // The input is empty, so a bridge that had started would simply end with 0. Status 1 shows that
  // it stopped before reading.
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, StartsWith("quorvane: no Quorvane connection found at "));
}

}  // namespace

namespace {

// The official MCP SDK's Client with its stdio transport spawns the bridge, initializes, lists
// the tools and calls one, through to the gateway stand-in.
TEST_F(GraphClient, OfficialSdkClientWorksThroughTheBridge) {
  sign_in();
  const fs::path script = qvtest::bin_dir() / "peers/mcp/client.mjs";
  // A missing script fails the test and does not skip it.
  ASSERT_TRUE(fs::exists(script)) << "the MCP SDK test client was not installed (npm ci)";
  proc::Options opts;
  opts.cwd = home.path();
  // The scope root has to pass through the node process to the bridge that it spawns; the header
  // check at the end shows that it did.
  opts.env = {"QUORVANE_SCOPE_ROOT=/pinned", "QUORVANE_API_URL"};
  opts.timeout = std::chrono::seconds(60);
  // The test starts node, not the bridge: the script receives the program's path and spawns it
  // itself.
  auto out = proc::run({"node", script.string(), (qvtest::bin_dir() / "src/bin/quorvane-cli/quorvane-cli").string(), "check"}, opts);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  const qv::Json got = qv::Json::parse(out->out);
  EXPECT_EQ(got["server"]["name"], "gateway-standin");
  EXPECT_EQ(got["tools"][0], "search-code");
  EXPECT_EQ(got["result"]["content"][0]["text"], R"({"arguments":{"query":"needle"},"name":"search-code"})");
  // The SDK's own initialize went through unchanged and its session carried the rest.
  auto methods = gw.methods();
  // A lower bound, since the SDK may send requests beyond initialize, the notification, the tool
  // list and the call.
  ASSERT_GE(methods.size(), 4u);
  EXPECT_EQ(methods[0], "initialize");
  // In the forwarding test this name is quorvane-cli, because there the bridge opens the session
  // itself. Here the client's own initialize is passed on, and the single opened session below
  // shows that the bridge did not add another.
  EXPECT_EQ(gw.requests()[0].json()["params"]["clientInfo"]["name"], "sdk-test-client");
  EXPECT_EQ(methods[1], "notifications/initialized");
  EXPECT_EQ(gw.sessions_opened(), 1u);
  for (size_t i = 1; i < methods.size(); ++i) EXPECT_EQ(gw.requests()[i].header("X-Quorvane-Scope-Root"), "/pinned");
}

}  // namespace
