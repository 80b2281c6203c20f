#include "bin/quorvane-sync/remote/codex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent_events.hpp"
#include "support/temp_home.hpp"

using qv::Json;
using remote::codex::CodexProc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Passed to each CodexProc made here, so that waiting for a child's exit stays short beside the
// ten seconds some tests allow.
const remote::codex::Timing FAST{.exit_looks = 50, .exit_every = 20ms, .after_exit = 300ms};

// ---- translation of one turn's output ----

struct TranslateCase {
  // Shown through SCOPED_TRACE, since the cases share the same checks and a failure would not tell
  // which one it was.
  const char* name;
  // Raw output lines, as text: some are deliberately not JSON.
  std::vector<const char*> lines;
  // When set, interrupt() is called before the first line is translated.
  bool interrupted;
  std::vector<std::pair<std::string, const char*>> events;  // kind and payload, in order
  const char* ended;                                        // the "turn.ended" payload
};

// A tool first seen when it completes still gets its call before its result. Items without an id
// share the empty one, so the second web search start adds no call. A command fails only on a
// whole, non-zero exit code: 1 does, 1.5 does not. An MCP error of null is no error, while an
// empty object is one and reads "failed".
TEST(Codex, TranslatesTurnOutput) {
  // The closing payload follows an order. A reported failure wins even over an interrupt: "boom"
  // stays an error. An interrupt without a failure ends as "interrupted" with an empty result,
  // although a message was seen. With neither, a missing turn.completed is itself an error. The
  // result of a successful turn is the last message that is not blank, with its trailing space
  // kept.
  const TranslateCase cases[] = {
      {"only turn.completed", {R"({"type":"turn.completed"})"}, false, {},
       R"({"is_error":false,"result":"","subtype":"success","usage":null})"},
      {"messages and usage",
       {R"({"type":"item.completed","item":{"type":"agent_message","text":"first"}})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"   "}})",
        "not json at all",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"second "}})",
        R"({"type":"turn.completed","usage":{"input_tokens":3}})"},
       false,
       {{"message.assistant", R"({"mode":null,"text":"first"})"},
        {"message.assistant", R"({"mode":null,"text":"second "})"}},
       R"({"is_error":false,"result":"second ","subtype":"success","usage":{"input_tokens":3}})"},
      {"command failing",
       {R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls"}})",
        R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls","exit_code":1,"aggregated_output":"X"}})",
        R"({"type":"turn.completed"})"},
       false,
       {{"tool.call", R"({"input":{"command":"ls"},"name":"Bash","tool_use_id":"c1"})"},
        {"tool.result", R"({"content":"X","is_error":true,"tool_use_id":"c1"})"}},
       R"({"is_error":false,"result":"","subtype":"success","usage":null})"},
      {"command passing, a fractional exit code does not count",
       {R"({"type":"item.completed","item":{"id":"c2","type":"command_execution","exit_code":0,"status":"completed","aggregated_output":"ok"}})",
        R"({"type":"item.completed","item":{"id":"c3","type":"command_execution","exit_code":1.5}})"},
       false,
       {{"tool.call", R"({"input":{"command":null},"name":"Bash","tool_use_id":"c2"})"},
        {"tool.result", R"({"content":"ok","is_error":false,"tool_use_id":"c2"})"},
        {"tool.call", R"({"input":{"command":null},"name":"Bash","tool_use_id":"c3"})"},
        {"tool.result", R"({"content":"","is_error":false,"tool_use_id":"c3"})"}},
       R"({"is_error":true,"result":"Codex exited before the turn finished","subtype":"error"})"},
      {"file change seen only completed",
       {R"({"type":"item.completed","item":{"id":"f1","type":"file_change","changes":[{"kind":"K","path":"P"},{"path":"Q"},7]}})"},
       false,
       {{"tool.call", R"({"input":{"changes":[{"kind":"K","path":"P"},{"path":"Q"},7]},"name":"Edit","tool_use_id":"f1"})"},
        {"tool.result", R"({"content":"K P\nupdate Q\nupdate ","is_error":false,"tool_use_id":"f1"})"}},
       R"({"is_error":true,"result":"Codex exited before the turn finished","subtype":"error"})"},
      {"mcp calls",
       {R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","server":"S","tool":"T","arguments":{"a":1},"error":{"message":"M"}}})",
        R"({"type":"item.completed","item":{"id":"m2","type":"mcp_tool_call","error":null,"result":{"content":[{"type":"text","text":"A"},{"type":"image"},{"type":"text","text":"B"}]}}})",
        R"({"type":"item.completed","item":{"id":"m3","type":"mcp_tool_call","server":1,"error":{}}})"},
       false,
       {{"tool.call", R"({"input":{"a":1},"name":"mcp__S__T","tool_use_id":"m1"})"},
        {"tool.result", R"({"content":"M","is_error":true,"tool_use_id":"m1"})"},
        {"tool.call", R"({"input":null,"name":"mcp__mcp__tool","tool_use_id":"m2"})"},
        {"tool.result", R"({"content":"A\nB","is_error":false,"tool_use_id":"m2"})"},
        {"tool.call", R"({"input":null,"name":"mcp__mcp__tool","tool_use_id":"m3"})"},
        {"tool.result", R"({"content":"failed","is_error":true,"tool_use_id":"m3"})"}},
       R"({"is_error":true,"result":"Codex exited before the turn finished","subtype":"error"})"},
      {"web search and id-less tools",
       {R"({"type":"item.started","item":{"type":"web_search","query":"q"}})",
        R"({"type":"item.started","item":{"type":"web_search","query":"r"}})",
        R"({"type":"item.completed","item":{"type":"web_search","query":"r"}})",
        R"({"type":"item.completed","item":{"id":"z","type":"reasoning"}})"},
       false,
       {{"tool.call", R"({"input":{"query":"q"},"name":"WebSearch","tool_use_id":""})"},
        {"tool.result", R"({"content":"","is_error":false,"tool_use_id":""})"}},
       R"({"is_error":true,"result":"Codex exited before the turn finished","subtype":"error"})"},
      {"error events",
       {R"({"type":"error","message":"M"})"}, false, {},
       R"({"is_error":true,"result":"M","subtype":"error"})"},
      {"an error without a message clears the last",
       {R"({"type":"error","message":"M"})", R"({"type":"error"})"}, false, {},
       R"({"is_error":true,"result":"Codex exited before the turn finished","subtype":"error"})"},
      {"error item",
       {R"({"type":"item.completed","item":{"type":"error","message":"E"}})"}, false, {},
       R"({"is_error":true,"result":"E","subtype":"error"})"},
      {"turn.failed without error", {R"({"type":"turn.failed"})"}, false, {},
       R"({"is_error":true,"result":"the turn failed","subtype":"error"})"},
      {"turn.failed long text unclipped",
       {R"({"type":"turn.failed","error":{"message":"boom"}})"}, true, {},
       R"({"is_error":true,"result":"boom","subtype":"error"})"},
      {"interrupted", {R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})"}, true,
       {{"message.assistant", R"({"mode":null,"text":"x"})"}},
       R"({"is_error":false,"result":"","subtype":"interrupted"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::AgentEvents events;
    // The program need not exist: creating the chat starts nothing, and send_user() is not called
    // in this test.
    auto p = CodexProc::create("/nonexistent/codex", "/w", events.sink(), std::nullopt, FAST);
    if (c.interrupted) {
      ASSERT_TRUE(p->interrupt().ok());
    }
    // New for each case: translate() collects in it the last message, the usage and the errors
    // that end_payload() turns into the result.
    remote::codex::TurnState turn;
    for (const char* line : c.lines) {
      auto parsed = json::parse(line);
      // Text that is not a JSON object is dropped here, so "not json at all" does not reach
      // translate().
      if (parsed && parsed->is_object()) p->translate(*parsed, turn);
    }
    auto got = events.all();
    // The loop below indexes both lists by the same number, so a difference in length has to end
    // the test first.
    ASSERT_EQ(got.size(), c.events.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.events[i].first);
      // Compared as parsed JSON, so the order of the keys in the expected text does not matter.
      EXPECT_EQ(got[i].second, Json::parse(c.events[i].second));
    }
    EXPECT_EQ(p->end_payload(turn), Json::parse(c.ended));
  }
}

