/*
 * Checks the agent host from both ends: the events it reports to its sink, and the protocol lines
 * that the agent process logs as it receives them. Two table tests cover the pure conversions with
 * no process. The other tests share a fixture that writes a shell launcher and a JSON script into
 * a temporary folder; a test writes its own script first, then starts the agent, sends messages or
 * decisions, and compares events and log. Events arrive while the test runs on, so a test waits
 * for a count of them before it reads either side.
 */
#include "bin/quorvane-sync/remote/acp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent_events.hpp"
#include "support/temp_home.hpp"

using qv::Json;
using remote::acp::AcpProc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The stopper works in ticks of 50 ms, so .term_at = 10 falls at about 500 ms and .kill_at = 20 at
// about 1 s; StopperEscalatesToSigkill measures against these numbers. The call limit is far
// longer, because node has to start within it.
const remote::acp::Timing FAST{.call_limit = 20000ms,
                               .stop = {.tick = 50ms, .term_at = 10, .kill_at = 20},
                               .exit_looks = 100,
                               .exit_every = 50ms,
                               .after_exit = 500ms};

// ---- pure pieces ----

TEST(Acp, ToolNames) {
  struct Case {
    const char* call;
    const char* name;
  };
  // A title that is a non-empty text wins, then the kind is taken as it stands, even a number or
  // null, and "tool" is left for calls with neither and for values that are not objects.
  const Case cases[] = {
      {R"({"title":"Read a.txt","kind":"read"})", R"("Read a.txt")"},
      {R"({"title":"","kind":"read"})", R"("read")"},
      {R"({"kind":3})", "3"},
      {R"({"kind":null})", "null"},
      {R"({"title":5})", R"("tool")"},
      {R"({})", R"("tool")"},
      {R"("x")", R"("tool")"},
      {"null", R"("tool")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Both sides are JSON values, so the number 3 and the text "3" would differ; this is why the
    // expected names carry their own quotes.
    EXPECT_EQ(remote::acp::tool_name(Json::parse(c.call)), Json::parse(c.name));
  }
}

TEST(Acp, McpServers) {
  struct Case {
    const char* name;
    const char* config;
    const char* servers;
  };
  // An entry needs a text "command" or a "url", so "x", "y" and "n" drop out. The type must be
  // exactly "sse": "SSE" comes out as "http". An env value that is not text becomes empty, while
  // "args" is copied even when it is not a list.
  const Case cases[] = {
      {"name order, sse, skipped entries",
       R"({"mcpServers":{"b":{"url":"http://b","type":"sse"},"a":{"command":"qa"},"x":3,"y":{"command":4}}})",
       R"([{"args":[],"command":"qa","env":[],"name":"a"},
           {"headers":[],"name":"b","type":"sse","url":"http://b"}])"},
      {"env values and args copied whatever they are",
       R"({"mcpServers":{"q":{"command":"quorvane-cli","args":"odd","env":{"Z":"z","A":1}}}})",
       R"([{"args":"odd","command":"quorvane-cli","env":[{"name":"A","value":""},{"name":"Z","value":"z"}],"name":"q"}])"},
      {"http by default, headers",
       R"({"mcpServers":{"h":{"url":"http://h","type":"SSE","headers":{"X-Quorvane-Scope-Root":"/r"}},"n":{"args":[]}}})",
       R"([{"headers":[{"name":"X-Quorvane-Scope-Root","value":"/r"}],"name":"h","type":"http","url":"http://h"}])"},
      {"no servers", R"({"other":1})", "[]"},
      {"not an object", "[1]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Collected into an array so that the order of the servers is compared as well as their
    // content.
    Json got = Json::array();
    for (auto& s : remote::acp::mcp_servers(Json::parse(c.config))) got.push_back(s);
    EXPECT_EQ(got, Json::parse(c.servers));
  }
}

// ---- against the test agent built on the protocol's SDK ----

class AcpAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() / "agent.log";
    script_ = dir_.path() / "script.json";
    cwd_ = dir_.path() / "work";
    // The agent is started in this folder, so it has to exist beforehand.
    fs::create_directories(cwd_);
    program_ = dir_.path() / "opencode";
    // The plain launcher and an empty script are in place before each test, so a test replaces
    // only what it needs.
    launcher("");
    qvtest::write_file(script_, "{}");
  }
  // The agent program: the SDK agent under node, told where its script and log are.
  void launcher(const std::string& before) {
    // `before` runs in the shell ahead of the agent. The exec then puts node in the shell's place,
    // so the process id, the signals and the exit code that the host deals with are node's own and
    // not those of a shell in between.
    qvtest::write_file(program_, "#!/bin/sh\n" + before + "QV_ACP_SCRIPT='" + script_.string() +
                                     "' QV_ACP_LOG='" + log_.string() + "' exec node '" +
                                     (qvtest::bin_dir() / "peers" / "acp" / "agent.mjs").string() +
                                     "' \"$@\"\n");
    // The launcher is run as a program, which the system refuses without the execute permission.
    fs::permissions(program_, fs::perms::owner_all);
  }
  void script(const Json& s) { qvtest::write_file(script_, s.dump()); }
  // Every line the agent received, parsed.
  std::vector<Json> received() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    std::string line;
    // A log that does not exist yet gives an empty list, and a line that does not parse, such as
    // one still being written, is left out.
    while (std::getline(in, line))
      if (auto j = json::parse(line)) out.push_back(*j);
    return out;
  }
  // Picks the lines with a given top-level key, in log order: "method" finds what the host asked,
  // and keys such as "agent_got_permission" find the agent's own notes on the replies it got.
  std::vector<Json> received_with(const char* key) const {
    std::vector<Json> out;
    for (auto& m : received())
      if (m.contains(key)) out.push_back(m);
    return out;
  }
  qv::Result<std::shared_ptr<AcpProc>> start(std::optional<std::string> chat = std::nullopt,
                                             std::vector<Json> servers = {},
                                             remote::acp::Timing timing = FAST) {
    auto r = AcpProc::spawn(program_, cwd_, chat, servers, events_.sink(), timing);
    // Only agents that started are kept. TearDown stops them and expects one "session.ended" from
    // each, so a failed start must not be counted here.
    if (r) procs_.push_back(*r);
    return r;
  }
  void TearDown() override {
    // Every agent is told to stop before the waiting begins, so their shutdowns overlap and share
    // one time limit.
    for (auto& p : procs_) p->stop();
    // The stoppers end the agents; wait so no node process outlives its test.
    for (auto& p : procs_) (void)p;
    // Ends counted earlier in the test are included, so a test that clears the events must do so
    // while its agent still runs. With no started agents the condition holds at once. Running out
    // of the 10 s fails nothing by itself.
    qvtest::wait_for([&] { return events_.of("session.ended").size() >= procs_.size(); }, 10s);
  }

  // Members are destroyed in reverse order, so the process handles in procs_ go first, then the
  // event store behind their sink, and the folder with script and log last.
  qvtest::TempDir dir_;
  fs::path log_, script_, cwd_, program_;
  qvtest::AgentEvents events_;
  std::vector<std::shared_ptr<AcpProc>> procs_;
};

