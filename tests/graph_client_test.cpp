// The graph client's pure parts: the command line's accepted and refused lines, each command's
// tool call with payload layering, the sign-in record, the readable texts of HTTP failures and
// the bridge's failure kinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bin/quorvane-cli/bridge.hpp"
#include "bin/quorvane-cli/creds.hpp"
#include "bin/quorvane-cli/driver.hpp"
#include "bin/quorvane-cli/mcp.hpp"
#include "bin/quorvane-cli/surface.hpp"
#include "bin/quorvane-cli/tools.hpp"
#include "support/temp_home.hpp"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Puts a program name in front, since cli::parse expects the full argument list. An empty list
// therefore stands for a run with no arguments at all.
cli::ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvane-cli");
  return cli::parse(args);
}

// Compares whole records, so an option that was not given must stay absent and may not turn into a
// default. An empty string is a value of its own: --repo "" gives a repo of "", not a missing one.
TEST(GraphClientSurface, AcceptedLinesGiveTheirRecords) {
  struct Case {
    std::vector<std::string> args;
    // The records are filled by position, so the order of their fields counts. In Search it is the
    // query, path prefix, language, repo and limit, and {} skips a field that was not given.
    cli::Cli want;
  };
  using namespace cli;
  // Parsing leaves the meaning of values to later steps. An unknown subgraph or mode is accepted,
  // a write without a title passes, and --step values stay as typed, even "b" without "=". The
  // title and the form of a step are checked when the tool call is built. Numbers are limited
  // here: 4294967295, the largest 32-bit value, is accepted.
  const Case cases[] = {
      {{"search", "q"}, {{}, false, Search{"q"}}},
      {{"--json", "search", "q"}, {{}, true, Search{"q"}}},
      {{"search", "q", "--json"}, {{}, true, Search{"q"}}},
      {{"search", ""}, {{}, false, Search{""}}},
      {{"search", "q", "--repo", "", "--limit", "500"}, {{}, false, Search{"q", {}, {}, "", 500u}}},
      {{"search", "q", "--repo=", "--limit=4294967295"}, {{}, false, Search{"q", {}, {}, "", 4294967295u}}},
      {{"search", "q", "--path-prefix", "src/", "--lang", "python"}, {{}, false, Search{"q", "src/", "python"}}},
      {{"--api-url", "http://a", "mcp-stdio"}, {"http://a", false, McpStdio{}}},
      {{"mcp-stdio", "--api-url=http://b", "--json"}, {"http://b", true, McpStdio{}}},
      {{"fetch"}, {{}, false, Fetch{}}},
      {{"fetch", "--path", "a.py", "--row-pk", "r", "--start-line", "0"}, {{}, false, Fetch{"a.py", 0u, {}, "r"}}},
      {{"context", "why?", "--token-budget", "900"}, {{}, false, Context{"why?", {}, {}, 900u}}},
      {{"answer", "how?", "--path-prefix", "lib"}, {{}, false, Answer{"how?", {}, "lib"}}},
      {{"ontology", "--subgraph", "nonsense"}, {{}, false, Ontology{"nonsense"}}},
      {{"query", "MATCH (n)", "--timeout-ms", "10"}, {{}, false, Query{"MATCH (n)", {}, 10u}}},
      {{"plan", "get"}, {{}, false, Plan{PlanGet{}}}},
      {{"plan", "get", "--json", "--mode", "odd"}, {{}, true, Plan{PlanGet{{}, {}, {}, "odd"}}}},
      {{"plan", "write", "--file", "-"}, {{}, false, Plan{PlanWrite{Payload{"-"}}}}},
      {{"plan", "update", "p1", "--step", "a=done", "--step", "b", "--step", "=x=y"},
       {{}, false, Plan{PlanUpdate{"p1", {}, {"a=done", "b", "=x=y"}}}}},
      {{"plan", "update", "p1"}, {{}, false, Plan{PlanUpdate{"p1"}}}},
      {{"plan", "archive", "p1", "--reason", "done"}, {{}, false, Plan{PlanArchive{"p1", "done"}}}},
      {{"chat", "get", "--recent", "0"}, {{}, false, Chat{ChatGet{{}, {}, {}, 0u}}}},
      {{"chat", "write", "--json-args", "{}"}, {{}, false, Chat{ChatWrite{Payload{{}, "{}"}}}}},
      {{"chat", "write"}, {{}, false, Chat{ChatWrite{}}}},
      {{"chat", "update", "s1", "--status", "closed"}, {{}, false, Chat{ChatUpdate{"s1", "closed"}}}},
      {{"chat", "archive", "s1"}, {{}, false, Chat{ChatArchive{"s1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parse(c.args);
    // Prints the parser's message and leaves the test before the empty result could be
    // dereferenced.
    ASSERT_TRUE(r.cli) << r.err;
    EXPECT_EQ(*r.cli, c.want);
  }
}

TEST(GraphClientSurface, RefusedLinesExitTwoNamingTheArgument) {
  struct Case {
    std::vector<std::string> args;
    // Text that the message must contain, so that the user can see which argument was refused.
    std::string names;
  };
  // Numbers must be plain decimal and fit in 32 bits: 4294967296 is one too many, and 0x10 is
  // refused as well. Options that take one value may not be repeated, unlike --step. The last row
  // is a byte that is not UTF-8, which is refused while parsing and so does not reach a JSON
  // request.
  const Case cases[] = {
      {{"--json"}, "command is required"},
      {{"serch", "q"}, "serch"},
      {{"search"}, "QUERY"},
      {{"query"}, "QUERY"},
      {{"context"}, "QUESTION"},
      {{"answer"}, "QUESTION"},
      {{"search", "two", "words"}, "words"},
      {{"search", "q", "--repo", "a", "--repo", "b"}, "--repo"},
      {{"search", "q", "--json", "--json"}, "--json"},
      {{"search", "q", "--limit", "-1"}, "--limit"},
      {{"search", "q", "--limit", "five"}, "five"},
      {{"search", "q", "--limit", "4294967296"}, "4294967296"},
      {{"search", "q", "--limit", "0x10"}, "0x10"},
      {{"search", "q", "--bogus"}, "--bogus"},
      {{"search", "q", "--repo"}, "--repo"},
      {{"mcp-stdio", "extra"}, "extra"},
      {{"search", "q", "--version"}, "version"},
      {{"plan", "--json"}, "subcommand is required"},
      {{"plan", "nope"}, "nope"},
      {{"plan", "update"}, "PLAN_ID"},
      {{"chat", "archive"}, "SESSION_ID"},
      {{"chat", "write", "--json-args", "{}", "--file", "a.json"}, "--file"},
      {{"chat", "get", "--recent", "-1"}, "--recent"},
      {{"plan", "write", "--title", "a", "--title", "b"}, "--title"},
      {{"search", std::string("\xff")}, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parse(c.args);
    EXPECT_FALSE(r.cli);
    // Status 2 sets a wrong command line apart from status 1, which a failed run returns. The
    // message goes to the error text and the normal output stays empty, so a script reading it
    // gets nothing.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.names));
    EXPECT_THAT(r.err, HasSubstr("Usage"));
  }
}

TEST(GraphClientSurface, HelpAndVersion) {
  // With no arguments the full help appears, but as an error with status 2. Help that was asked
  // for goes to the normal output with status 0.
  auto none = parse({});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("Quorvane from the command line — for AI agents and scripts without MCP support."));
  EXPECT_THAT(none.err, HasSubstr("mcp-stdio"));

  auto version = parse({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version line says quorvane, not the name of the program file.
  EXPECT_EQ(version.out, "quorvane 0.1.0\n");
  EXPECT_EQ(parse({"-V"}).out, "quorvane 0.1.0\n");

  // The short flag gives the one-line description of an option and the long flag adds the
  // explanation. The two checks on "They are described separately" hold the forms apart.
  auto brief = parse({"ontology", "-h"});
  EXPECT_EQ(brief.status, 0);
  EXPECT_THAT(brief.out, HasSubstr("Which subgraph: code (default), plans, chat, or all"));
  EXPECT_THAT(brief.out, Not(HasSubstr("They are described separately")));
  auto full = parse({"ontology", "--help"});
  EXPECT_THAT(full.out, HasSubstr("They are described separately so a session pays only"));
  EXPECT_THAT(parse({"mcp-stdio", "--help"}).out, HasSubstr("Not meant to be run by hand"));
  EXPECT_THAT(parse({"mcp-stdio", "-h"}).out, Not(HasSubstr("Not meant to be run by hand")));
  EXPECT_THAT(parse({"plan", "get", "--help"}).out, HasSubstr("Omit it for every plan"));

  // A bare group prints its help as an error, whereas "plan --json" in the refused lines gets the
  // shorter message that a subcommand is required.
  auto group = parse({"plan"});
  EXPECT_EQ(group.status, 2);
  EXPECT_THAT(group.err, HasSubstr("Implementation plans: read, write, update and archive them"));
  EXPECT_THAT(parse({"chat"}).err, HasSubstr("Chat context: what you have already told an agent"));

  // The help command follows the words down to a nested command. A word that names no command is
  // refused with status 2.
  auto help_cmd = parse({"help", "plan", "update"});
  EXPECT_EQ(help_cmd.status, 0);
  EXPECT_THAT(help_cmd.out, HasSubstr("Mark one step: --step wire-limits=done. Repeatable"));
  EXPECT_EQ(parse({"help", "nothing"}).status, 2);
}

// Takes each line through the parser and then through tool_call_for, without a network. The
// arguments are compared as a whole, so an option that was not given must not add a key, while
// --limit 0 and --repo "" must each keep theirs.
TEST(GraphClientTools, EachCommandBecomesOneToolCall) {
  struct Case {
    std::vector<std::string> args;
    std::string tool;
    // The order of keys in these literals does not matter for the comparison.
    qv::Json arguments;
  };
  // The payload is the base and the command line is laid over it: {"title":"old","steps":[1]} with
  // --title new gives the new title and keeps the steps. The ID given as a word wins over plan_id
  // or session_id in the payload. A title of null counts as present. Steps from --step are added
  // after those in the payload, and each is split at its first "=", so "=x=y" becomes an empty
  // step_id with the status x=y.
  const Case cases[] = {
      {{"search", "q"}, "search-code", {{"query", "q"}}},
      {{"search", "q", "--repo", "", "--limit", "0", "--lang", "go", "--path-prefix", "a/"},
       "search-code",
       {{"lang", "go"}, {"limit", 0}, {"path_prefix", "a/"}, {"query", "q"}, {"repo", ""}}},
      {{"fetch"}, "fetch-code", qv::Json::object()},
      {{"fetch", "--path", "a", "--start-line", "1", "--end-line", "9", "--row-pk", "r"},
       "fetch-code",
       {{"end_line", 9}, {"path", "a"}, {"row_pk", "r"}, {"start_line", 1}}},
      {{"context", "q", "--repo", "r", "--path-prefix", "p", "--token-budget", "5"},
       "code-context",
       {{"path_prefix", "p"}, {"question", "q"}, {"repo", "r"}, {"token_budget", 5}}},
      {{"answer", "q", "--repo", "r"}, "code-answer", {{"question", "q"}, {"repo", "r"}}},
      {{"ontology", "--subgraph", "all", "--repo", "r"}, "graph-ontology", {{"repo", "r"}, {"subgraph", "all"}}},
      {{"query", "MATCH", "--limit", "3", "--timeout-ms", "7"}, "query-context", {{"limit", 3}, {"query", "MATCH"}, {"timeout_ms", 7}}},
      {{"plan", "get", "--plan-id", "p", "--session-id", "s", "--about", "a", "--mode", "m", "--detail", "d", "--limit", "2"},
       "get-plan",
       {{"about", "a"}, {"detail", "d"}, {"limit", 2}, {"mode", "m"}, {"plan_id", "p"}, {"session_id", "s"}}},
      {{"plan", "write", "--json-args", R"({"title":"old","steps":[1]})", "--title", "new", "--status", "draft"},
       "write-plan",
       {{"status", "draft"}, {"steps", {1}}, {"title", "new"}}},
      {{"plan", "write", "--json-args", R"({"title":null})"}, "write-plan", {{"title", nullptr}}},
      {{"plan", "write", "--title", "t", "--plan-id", "p", "--session-id", "s"},
       "write-plan",
       {{"plan_id", "p"}, {"session_id", "s"}, {"title", "t"}}},
      {{"plan", "update", "P", "--json-args", R"({"plan_id":"other","steps":"as is"})"},
       "update-plan",
       {{"plan_id", "P"}, {"steps", "as is"}}},
      {{"plan", "update", "P", "--step", "c=done", "--step", "=x=y", "--json-args",
        R"({"steps":[{"step_id":"a","status":"done"},{"step_id":"b","status":"todo"}]})"},
       "update-plan",
       {{"plan_id", "P"},
        {"steps",
         {{{"status", "done"}, {"step_id", "a"}},
          {{"status", "todo"}, {"step_id", "b"}},
          {{"status", "done"}, {"step_id", "c"}},
          {{"status", "x=y"}, {"step_id", ""}}}}}},
      {{"plan", "archive", "P", "--reason", "r"}, "archive-plan", {{"plan_id", "P"}, {"reason", "r"}}},
      {{"chat", "get", "--session-id", "s", "--from-session", "f", "--about", "a", "--recent", "3", "--detail", "full"},
       "get-chat",
       {{"about", "a"}, {"detail", "full"}, {"from_session", "f"}, {"recent", 3}, {"session_id", "s"}}},
      {{"chat", "write", "--title", "t", "--session-id", "s", "--status", "open"},
       "write-chat",
       {{"session_id", "s"}, {"status", "open"}, {"title", "t"}}},
      {{"chat", "update", "S", "--status", "closed", "--json-args", R"({"session_id":"x","notes":["n"]})"},
       "update-chat",
       {{"notes", {"n"}}, {"session_id", "S"}, {"status", "closed"}}},
      {{"chat", "archive", "S"}, "archive-chat", {{"session_id", "S"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parse(c.args);
    ASSERT_TRUE(r.cli) << r.err;
    // Works on the parsed command alone, so this part can be tested without a sign-in record or a
    // gateway.
    auto call = tools::tool_call_for(r.cli->command);
    ASSERT_TRUE(call) << call.error().to_string();
    EXPECT_EQ(call->name, c.tool);
    EXPECT_EQ(call->arguments, c.arguments);
  }
}

// Checks what tool_call_for refuses after the parser has accepted the line. Where a line breaks
// two rules, the expected message also fixes which check comes first.
TEST(GraphClientTools, PayloadAndRuleFailuresInTheirOrder) {
  qvtest::TempDir dir;
  const std::string missing = (dir.path() / "missing.json").string();
  const std::string bad = (dir.path() / "bad.json").string();
  // The file exists, but its two bytes are not valid UTF-8. That is reported as a file that could
  // not be read, not as broken JSON.
  qvtest::write_file(bad, "\xff\xfe");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The message names the kind of value found: numbers and booleans are both called a scalar,
  // while null, arrays and strings have their own words. In the row with "steps":5 and --step nope
  // both are wrong, and the payload is reported first. The same --step with no payload then gives
  // its own message.
  const Case cases[] = {
      {{"plan", "write"}, "a plan needs a title: pass --title, or include \"title\" in the JSON payload"},
      {{"chat", "write", "--json-args", "{}"}, "a session needs a title: pass --title, or include \"title\" in the JSON payload"},
      {{"plan", "write", "--json-args", "[1]"}, "the payload must be a JSON object of tool arguments, not an array"},
      {{"plan", "write", "--json-args", "3"}, "the payload must be a JSON object of tool arguments, not a scalar"},
      {{"plan", "write", "--json-args", "true"}, "the payload must be a JSON object of tool arguments, not a scalar"},
      {{"plan", "write", "--json-args", "null"}, "the payload must be a JSON object of tool arguments, not null"},
      {{"plan", "write", "--json-args", "\"s\""}, "the payload must be a JSON object of tool arguments, not a string"},
      {{"plan", "write", "--json-args", "{"}, "the payload is not valid JSON: "},
      {{"plan", "write", "--file", missing}, "could not read " + missing + ": "},
      {{"plan", "write", "--file", bad}, "could not read " + bad + ": "},
      {{"plan", "update", "P", "--step", "nope", "--json-args", R"({"steps":5})"}, "`steps` in the payload must be an array"},
      {{"plan", "update", "P", "--step", "nope"}, "--step expects ID=STATUS, got 'nope' (e.g. --step wire-limits=done)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = parse(c.args);
    // These lines must pass the parser, otherwise the test would be checking the wrong stage.
    ASSERT_TRUE(r.cli) << r.err;
    auto call = tools::tool_call_for(r.cli->command);
    ASSERT_FALSE(call);
    // Compares the start only, because some messages go on with the reason from the system or the
    // JSON parser.
    EXPECT_THAT(call.error().to_string(), StartsWith(c.message));
  }
}

TEST(GraphClientCreds, RecordFormsAndTheirCredentials) {
  struct Case {
    const char* text;
    bool valid;
    // The credentials in the order in which they are to be tried. For an invalid record the list
    // is not looked at.
    std::vector<std::string> creds;
  };
  // The key comes before the token, and empty or null ones are left out. Nothing else is tidied: a
  // key of two spaces stays, and equal values are listed twice. A wrong type makes the record
  // invalid in gateway_url or api_key, but a number in refresh_token or user_id is ignored. A
  // repeated auth_token is refused, so it does not depend on the parser which of the two would
  // count.
  const Case cases[] = {
      {R"({"gateway_url":"g","api_key":"","auth_token":"t"})", true, {"t"}},
      {R"({"gateway_url":"g","api_key":null})", true, {}},
      {R"({"gateway_url":"g","api_key":"k","auth_token":"t"})", true, {"k", "t"}},
      {R"({"gateway_url":"g","api_key":"s","auth_token":"s"})", true, {"s", "s"}},
      {R"({"gateway_url":"g","api_key":"  "})", true, {"  "}},
      {R"({"gateway_url":"g","refresh_token":5,"org_id":"o","api_keys":{"a":"b"},"user_id":1})", true, {}},
      {R"({"api_key":"k"})", false, {}},
      {R"({"gateway_url":5,"api_key":"k"})", false, {}},
      {R"({"gateway_url":"g","api_key":7})", false, {}},
      {R"({"gateway_url":"g","auth_token":"a","auth_token":"b"})", false, {}},
      {R"([1])", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = creds::parse(c.text);
    // Once this holds, the list is compared for the valid records alone.
    ASSERT_EQ(r.ok(), c.valid);
    if (r) {
      EXPECT_EQ(creds::credentials_to_try(*r), c.creds);
    }
  }
}

TEST(GraphClientCreds, ScopeRootIsTrimmedAndBlankIsAbsent) {
  // Set for the whole test, so the two machine ids compared below are found under the same home.
  qvtest::TempHome home;
  {
    // The variable is put back when the block ends, so the next block starts without this value.
    qvtest::ScopedEnv root("QUORVANE_SCOPE_ROOT", "  /work/repo  ");
    auto s = ScopeContext::detect();
    EXPECT_EQ(s.scope_root, "/work/repo");
    EXPECT_TRUE(s.cwd);
    EXPECT_EQ(s.machine_id.size(), 36u);
    // A second detection must find the same id; a new one for each call would make one machine
    // look like many.
    EXPECT_EQ(ScopeContext::detect().machine_id, s.machine_id);
  }
  {
    qvtest::ScopedEnv root("QUORVANE_SCOPE_ROOT", "   ");
    // A value of spaces gives no scope root at all, rather than an empty one that would be sent on
    // as if it were set.
    EXPECT_FALSE(ScopeContext::detect().scope_root);
  }
  // Passing nullopt removes the variable, which must have the same effect as the blank value
  // above.
  qvtest::ScopedEnv root("QUORVANE_SCOPE_ROOT", std::nullopt);
  EXPECT_FALSE(ScopeContext::detect().scope_root);
}

TEST(GraphClientMcp, ReadableDetailOfErrorBodies) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string want;
  };
  // Longer than the limit, so 500 of the 900 characters remain and the note about the cut follows
  // them.
  const std::string page(900, 'x');
  // A member that is blank or not a string is passed over: "message" of spaces gives way to
  // "detail", and a "message" of 5 gives way to "description". JSON without a usable member gets
  // the fixed sentence, while a body that is not JSON is itself the detail, trimmed. Status 429
  // puts "Rate limited: " in front in both cases, and the bridge's failure kinds rely on such
  // wording.
  const Case cases[] = {
      {500, "", "the server returned an error with no detail"},
      {500, "{}", "the server returned an error with no detail"},
      {500, "[1,2]", "the server returned an error with no detail"},
      {500, R"({"message":"  boom  "})", "boom"},
      {500, R"({"message":"   ","detail":"the detail"})", "the detail"},
      {500, R"({"message":5,"description":"d"})", "d"},
      {500, R"({"error_description":"ed"})", "ed"},
      {429, "  slow down \n", "Rate limited: slow down"},
      {429, R"({"message":"wait"})", "Rate limited: wait"},
      {502, page, std::string(500, 'x') + "… [cut after 500 characters]"},
  };
  for (const auto& c : cases) {
    // Keeps the trace short, since one body has 900 characters.
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(mcp::status_detail(c.status, c.body), c.want);
  }
  // Built by hand, so the handling of a 401 is tested without a server. The fixed explanation
  // comes first and the server's trimmed detail follows on a line of its own.
  net::Response r;
  r.status = 401;
  r.body = R"({"message":"  revoked  "})";
  auto e = mcp::unwrap_response(r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), std::string(mcp::NOT_AUTHORIZED) + "\nrevoked");
  // The status stays on the error, so a caller can recognise a refused credential without reading
  // the text.
  EXPECT_EQ(e.error().status(), 401);
}

// True means that the credential must not be sent. Plain http passes for the three loopback forms,
// because that traffic does not leave the machine.
TEST(GraphClientMcp, CredentialOnlyOverHttpsOrToThisMachine) {
  EXPECT_FALSE(mcp::insecure_gateway("https://graph.example.com"));
  EXPECT_FALSE(mcp::insecure_gateway("http://127.0.0.1:9/"));
  EXPECT_FALSE(mcp::insecure_gateway("http://localhost:8080"));
  // An IPv6 host stands in brackets, so the colons inside it must not be taken for the start of
  // the port.
  EXPECT_FALSE(mcp::insecure_gateway("http://[::1]:8080"));
  EXPECT_TRUE(mcp::insecure_gateway("http://graph.example.com"));
  // The scheme has to be compared without regard to case. An address in a private network is still
  // another machine, so it is treated like a public one.
  EXPECT_TRUE(mcp::insecure_gateway("HTTP://10.0.0.1:80"));
}

TEST(GraphClientBridge, FailureKindsAndPauseMessages) {
  struct Case {
    qv::Error failure;
    // The kind selects the wording of the pause message below.
    const char* kind;
  };
  // A failure is sorted by its wording or by its other parts. The third row does not carry the
  // NOT_AUTHORIZED text and still counts as "auth". "TIMED OUT" in capitals must be recognised
  // too, and a text that matches nothing falls to "other".
  const Case cases[] = {
      {qv::Error(creds::NOT_SIGNED_IN), "auth"},
      {qv::Error(std::string(mcp::NOT_AUTHORIZED) + "\nx"), "auth"},
      {qv::Error::http(401, "unauthorized", "the key is gone"), "auth"},
      {qv::Error("Rate limited: wait"), "limit"},
      {qv::Error("could not reach the Quorvane server: POST x: connection failed: refused"), "network"},
      {qv::Error("upstream TIMED OUT"), "network"},
      {qv::Error("internal error"), "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.to_string());
    EXPECT_EQ(bridge::classify(c.failure), c.kind);
  }
  // Only the first line of the failure is quoted, and the cut removes the carriage return as well.
  // No full stop is added after it, so the quoted words run straight into "It tries again".
  EXPECT_EQ(bridge::pause_message("other", "first line\r\nsecond"),
            "Quorvane is paused for this agent after 5 failures in a row: first line It tries again in a minute. If it "
            "keeps happening, ask the user to open Quorvane: Show Status in their editor.");
  // An empty failure text is accepted, and the advice then rests on the kind alone.
  EXPECT_THAT(bridge::pause_message("auth", ""), HasSubstr("run `quorvane login` in a terminal"));
  // The id is passed on as the number 7, not as a string, and the reply is one line, as the
  // bridge's output requires.
  EXPECT_EQ(bridge::error_reply(7, "m").dump(), R"({"error":{"code":-32603,"message":"m"},"id":7,"jsonrpc":"2.0"})");
}

TEST(GraphClientDriver, ResultTextAndItsRendering) {
  struct Case {
    // The complete JSON-RPC reply, from which result_text takes either the tool's text or the
    // reason for the failure.
    qv::Json reply;
    std::optional<std::string> text;  // none: the call fails
    std::string message;
  };
  // The text comes from the first content item, so "second" is dropped. Empty content or a null
  // result gives an empty text and not a failure. An "error" member wins over a result even when
  // it is null. Only isError with the boolean true marks a failed call, so "yes" is passed over,
  // and a failed call without text gets the message "tool call failed".
  const Case cases[] = {
      {{{"result", {{"content", {{{"text", "hi"}, {"type", "text"}}, {{"text", "second"}}}}}}}, "hi", ""},
      {{{"result", {{"content", qv::Json::array()}}}}, "", ""},
      {{{"result", nullptr}}, "", ""},
      {{{"result", {{"isError", "yes"}, {"content", {{{"text", "t"}}}}}}}, "t", ""},
      {{{"error", nullptr}, {"result", qv::Json::object()}}, std::nullopt, "unknown error"},
      {{{"error", {{"message", "bad"}}}}, std::nullopt, "bad"},
      {qv::Json::array(), std::nullopt, "malformed response: no result field"},
      {qv::Json::object(), std::nullopt, "malformed response: no result field"},
      {{{"result", {{"isError", true}}}}, std::nullopt, "tool call failed"},
      {{{"result", {{"isError", true}, {"content", {{{"text", "why"}}}}}}}, std::nullopt, "why"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    auto t = driver::result_text(c.reply);
    // Both sides must agree on success first, since the branches below read either the text or the
    // error.
    ASSERT_EQ(t.ok(), c.text.has_value());
    if (t) {
      EXPECT_EQ(*t, *c.text);
    } else {
      EXPECT_EQ(t.error().to_string(), c.message);
    }
  }
  // Without --json the text is printed as it is, with one newline added.
  EXPECT_EQ(driver::rendered("[1,2]", false), "[1,2]\n");
  EXPECT_EQ(driver::rendered("[1,2]", true), "[\n  1,\n  2\n]\n");
  // An empty text is not JSON, so it is wrapped in an object under "text". A reader of --json
  // output thus gets valid JSON in this case as well.
  EXPECT_EQ(driver::rendered("", true), "{\n  \"text\": \"\"\n}\n");
  // The text is parsed and written again, not just indented: the keys come out sorted, a before b,
  // and empty containers stay on one line.
  EXPECT_EQ(driver::rendered("{\"b\":{},\"a\":[]}", true), "{\n  \"a\": [],\n  \"b\": {}\n}\n");
}

}  // namespace