TEST(Codex, ThreadIdsAndClippedToolValues) {
  qvtest::AgentEvents events;
  auto p = CodexProc::create("/x", "/w", events.sink(), std::string("T0"), FAST);
  remote::codex::TurnState turn;
  // The chat was launched to resume T0: its own id again reports nothing.
  p->translate(Json::parse(R"({"type":"thread.started","thread_id":"T0"})"), turn);
  // T1 differs from the id the chat has and is reported once. Its repeat adds nothing, and neither
  // does the id that is a number instead of a text.
  p->translate(Json::parse(R"({"type":"thread.started","thread_id":"T1"})"), turn);
  p->translate(Json::parse(R"({"type":"thread.started","thread_id":"T1"})"), turn);
  p->translate(Json::parse(R"({"type":"thread.started","thread_id":7})"), turn);
  // Longer than the limit of 16384 characters that tool values are cut to.
  std::string big(20000, 'a');
  p->translate(Json{{"type", "item.started"},
                    {"item", {{"id", "b"}, {"type", "command_execution"}, {"command", big}}}},
               turn);
  auto infos = events.of("session.info");
  ASSERT_EQ(infos.size(), 1u);
  // The folder is the one given to create(); the thread.started line holds only the id.
  EXPECT_EQ(infos[0], Json::parse(R"({"agent_session_id":"T1","cwd":"/w"})"));
  auto calls = events.of("tool.call");
  ASSERT_EQ(calls.size(), 1u);
  // The bytes E2 80 A6 are the UTF-8 form of the ellipsis. The number is what was cut: 20000 less
  // 16384 is 3616.
  EXPECT_EQ(calls[0]["input"]["command"], std::string(16384, 'a') + "\xE2\x80\xA6 [3616 more characters]");
}