std::vector<std::string> texts_of(const std::vector<Json>& events, const char* key = "text") {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e[key]);
  return out;
}

TEST_F(AcpAgent, HandshakeAsTheAgentSeesIt) {
  // The model is given under "models" as "currentModelId"; the session.info event below must carry
  // it as plain "model".
  script({{"new", {{"result", {{"sessionId", "chat-A"}, {"models", {{"currentModelId", "m-1"}, {"availableModels", Json::array()}}}}}}}});
  std::vector<Json> servers = remote::acp::mcp_servers(Json::parse(
      R"({"mcpServers":{"quorvane":{"command":"quorvane-cli","args":["mcp-stdio"],"env":{"QUORVANE_SCOPE_ROOT":"/r"}}}})"));
  auto p = start(std::nullopt, servers);
  ASSERT_TRUE(p.ok()) << p.error().to_string();

  auto got = received();
  ASSERT_GE(got.size(), 2u);
  // The whole message is compared, so a further field or capability in the handshake fails the
  // test. Ids count up from 1, which makes the session request number 2.
  EXPECT_EQ(got[0], Json::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{
      "clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},
      "protocolVersion":1}})"));
  EXPECT_EQ(got[1]["id"], 2);
  EXPECT_EQ(got[1]["method"], "session/new");
  EXPECT_EQ(got[1]["params"]["cwd"], cwd_.string());
  EXPECT_EQ(got[1]["params"]["mcpServers"], Json::parse(
      R"([{"args":["mcp-stdio"],"command":"quorvane-cli","env":[{"name":"QUORVANE_SCOPE_ROOT","value":"/r"}],"name":"quorvane"}])"));

  // The exact list shows that a start reports these two events and nothing else, with the chat's
  // details ahead of its idle state.
  EXPECT_EQ(events_.kinds(), (std::vector<std::string>{"session.info", "session.state"}));
  EXPECT_EQ(events_.of("session.info")[0],
            Json({{"agent_session_id", "chat-A"}, {"cwd", cwd_.string()}, {"model", "m-1"}, {"version", "1.2.3"}}));
  EXPECT_EQ(events_.of("session.state")[0], Json({{"state", "idle"}}));
  EXPECT_EQ((*p)->sid().value(), "chat-A");
}