// Tool inputs go to the web redacted, a token of this machine's sign-in included; only the
// inputs change.
TEST(Codex, ToolInputsAreRedactedForTheWeb) {
  // The credentials file is written under this temporary home, so the real sign-in of whoever runs
  // the tests plays no part.
  qvtest::TempHome home;
  const std::string own = "own-" + std::string(20, '7');
  const fs::path creds = home.path() / ".quorvane" / "credentials.json";
  qvtest::write_file(creds, Json{{"api_key", own}}.dump());
  fs::permissions(creds, fs::perms::owner_read | fs::perms::owner_write);
  // Joined from two pieces, so the source text itself holds no complete token.
  const std::string token = std::string("xo") + "xb-" + std::string(20, '1');
  qvtest::AgentEvents events;
  auto p = CodexProc::create("/x", "/w", events.sink(), std::nullopt, FAST);
  remote::codex::TurnState turn;
  // Both values sit inside a longer command. Only they may be replaced: the names before them and
  // the program after them have to survive.
  p->translate(Json{{"type", "item.started"},
                    {"item", {{"id", "c1"}, {"type", "command_execution"},
                              {"command", "SLACK=" + token + " KEY=" + own + " ./notify"}}}},
               turn);
  // Here the value is a member of the arguments object, so redaction has to reach inside
  // structured input and leave the number alone.
  p->translate(Json{{"type", "item.started"},
                    {"item", {{"id", "c2"}, {"type", "mcp_tool_call"}, {"server", "s"}, {"tool", "t"},
                              {"arguments", {{"key", own}, {"n", 3}}}}}},
               turn);
  auto calls = events.of("tool.call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["input"], Json({{"command", "SLACK=[redacted] KEY=[redacted] ./notify"}}));
  EXPECT_EQ(calls[1]["input"], Json({{"key", "[redacted]"}, {"n", 3}}));
}

// ---- turns through the stand-in ----

class CodexTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.path() / "codex.log";
    script_ = dir_.path() / "script.json";
    cwd_ = dir_.path() / "work";
    fs::create_directories(cwd_);
    program_ = dir_.path() / "codex";
    // The stand-in reads where to log and what to say from its environment.
    qvtest::write_file(program_, "#!/bin/sh\nQV_CODEX_LOG='" + log_.string() + "' QV_CODEX_SCRIPT='" +
                                     script_.string() + "' exec '" +
                                     (qvtest::bin_dir() / "tests" / "qv_codex_standin").string() +
                                     "' \"$@\"\n");
    // The script is started by its path, so it needs the execute permission.
    fs::permissions(program_, fs::perms::owner_all);
  }
  void script(const char* turns_json) { qvtest::write_file(script_, turns_json); }
  // One entry for each child that got as far as writing its log line, oldest first. Before the
  // first one the file does not exist and the list is empty, so tests can poll this to learn that
  // a turn is running.
  std::vector<Json> turns() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }
  // With a thread id the chat goes on with that thread from its first message; without one it
  // starts a new thread.
  std::shared_ptr<CodexProc> make(std::optional<std::string> thread = std::nullopt) {
    return CodexProc::create(program_, cwd_, events_.sink(), std::move(thread), FAST);
  }

  // Holds the program, the script, the log and the working folder, so tests do not see each
  // other's turns.
  qvtest::TempDir dir_;
  fs::path log_, script_, cwd_, program_;
  qvtest::AgentEvents events_;
};

// The final "-" stands where the prompt would go: the text itself is sent on standard input. A
// resumed turn keeps the same tail and puts "resume" and the thread id after "exec".
const std::vector<std::string> FIRST_ARGS{"exec", "--json", "--skip-git-repo-check", "-c",
                                          "sandbox_mode=\"workspace-write\"", "-"};

TEST_F(CodexTurns, ExactArgumentsResumeAndWholePrompt) {
  // The sandbox argument is pinned: 30 characters, the value in double quotes.
  EXPECT_EQ(std::string(remote::codex::SANDBOX_ARG).size(), 30u);
  EXPECT_EQ(remote::codex::turn_args(std::nullopt), FIRST_ARGS);

  // The first turn announces thread T9 and the second says nothing about a thread, so the resume
  // arguments of the second can only come from what the chat remembered.
  script(R"([[{"type":"thread.started","thread_id":"T9"},{"type":"turn.completed"}],
             [{"type":"turn.completed"}]])");
  auto p = make();
  // Long enough to be clipped in the message.user event, while the child must still receive it
  // whole.
  std::string big(20000, 'q');
  ASSERT_TRUE(p->send_user(big).ok());
  // The second state comes after turn.ended, so waiting for it lets the first turn finish before
  // the next message goes in.
  ASSERT_TRUE(events_.wait("session.state", 2));  // running, idle
  ASSERT_TRUE(p->send_user("again").ok());
  ASSERT_TRUE(events_.wait("session.state", 4));

  auto t = turns();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["argv"].get<std::vector<std::string>>(), FIRST_ARGS);
  // The child reports its folder with symbolic links resolved, so the expected path is resolved
  // too.
  EXPECT_EQ(t[0]["cwd"], fs::canonical(cwd_).string());
  EXPECT_EQ(t[0]["stdin"], big);
  EXPECT_EQ(t[1]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"exec", "resume", "T9", "--json", "--skip-git-repo-check", "-c",
                                      "sandbox_mode=\"workspace-write\"", "-"}));
  EXPECT_EQ(t[1]["stdin"], "again");

  // The first turn has five events and the second four: session.info appears only where a new
  // thread id was announced.
  EXPECT_EQ(events_.kinds(),
            (std::vector<std::string>{"message.user", "session.state", "session.info", "turn.ended",
                                      "session.state", "message.user", "session.state", "turn.ended",
                                      "session.state"}));
  // Skips the 16384 characters that were kept, leaving just the note about the rest.
  EXPECT_EQ(events_.of("message.user")[0]["text"].get<std::string>().substr(16384),
            "\xE2\x80\xA6 [3616 more characters]");
}

TEST_F(CodexTurns, ResumedChatStartsWithResume) {
  script(R"([[{"type":"turn.completed"}]])");
  auto p = make("T5");
  ASSERT_TRUE(p->send_user("hi").ok());
  ASSERT_TRUE(events_.wait("turn.ended"));
  auto t = turns();
  ASSERT_EQ(t.size(), 1u);
  // The log leaves out the program name, so index 0 is "exec" and "resume" comes right after it.
  EXPECT_EQ(t[0]["argv"][1], "resume");
  EXPECT_EQ(t[0]["argv"][2], "T5");
}