TEST_F(AcpAgent, LoadReportsNothingOfTheOldChatAndCancelsItsPermissionRequests) {
  // The steps play during the load, as an agent does when it repeats an old chat. The model has to
  // be found by the id "model", since the option listed first is "mode".
  script({{"load",
           {{"result", {{"configOptions", Json::parse(R"([{"id":"mode","currentValue":"a"},{"id":"model","currentValue":"m-2"}])")}}},
            {"steps",
             Json::parse(R"([{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old"}}},
                             {"permission":{"toolCall":{"toolCallId":"t0","title":"old"},"options":[{"optionId":"y","kind":"allow_once","name":"Yes"}]}}])")}}}});
  auto p = start("chat-old");
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  auto got = received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1]["method"], "session/load");
  EXPECT_EQ(got[1]["params"]["sessionId"], "chat-old");
  // A start without servers still sends the list, empty, rather than leaving the field out.
  EXPECT_EQ(got[1]["params"]["mcpServers"], Json::array());
  // The permission asked during the load was answered cancelled at once.
  auto answers = received_with("agent_got_permission");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["agent_got_permission"], Json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
  // Neither the text "old" nor the old permission request shows up as an event.
  EXPECT_EQ(events_.kinds(), (std::vector<std::string>{"session.info", "session.state"}));
  EXPECT_EQ(events_.of("session.info")[0]["agent_session_id"], "chat-old");
  EXPECT_EQ(events_.of("session.info")[0]["model"], "m-2");

  // After the load the chat is live: a turn's text is reported, the old one is not.
  ASSERT_TRUE((*p)->send_user("hi").ok());
  ASSERT_TRUE(events_.wait("turn.ended"));
  // The script holds no prompt steps, so this turn has no text of its own; an empty result shows
  // that "old" was not carried over into it.
  EXPECT_EQ(events_.of("turn.ended")[0]["result"], "");
}

TEST_F(AcpAgent, FailedStarts) {
  struct Case {
    const char* name;
    Json script;
    std::optional<std::string> chat;
    std::chrono::milliseconds limit;
    std::string error;
  };
  // "no loading" answers initialize without naming any ability to load, so asking for chat "c0"
  // must fail. "no chat id" sends a number where a text is needed. "no answer" alone has a short
  // limit, because it has to wait that limit out. "exits first" ends with code 0, which is a
  // failure all the same before the handshake is done.
  const Case cases[] = {
      {"no loading", {{"initialize", {{"result", {{"protocolVersion", 1}}}}}}, "c0", 20000ms,
       "this agent cannot continue an earlier chat"},
      {"error reply", {{"new", {{"error", "boom"}}}}, std::nullopt, 20000ms, "session/new: boom"},
      {"no chat id", {{"new", {{"result", {{"sessionId", 5}}}}}}, std::nullopt, 20000ms,
       "the agent opened a chat with no id"},
      {"no answer", {{"initialize", {{"silent", true}}}}, std::nullopt, 1500ms,
       "initialize: the agent did not answer"},
      {"exits first", {{"initialize", {{"exit", 0}}}}, std::nullopt, 20000ms, "initialize: the agent exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The event store is shared by all cases, so a late event of one would otherwise be counted in
    // the next.
    events_.clear();
    script(c.script);
    auto timing = FAST;
    timing.call_limit = c.limit;
    // Calls spawn itself because start() has no parameter for the changed limit in front of its
    // defaults, and a failed start leaves nothing for TearDown to stop.
    auto r = AcpProc::spawn(program_, cwd_, c.chat, {}, events_.sink(), timing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    // The host reports a failed start's end itself: the reader adds no "session.ended" of its
    // own once the stopped agent is gone.
    std::this_thread::sleep_for(700ms);
    // The pause above is longer than the 500 ms of .after_exit in FAST, so an end reported after
    // that delay would be here by now.
    EXPECT_EQ(events_.of("session.ended").size(), 0u);
  }
}

TEST_F(AcpAgent, StartFailureNamesTheProgram) {
  auto r = AcpProc::spawn(dir_.path() / "missing", cwd_, std::nullopt, {}, events_.sink(), FAST);
  ASSERT_FALSE(r.ok());
  // A program that cannot be run is reported by spawn itself, with the system's reason, and not
  // later as an agent that exited. The expected text comes from strerror, so it follows the
  // platform's wording.
  EXPECT_EQ(r.error().to_string(), "start " + (dir_.path() / "missing").string() + ": " + std::strerror(ENOENT));
}

TEST_F(AcpAgent, UpdatesBecomeMessagesAndTools) {
  // The first turn mixes the forms an update can take. The thought leaves no event. Call t1
  // arrives already completed, so its later "failed" must change nothing. Calls t2 and t3 are
  // first heard of in an update, so each needs a tool.call made up ahead of its result.
  script({{"prompts", Json::parse(R"([{"steps":[
      {"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" world"}}},
      {"update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Edit a","kind":"edit","status":"completed",
                 "rawInput":{"path":"a"},
                 "content":[{"type":"diff","path":"/w/a","newText":"x"},{"type":"content","content":{"type":"text","text":"done"}}]}},
      {"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed"}},
      {"update":{"sessionUpdate":"tool_call_update","toolCallId":"t2","kind":"execute","status":"completed","rawOutput":{"output":"out"}}},
      {"update":{"sessionUpdate":"tool_call_update","toolCallId":"t3","status":"failed","rawOutput":3}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Bye"}}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" "}}}
    ],"result":{"stopReason":"max_tokens"}},
    {"steps":[{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"  "}}}]}])")}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  events_.clear();
  ASSERT_TRUE((*p)->send_user("go").ok());
  // The events were cleared after the handshake, so the first state is "running" and the second
  // the "idle" that closes the turn. Waiting for it means the list below is complete.
  ASSERT_TRUE(events_.wait("session.state", 2));
  auto got = events_.all();
  // Neighbouring chunks join into one message, which is closed by the next tool call or the end of
  // the turn. A diff reads "Edited" and its path, and content parts are joined by line feeds. The
  // turn's result is the last message only, "Bye " with its blank, and not "Hello world".
  std::vector<std::pair<std::string, Json>> want{
      {"message.user", {{"text", "go"}}},
      {"session.state", {{"state", "running"}}},
      {"message.assistant", {{"text", "Hello world"}, {"model", nullptr}}},
      {"tool.call", {{"tool_use_id", "t1"}, {"name", "Edit a"}, {"input", {{"path", "a"}}}}},
      {"tool.result", {{"tool_use_id", "t1"}, {"is_error", false}, {"content", "Edited /w/a\ndone"}}},
      {"tool.call", {{"tool_use_id", "t2"}, {"name", "execute"}, {"input", nullptr}}},
      {"tool.result", {{"tool_use_id", "t2"}, {"is_error", false}, {"content", "out"}}},
      {"tool.call", {{"tool_use_id", "t3"}, {"name", "tool"}, {"input", nullptr}}},
      {"tool.result", {{"tool_use_id", "t3"}, {"is_error", true}, {"content", "3"}}},
      {"message.assistant", {{"text", "Bye "}, {"model", nullptr}}},
      {"turn.ended", {{"subtype", "max_tokens"}, {"is_error", false}, {"result", "Bye "}}},
      {"session.state", {{"state", "idle"}}},
  };
  // The loop indexes both lists, so a difference in length has to end the test here.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_EQ(got[i].second, want[i].second);
  }
  // Only white space: no message, an empty result, and no stop reason gives end_turn.
  events_.clear();
  ASSERT_TRUE((*p)->send_user("again").ok());
  ASSERT_TRUE(events_.wait("turn.ended"));
  EXPECT_EQ(events_.of("message.assistant").size(), 0u);
  EXPECT_EQ(events_.of("turn.ended")[0], Json({{"subtype", "end_turn"}, {"is_error", false}, {"result", ""}}));
  auto prompt = received_with("method");
  // The log also holds the handshake and the first prompt, so the newest request is the one to
  // look at.
  EXPECT_EQ(prompt.back()["params"]["prompt"], Json::parse(R"([{"type":"text","text":"again"}])"));
}