TEST_F(CodexTurns, QueuedMessagesRunInOrderOneTurnEach) {
  // The pause keeps A's turn running while B and C are sent. The single array repeats, so each of
  // the three turns behaves alike.
  script(R"([[{"$sleep":300},{"type":"turn.completed"}]])");
  auto p = make();
  ASSERT_TRUE(p->send_user("A").ok());
  ASSERT_TRUE(p->send_user("B").ok());
  ASSERT_TRUE(p->send_user("C").ok());
  // Nothing of B or C shows before A's turn ends.
  EXPECT_EQ(events_.of("message.user").size(), 1u);
  ASSERT_TRUE(events_.wait("turn.ended", 3));
  // The idle state follows turn.ended, so without this wait the last event might be missing from
  // the list compared below.
  ASSERT_TRUE(events_.wait("session.state", 6));
  std::vector<std::string> texts;
  for (auto& m : events_.of("message.user")) texts.push_back(m["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"A", "B", "C"}));
  auto k = events_.kinds();
  // What one message gives: its text, running, the end of the turn, idle. Three such groups in a
  // row show that no turn began before the one ahead of it was over.
  std::vector<std::string> one{"message.user", "session.state", "turn.ended", "session.state"};
  std::vector<std::string> three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
  EXPECT_EQ(k, three);
}

TEST_F(CodexTurns, InterruptEndsTheTurnAndTheQueueGoesOn) {
  // The first turn blocks until a signal ends it, and the second finishes by itself.
  script(R"([[{"$wait_term":true}], [{"type":"turn.completed"}]])");
  auto p = make();
  // An interrupt with no turn running changes nothing the next turn shows.
  ASSERT_TRUE(p->interrupt().ok());
  ASSERT_TRUE(p->send_user("long").ok());
  ASSERT_TRUE(p->send_user("next").ok());
  ASSERT_TRUE(qvtest::wait_for([&] { return turns().size() == 1; }, 10s));
  ASSERT_TRUE(p->interrupt().ok());
  ASSERT_TRUE(events_.wait("turn.ended", 2));
  auto ended = events_.of("turn.ended");
  // A turn the user broke off is not counted as an error.
  EXPECT_EQ(ended[0], Json::parse(R"({"is_error":false,"result":"","subtype":"interrupted"})"));
  // The queued message still runs after the interrupt, and its turn does not inherit the
  // interrupted state.
  EXPECT_EQ(ended[1]["subtype"], "success");
  EXPECT_EQ(events_.of("message.user")[1]["text"], "next");
}

TEST_F(CodexTurns, StopEndsTheChatOnceAndDropsTheQueue) {
  script(R"([[{"$wait_term":true}]])");
  auto p = make();
  ASSERT_TRUE(p->send_user("long").ok());
  // Waits in the queue behind the blocked turn; stop() must throw it away.
  ASSERT_TRUE(p->send_user("never").ok());
  ASSERT_TRUE(qvtest::wait_for([&] { return turns().size() == 1; }, 10s));
  EXPECT_FALSE(p->stopping());
  p->stop();
  // Called again on purpose: the four events counted below leave room for a single session.ended.
  p->stop();
  EXPECT_TRUE(p->stopping());
  // Both events are waited for, because either may be the last to arrive.
  ASSERT_TRUE(events_.wait("turn.ended"));
  ASSERT_TRUE(events_.wait("session.ended"));
  auto k = events_.kinds();
  // The turn's end comes when the child's output ends, which may be before or after the chat's.
  ASSERT_EQ(k.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(k.begin(), k.begin() + 2),
            (std::vector<std::string>{"message.user", "session.state"}));
  // Compared as a set because the order of these two is not fixed.
  EXPECT_EQ(std::set<std::string>(k.begin() + 2, k.end()), (std::set<std::string>{"session.ended", "turn.ended"}));
  EXPECT_EQ(events_.of("session.ended")[0], Json::parse(R"({"exit_code":null})"));
  EXPECT_EQ(events_.of("turn.ended")[0]["subtype"], "interrupted");
  // The ended path clears busy: a message now is refused rather than queued for ever.
  auto late = p->send_user("late");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "this Codex chat has ended");
  // Neither the dropped message nor the refused one started a child.
  EXPECT_EQ(turns().size(), 1u);
  // Approvals are turned down with a fixed text, since Codex is run here in a way that does not
  // ask for them.
  EXPECT_EQ(p->decide("r", true, std::nullopt, std::nullopt).error().message(),
            "Codex runs here without approval prompts: it works inside its workspace-write sandbox");
}

TEST_F(CodexTurns, MissingProgramFailsWithoutEventsAndTheNextMessageTriesAgain) {
  script(R"([[{"type":"turn.completed"}]])");
  // A missing program is not noticed on creation, only when the first message tries to start it.
  auto p = CodexProc::create(dir_.path() / "nope", cwd_, events_.sink(), std::nullopt, FAST);
  auto r = p->send_user("x");
  ASSERT_FALSE(r.ok());
  // The message names just the step that failed; to_string() adds the system's reason after it.
  EXPECT_EQ(r.error().message(), "start " + (dir_.path() / "nope").string());
  EXPECT_EQ(r.error().to_string(), "start " + (dir_.path() / "nope").string() + ": " + std::strerror(ENOENT));
  // The message was not taken, so not even message.user may show it.
  EXPECT_TRUE(events_.all().empty());
  auto again = p->send_user("y");
  ASSERT_FALSE(again.ok());  // tried again, not queued behind a turn that never ran
}

// Queued texts whose start fails are each reported, and none is left behind for a later
// message to overtake.
TEST_F(CodexTurns, FailedQueuedStartsAreReportedInOrderAndNothingIsStuck) {
  // A blocks, which leaves time to queue B and C and take the program away. The second array is
  // for D.
  script(R"([[{"$wait_term":true}], [{"type":"turn.completed"}]])");
  auto p = make();
  ASSERT_TRUE(p->send_user("A").ok());
  ASSERT_TRUE(qvtest::wait_for([&] { return turns().size() == 1; }, 10s));
  ASSERT_TRUE(p->send_user("B").ok());
  ASSERT_TRUE(p->send_user("C").ok());
  // A's child already runs and is not disturbed, but the starts of B and C will no longer find the
  // program.
  fs::rename(program_, dir_.path() / "codex.away");
  ASSERT_TRUE(p->interrupt().ok());
  // One end for A, then one for each of the two starts that fail.
  ASSERT_TRUE(events_.wait("turn.ended", 3));
  auto ended = events_.of("turn.ended");
  // Nobody is waiting for a return value by the time a queued message starts, so its failure is
  // told as a turn that ended in error. The result has the step without the system's reason.
  EXPECT_EQ(ended[1], Json({{"subtype", "error"}, {"is_error", true}, {"result", "start " + program_.string()}}));
  EXPECT_EQ(ended[2], ended[1]);
  fs::rename(dir_.path() / "codex.away", program_);
  // B and C wrote nothing to the log, so D is only the second turn there and gets the array that
  // completes.
  ASSERT_TRUE(p->send_user("D").ok());
  ASSERT_TRUE(events_.wait("turn.ended", 4));
  EXPECT_EQ(events_.of("message.user").back()["text"], "D");
  EXPECT_EQ(turns().back()["stdin"], "D");
}

// A zombie child of this process, if any.
bool has_zombie_child() {
  // Linux lists each process as a numbered folder in /proc. One that ends during the walk leaves
  // its stat file unreadable; the text is then empty and the entry is skipped.
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    // Keeps only names made of digits, which are process ids.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or a closing one, so the
    // fields are counted from the last. In "17 (a) b) Z 5" what remains is " Z 5": the state, then
    // the parent's id.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() &&
        state == 'Z')
      return true;
  }
  return false;
}