// The reject option stands first and allow_always ahead of allow_once, so a choice by position
// instead of by kind would give a wrong answer in the tests below.
const char* const OPTIONS = R"([{"optionId":"r1","kind":"reject_once","name":"No"},
                                {"optionId":"a2","kind":"allow_always","name":"Always"},
                                {"optionId":"a1","kind":"allow_once","name":"Yes"}])";

TEST_F(AcpAgent, PermissionDecisionsByKind) {
  struct Case {
    const char* name;
    const char* options;
    bool allow;
    const char* outcome;
  };
  // An allow looks for allow_once, then allow_always. When only reject options are offered, the
  // answer is "cancelled" and never one of those options, so an allow cannot turn into a rejection
  // that the user did not make.
  const Case cases[] = {
      {"allow prefers allow_once", OPTIONS, true, R"({"outcome":{"optionId":"a1","outcome":"selected"}})"},
      {"deny takes reject_once", OPTIONS, false, R"({"outcome":{"optionId":"r1","outcome":"selected"}})"},
      {"reject-only options for an allow", R"([{"optionId":"r","kind":"reject_always","name":"No"}])", true,
       R"({"outcome":{"outcome":"cancelled"}})"},
      {"second choice", R"([{"optionId":"r","kind":"reject_always","name":"No"},{"optionId":"aa","kind":"allow_always","name":"A"}])",
       true, R"({"outcome":{"optionId":"aa","outcome":"selected"}})"},
      {"kind must match exactly", R"([{"optionId":"x","kind":"reject_once","name":"N"}])", true,
       R"({"outcome":{"outcome":"cancelled"}})"},
  };
  // One agent serves all cases: the prompt at each place in the list belongs to the case at the
  // same place, and the tool call id carries the case's name so that a mix-up shows.
  Json prompts = Json::array();
  for (const auto& c : cases)
    prompts.push_back({{"steps", Json::array({{{"permission",
                                                {{"toolCall", {{"toolCallId", std::string("p-") + c.name},
                                                               {"title", "Run"},
                                                               {"kind", "execute"},
                                                               {"rawInput", {{"command", "ls"}}}}},
                                                 {"options", Json::parse(c.options)}}}}})}});
  script({{"prompts", prompts}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events are not cleared between cases, so every wait and count below uses the total up to
    // this turn.
    ++n;
    ASSERT_TRUE((*p)->send_user("do it").ok());
    ASSERT_TRUE(events_.wait("permission.requested", n));
    Json req = events_.of("permission.requested").back();
    EXPECT_EQ(req["tool_name"], "Run");
    EXPECT_EQ(req["title"], "Run");
    EXPECT_EQ(req["description"], "execute");
    EXPECT_EQ(req["tool_use_id"], std::string("p-") + c.name);
    EXPECT_EQ(req["input"], Json({{"command", "ls"}}));
    // The length of a hyphenated UUID: the id that users of the event see is not the id that the
    // agent gave its request.
    EXPECT_EQ(req["request_id"].get<std::string>().size(), 36u);
    // Taken before the decision, so that the state it causes can be told from earlier ones.
    size_t running = events_.of("session.state").size();
    ASSERT_TRUE((*p)->decide(req["request_id"], c.allow, std::nullopt, std::nullopt).ok());
    // "running" after the answer, emitted before decide returns; the agent's own updates may add more.
    EXPECT_GE(events_.of("session.state").size(), running + 1);
    ASSERT_TRUE(events_.wait("turn.ended", n));
    // idle after the handshake, then running, running again after the answer, idle per turn
    ASSERT_TRUE(events_.wait("session.state", 1 + 3 * n));
    auto answers = received_with("agent_got_permission");
    // One answer for each turn so far; a request answered twice would make the count too high.
    ASSERT_EQ(answers.size(), n);
    EXPECT_EQ(answers.back()["agent_got_permission"], Json::parse(c.outcome));
    // Answered once: a second decision finds nothing waiting.
    auto again = (*p)->decide(req["request_id"], c.allow, std::nullopt, std::nullopt);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "no permission request " + req["request_id"].get<std::string>() +
                                           " is waiting (already answered or withdrawn)");
  }
}

// Tool inputs go to the web redacted: a credential the agent put in a command never shows.
TEST_F(AcpAgent, ToolInputsAreRedactedForTheWeb) {
  qvtest::TempHome home;  // no sign-in of this machine takes part
  // Joined from pieces at run time, so no complete text in the shape of a token stands in the
  // source.
  const std::string token = std::string("gh") + "p_" + std::string(24, 'Q');
  const Json raw = {{"command", "git push https://" + token + "@example.test/r.git"}};
  // Only the credential is replaced; the rest of the command stays readable for whoever has to
  // decide on it.
  const Json shown = {{"command", "git push https://[redacted]@example.test/r.git"}};
  const Json tool = {{"toolCallId", "t1"}, {"title", "Push"}, {"kind", "execute"}, {"rawInput", raw}};
  // The same call is sent as an update and as a permission request, because its input reaches the
  // web through both events and each must be redacted.
  Json update = tool;
  update["sessionUpdate"] = "tool_call";
  Json steps = Json::array();
  steps.push_back({{"update", update}});
  steps.push_back({{"permission", {{"toolCall", tool}, {"options", Json::parse(OPTIONS)}}}});
  Json prompt = {{"steps", steps}};
  script({{"prompts", Json::array({prompt})}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_TRUE((*p)->send_user("push").ok());
  ASSERT_TRUE(events_.wait("permission.requested"));
  ASSERT_EQ(events_.of("tool.call").size(), 1u);
  EXPECT_EQ(events_.of("tool.call")[0]["input"], shown);
  Json req = events_.of("permission.requested")[0];
  EXPECT_EQ(req["input"], shown);
  ASSERT_TRUE((*p)->decide(req["request_id"], true, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(events_.wait("turn.ended"));
}

// The agent's request id is echoed as it came: a number through the SDK, a text written raw.
TEST_F(AcpAgent, RequestIdsComeBackUnchanged) {
  // The "raw" step writes its line past the SDK, which allows a text as the id. It names the
  // session "chat-1" itself, so it depends on the test agent giving that id to a chat when the
  // script sets none.
  script({{"prompts", Json::parse(R"([{"steps":[
      {"raw":{"jsonrpc":"2.0","id":"perm-text","method":"session/request_permission",
              "params":{"sessionId":"chat-1","toolCall":{"toolCallId":"t"},"options":[{"optionId":"a","kind":"allow_once","name":"Y"}]}}},
      {"permission":{"toolCall":{"toolCallId":"u"},"options":[{"kind":"allow_once","name":"no id"}]}}]}])")}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_TRUE((*p)->send_user("x").ok());
  // Both requests are open before either is decided, so each reply has to find its own agent id
  // again.
  ASSERT_TRUE(events_.wait("permission.requested", 2));
  auto reqs = events_.of("permission.requested");
  EXPECT_EQ(reqs[0]["tool_name"], "tool");
  // The missing title stays null here, while the tool name above falls back to "tool"; the two
  // fields are filled separately.
  EXPECT_EQ(reqs[0]["title"], nullptr);
  ASSERT_TRUE((*p)->decide(reqs[0]["request_id"], true, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE((*p)->decide(reqs[1]["request_id"], true, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(events_.wait("turn.ended"));
  std::vector<Json> replies;
  // Looks at the lines as they were sent, since the agent's note of a permission answer holds the
  // outcome without the id.
  for (auto& m : received())
    if (m.contains("result") && m["result"].contains("outcome")) replies.push_back(m);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["id"], "perm-text");
  EXPECT_EQ(replies[0]["result"], Json::parse(R"({"outcome":{"optionId":"a","outcome":"selected"}})"));
  EXPECT_TRUE(replies[1]["id"].is_number_integer());
  // An option chosen by kind without an id is answered with a null id.
  EXPECT_EQ(replies[1]["result"], Json::parse(R"({"outcome":{"optionId":null,"outcome":"selected"}})"));
}

TEST_F(AcpAgent, OtherAgentRequestsAreRefused) {
  // The handshake said that file reading is not offered, so an agent that asks for it anyway must
  // get an error and no content.
  script({{"prompts", Json::parse(R"([{"steps":[{"request":{"method":"fs/read_text_file","params":{"sessionId":"chat-1","path":"/etc/passwd"}}}]}])")}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_TRUE((*p)->send_user("x").ok());
  ASSERT_TRUE(events_.wait("turn.ended"));
  auto errors = received_with("agent_got_error");
  ASSERT_EQ(errors.size(), 1u);
  // JSON-RPC's code for a method that does not exist. This is what the SDK handed to the agent;
  // the loop below checks the line that the host wrote.
  EXPECT_EQ(errors[0]["agent_got_error"]["code"], -32601);
  bool refused = false;
  for (auto& m : received())
    if (m.contains("error")) refused = m["error"] == Json({{"code", -32601}, {"message", "not supported by Quorvane"}});
  EXPECT_TRUE(refused);
}

TEST_F(AcpAgent, InterruptWithdrawsPermissionsThenCancels) {
  // The agent does not wait for these two answers, so both requests are open at once, and
  // "wait_cancel" then holds the turn until the interrupt arrives.
  script({{"prompts", Json::parse(R"([{"steps":[
      {"permission_nowait":{"toolCall":{"toolCallId":"t1"},"options":[]}},
      {"permission_nowait":{"toolCall":{"toolCallId":"t2"},"options":[]}},
      {"wait_cancel":true}]}])")}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_TRUE((*p)->send_user("x").ok());
  ASSERT_TRUE(events_.wait("permission.requested", 2));
  ASSERT_TRUE((*p)->interrupt().ok());
  ASSERT_TRUE(events_.wait("turn.ended"));
  auto cancelled = events_.of("permission.cancelled");
  ASSERT_EQ(cancelled.size(), 2u);
  auto reqs = events_.of("permission.requested");
  // Compared as sets, because the order in which the requests are withdrawn does not matter.
  std::set<std::string> asked{reqs[0]["request_id"], reqs[1]["request_id"]};
  std::set<std::string> withdrawn{cancelled[0]["request_id"], cancelled[1]["request_id"]};
  EXPECT_EQ(asked, withdrawn);
  EXPECT_EQ(events_.of("turn.ended")[0]["subtype"], "cancelled");
  // Both answers went out before the cancel notification.
  auto got = received();
  // Reduces the log to the two kinds of line whose order counts. An agent told of the cancel first
  // could end its turn with its requests still unanswered.
  std::vector<std::string> order;
  for (auto& m : got) {
    if (m.contains("result") && m["result"] == Json::parse(R"({"outcome":{"outcome":"cancelled"}})")) order.push_back("answer");
    if (m.value("method", "") == "session/cancel") {
      order.push_back("cancel");
      EXPECT_EQ(m, Json::parse(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"chat-1"}})"));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"answer", "answer", "cancel"}));
}

TEST_F(AcpAgent, QueuedMessagesRunInOrderOneTurnEach) {
  fs::path gate = dir_.path() / "gate";
  // The first turn waits for the gate file, which keeps it running while B and C are sent. The
  // other turns have nothing to do and end by themselves.
  script({{"prompts", Json::array({{{"steps", Json::array({{{"wait_file", gate.string()}}})}}, Json::object()})}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  events_.clear();
  ASSERT_TRUE((*p)->send_user("A").ok());
  ASSERT_TRUE((*p)->send_user("B").ok());
  ASSERT_TRUE((*p)->send_user("C").ok());
  // A queued message is reported when its turn begins, not when it is sent. The gate is still
  // closed, so this check does not depend on timing.
  EXPECT_EQ(texts_of(events_.of("message.user")), (std::vector<std::string>{"A"}));
  qvtest::write_file(gate, "");
  ASSERT_TRUE(events_.wait("turn.ended", 3));
  // Three turns with "running" and "idle" each make six states, and the last "idle" comes after
  // the third turn.ended, so only then is the list complete.
  ASSERT_TRUE(events_.wait("session.state", 6));
  EXPECT_EQ(texts_of(events_.of("message.user")), (std::vector<std::string>{"A", "B", "C"}));
  std::vector<std::string> one{"message.user", "session.state", "turn.ended", "session.state"};
  std::vector<std::string> three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
  // The four events repeat without mixing, so no turn begins before the one ahead of it is idle.
  EXPECT_EQ(events_.kinds(), three);
  std::vector<std::string> prompts;
  for (auto& m : received())
    if (m.value("method", "") == "session/prompt") prompts.push_back(m["params"]["prompt"][0]["text"]);
  EXPECT_EQ(prompts, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(AcpAgent, AgentExitingDuringATurn) {
  // The short sleep lets the text reach the host before the process goes; code 3 is then told
  // apart from a normal end.
  script({{"prompts", Json::parse(R"([{"steps":[{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"partial"}}},{"sleep":100},{"exit":3}]}])")}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_TRUE((*p)->send_user("x").ok());
  // Both events are waited for, and neither wait says which comes first, so the test does not fix
  // their order.
  ASSERT_TRUE(events_.wait("session.ended"));
  ASSERT_TRUE(events_.wait("turn.ended"));
  EXPECT_EQ(events_.of("turn.ended")[0], Json({{"subtype", "error"}, {"is_error", true}, {"result", "session/prompt: the agent exited"}}));
  EXPECT_EQ(events_.of("session.ended")[0], Json({{"exit_code", 3}}));
  // Text that came before the exit is still reported as a message and is not lost with the turn.
  EXPECT_EQ(texts_of(events_.of("message.assistant")), (std::vector<std::string>{"partial"}));
}

// An agent that exits while a process it started keeps its output open still ends the turn and
// the session, a bounded time after its exit.
TEST_F(AcpAgent, GrandchildHoldingTheOutputCannotHangTheTurn) {
  fs::path pidfile = dir_.path() / "grandchild.pid";
  // The sleep is started ahead of the exec and inherits the agent's output, so the pipe stays open
  // for 30 s after node has gone. Its process id is written down so that the test can end it.
  launcher("sleep 30 &\necho $! > '" + pidfile.string() + "'\n");
  script({{"prompts", Json::parse(R"([{"steps":[{"exit":0}]}])")}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_TRUE((*p)->send_user("x").ok());
  // The limit of 10 s is well below the 30 s of the sleep, so a host that waits for the end of the
  // output fails here. The result is kept and checked only after the kill, so that a failing test
  // does not leave the sleep behind.
  bool ended = events_.wait("session.ended", 1, 10s);
  if (fs::exists(pidfile)) ::kill(std::stoi(qvtest::read_text(pidfile)), SIGKILL);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(events_.wait("turn.ended"));
  EXPECT_EQ(events_.of("turn.ended")[0]["result"], "session/prompt: the agent exited");
}

TEST_F(AcpAgent, StopClosesTheInputForGood) {
  script({{"prompts", Json::parse(R"([{"steps":[{"permission_nowait":{"toolCall":{"toolCallId":"t"},"options":[]}},{"wait_cancel":true}]}])")}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_TRUE((*p)->send_user("x").ok());
  ASSERT_TRUE(events_.wait("permission.requested"));
  std::string request_id = events_.of("permission.requested")[0]["request_id"];
  EXPECT_FALSE((*p)->stopping());
  (*p)->stop();
  EXPECT_TRUE((*p)->stopping());
  auto w = (*p)->write(Json{{"a", 1}});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "the agent's input is closed");
  // The first decision takes the request off the waiting list and then fails to send its answer.
  // The same call below therefore finds nothing waiting and gives the other error.
  auto d = (*p)->decide(request_id, true, std::nullopt, std::nullopt);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "the agent's input is closed");
  EXPECT_EQ((*p)->decide(request_id, true, std::nullopt, std::nullopt).error().message(),
            "no permission request " + request_id + " is waiting (already answered or withdrawn)");
  EXPECT_EQ((*p)->interrupt().error().message(), "the agent's input is closed");
  // The SDK agent ends at the end of its input; the reader reports the end once.
  ASSERT_TRUE(events_.wait("session.ended"));
  ASSERT_TRUE(events_.wait("turn.ended"));
  // A turn cut off by the stop still gets its end, marked as an error, so whoever waits for the
  // turn is not left hanging.
  EXPECT_EQ(events_.of("turn.ended")[0]["is_error"], true);
  // Leaves time for a second report to arrive before the count is taken.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events_.of("session.ended").size(), 1u);
}

// An agent that ignores the end of its input and SIGTERM gets SIGKILL from the stopper.
TEST_F(AcpAgent, StopperEscalatesToSigkill) {
  script({{"stubborn", true}});
  auto p = start();
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  auto t0 = std::chrono::steady_clock::now();
  (*p)->stop();
  ASSERT_TRUE(events_.wait("session.ended", 1, 15s));
  auto took = std::chrono::steady_clock::now() - t0;
  // Twenty ticks of 50 ms make 1000 ms; the bound is a little lower to allow for rounding in the
  // timing.
  EXPECT_GE(took, 900ms);  // not before the 20 checks of 50 ms
  // A process killed by a signal has no exit code of its own, so the field is null and not 0.
  EXPECT_EQ(events_.of("session.ended")[0]["exit_code"], nullptr);
  // SIGKILL cannot be caught, so the agent can log only the SIGTERM; a count of 1 shows that it
  // was sent and not repeated at each tick.
  EXPECT_EQ(received_with("agent_got_signal").size(), 1u);  // SIGTERM first, once
}

}  // namespace