TEST_F(CodexTurns, ChildThatCannotTakeThePromptIsReaped) {
  // A program that exits without reading: writing a large prompt meets a closed pipe.
  fs::path quitter = dir_.path() / "quitter";
  // Closes its standard input before it exits, so nothing is left to read the prompt.
  qvtest::write_file(quitter, "#!/bin/sh\nexec 0<&-\nexit 0\n");
  fs::permissions(quitter, fs::perms::owner_all);
  auto p = CodexProc::create(quitter, cwd_, events_.sink(), std::nullopt, FAST);
  // Four MiB is far more than a pipe holds by default, so the write cannot finish in the buffer
  // and has to meet the closed end.
  auto r = p->send_user(std::string(4 << 20, 'x'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), std::strerror(EPIPE));
  // The failed send must also wait for the child it started, or that child would remain as a
  // zombie of this process.
  EXPECT_FALSE(has_zombie_child());
  EXPECT_TRUE(events_.all().empty());
}

// A Codex that exits while something it started keeps the output open still ends its turn.
TEST_F(CodexTurns, GrandchildHoldingTheOutputCannotHangTheTurn) {
  // The script notes the id of its background process here, so the test can end it afterwards.
  fs::path pidfile = dir_.path() / "grandchild.pid";
  // Reads the whole prompt first, so that sending it succeeds. The background sleep inherits the
  // output and holds it open for thirty seconds after the script itself has exited.
  qvtest::write_file(program_, "#!/bin/sh\ncat >/dev/null\nsleep 30 &\necho $! > '" + pidfile.string() +
                                   "'\necho '{\"type\":\"turn.completed\"}'\nexit 0\n");
  auto p = make();
  ASSERT_TRUE(p->send_user("x").ok());
  // Ten seconds is less than the sleep lasts, so the wait succeeds only if the turn ends without
  // the output being closed. The answer is kept and checked later, so that a failure does not skip
  // the clean-up in between.
  bool ended = events_.wait("turn.ended", 1, 10s);
  if (fs::exists(pidfile)) ::kill(std::stoi(qvtest::read_text(pidfile)), SIGKILL);
  ASSERT_TRUE(ended);
  // The line written before the exit still counts, so the turn is a success although its output
  // was not closed.
  EXPECT_EQ(events_.of("turn.ended")[0]["subtype"], "success");
}

}  // namespace
