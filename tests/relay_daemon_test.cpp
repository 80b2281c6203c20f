// The transcript relay end to end: a real daemon with a scratch HOME, a fake ~/.claude and the
// service stand-in; chat events in order, the offsets file, a local ask tied and closed, a title,
// a stop that ends the relay, and a restart that sends no old events.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bin/quorvane-sync/remote/mod.hpp"
#include "support/daemon_process.hpp"
#include "support/ports.hpp"
#include "support/remote_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string SID = "3c7e1a9b-4d2f-4e6a-8b1c-5f0d9e2a7c41";

std::string line(const qv::Json& v) { return json::compact(v) + "\n"; }

void append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct World {
  // Members are built top to bottom and destroyed bottom to top. The service must exist before its
  // address goes into the environment, and the daemon and client are destroyed while the
  // environment, the service and the home folder still exist.
  qvtest::TempHome home;
  qvtest::RemoteService svc;
  qvtest::ScopedEnv api{"QUORVANE_API_URL", svc.url()};
  qvtest::ScopedEnv token{"QUORVANE_TOKEN", "tok-1"};
  qvtest::ScopedEnv backoff{"QUORVANE_REMOTE_BACKOFF_MS", "20"};
  qvtest::ScopedEnv interval{"QUORVANE_REMOTE_RELAY_INTERVAL_MS", "50"};
  qvtest::ScopedEnv addr{"QUORVANE_DAEMON_ADDR", qvtest::ANY_LOOPBACK_PORT};
  fs::path repo = home.path() / "work" / "app";
  fs::path transcript = home.path() / ".claude" / "projects" / "-work-app" / (SID + ".jsonl");
  fs::path offsets = home.path() / ".quorvane" / "remote-transcripts.json";
  std::unique_ptr<qvtest::DaemonProcess> daemon;
  std::unique_ptr<httplib::Client> cli;

  World() {
    fs::create_directories(repo);
    qv::Json reg = qv::Json::object();
    // The registry is keyed by the canonical path, which can be resolved only for an existing
    // folder, so the repository is created first.
    reg[fs::canonical(repo).string()] = {{"repo_id", "r1"}, {"api_url", svc.url()}, {"sync_disabled", true}};
    qvtest::write_file(home.path() / ".quorvane" / "sync-repos.json", json::pretty(reg));
    // A fatal assertion returns from its function and cannot be used in a constructor, so a
    // failure here is recorded and the test goes on.
    EXPECT_TRUE(remote::RemoteSettings::store(true).ok());
  }
  // Called once per daemon run. Each run has its own log, so the port is read from that run's
  // announcement, and the client is rebuilt because a restarted daemon may get another port.
  void start(const std::string& log_name) {
    daemon = std::make_unique<qvtest::DaemonProcess>(home.path() / log_name);
    const uint16_t port = qvtest::announced_port(daemon->log, 10s);
    ASSERT_NE(port, 0) << daemon->output();
    cli = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli->set_read_timeout(10, 0);
  }
  // The accepted events of the chat, in order.
  std::vector<qv::Json> chat_events() const {
    std::vector<qv::Json> out;
    for (auto& e : svc.events())
      if (e["session_id"] == SID) out.push_back(e);
    return out;
  }
  // Waits for at least n events, not exactly n. Callers then compare the whole list of types,
  // which is what catches an extra event.
  bool wait_chat_events(size_t n) {
    return qvtest::wait_for([&] { return chat_events().size() >= n; }, 15s);
  }
};

std::vector<std::string> types(const std::vector<qv::Json>& events, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < events.size(); ++i) out.push_back(events[i]["type"].get<std::string>());
  return out;
}

TEST(RelayDaemon, FollowsALocalChatAcrossARestart) {
  World w;
  // One value serves both the hook's ask and the transcript's tool call, because the relay ties
  // the two by comparing tool and input.
  const qv::Json input = {{"command", "make " + std::string(17000, 'j')}};
  qvtest::write_file(w.transcript, line({{"type", "system"}, {"cwd", w.repo.string()}, {"gitBranch", "main"}}) +
                                       line({{"type", "user"}, {"uuid", "u1"}, {"message", {{"content", "build it"}}}}));
  w.start("daemon-1.err");
  ASSERT_TRUE(w.wait_chat_events(2)) << w.daemon->output();
  auto ev = w.chat_events();
  // The system line gives no event of its own. Its folder and branch come out in session.meta,
  // which follows the messages of the pass.
  EXPECT_EQ(types(ev), (std::vector<std::string>{"message.user", "session.meta"}));
  EXPECT_EQ(ev[0]["key"], "t:u1:0");
  // The events can reach the service before the offsets are written, so the file gets a wait of
  // its own.
  ASSERT_TRUE(qvtest::wait_for([&] { return fs::exists(w.offsets); }, 5s));
  qv::Json expected = qv::Json::object();
  // Both lines end in a line feed and have been read, so the saved offset is the whole file size.
  expected[w.transcript.string()] = fs::file_size(w.transcript);
  EXPECT_EQ(read_text(w.offsets), json::compact(expected));

  // The chat's hook asks for a long command; the transcript then shows it run on the machine.
  auto asked = w.cli->Post("/remote/ask", json::compact({{"session_id", SID}, {"tool_name", "Bash"}, {"tool_input", input}}),
                           "application/json");
  ASSERT_TRUE(asked);
  auto reply = json::parse(asked->body);
  ASSERT_TRUE(reply.ok() && reply->contains("id")) << asked->body;
  const std::string request = (*reply)["id"];
  append(w.transcript, line({{"type", "assistant"}, {"uuid", "a1"},
                             {"message", {{"content", qv::Json::array({{{"type", "tool_use"}, {"id", "tu9"}, {"name", "Bash"}, {"input", input}}})}}}}));
  append(w.transcript, line({{"type", "user"}, {"uuid", "u2"},
                             {"message", {{"content", qv::Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu9"}, {"content", "built"}}})}}}}));
  append(w.transcript, line({{"type", "ai-title"}, {"aiTitle", "Build the app"}}));
  // Seven is the two events already seen plus five new ones: the ask, the call, its result, the
  // ask's end and the new title.
  ASSERT_TRUE(w.wait_chat_events(7)) << w.daemon->output();
  ev = w.chat_events();
  EXPECT_EQ(types(ev, 2), (std::vector<std::string>{"permission.requested", "tool.call", "tool.result",
                                                    "permission.cancelled", "session.meta"}))
      << json::compact(ev);
  // The ask was never answered through the service. The tool result in the transcript shows that
  // the command ran, and this closes the ask under the id the hook was given.
  EXPECT_EQ(ev[5]["payload"]["request_id"], request);
  EXPECT_EQ(ev[5]["payload"]["reason"], "answered on the machine");
  EXPECT_EQ(ev[6]["payload"]["title"], "Build the app");
  // The details carry the position up to which the transcript was read, here its end.
  EXPECT_EQ(ev[6]["seq"], fs::file_size(w.transcript));

  // A stop ends the relay with the daemon's other threads.
  ASSERT_EQ(::kill(w.daemon->pid, SIGTERM), 0);
  EXPECT_EQ(w.daemon->exit_status(10s), 0) << w.daemon->output();
  EXPECT_NE(w.daemon->output().find("every thread it started has ended"), std::string::npos) << w.daemon->output();

  // The restarted daemon sends the details once and no old chat event.
  const size_t before = w.chat_events().size();
  w.start("daemon-2.err");
  ASSERT_TRUE(w.wait_chat_events(before + 1)) << w.daemon->output();
  // The condition is never true, so this is a plain pause of 300 ms. With passes 50 ms apart, an
  // event sent again would have time to show up.
  qvtest::wait_for([&] { return false; }, 300ms);  // a few more passes
  EXPECT_EQ(types(w.chat_events(), before), (std::vector<std::string>{"session.meta"}));
}

TEST(RelayDaemon, PromptsInterruptionsAndClosedWindowsOfALocalChat) {
  World w;
  // The chat's agent: a process of the test's own, ended later.
  pid_t agent = ::fork();
  // The child only waits for a signal. Leaving through _exit keeps it from running the destructors
  // of its copied World or the exit handlers of the test program.
  if (agent == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(agent, 0);
  // A failed ASSERT returns from the test at once. The destructor still ends the child then, so no
  // process is left behind.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{agent};
  w.start("daemon.err");
  // A prompt arrives before Claude Code has written the chat's transcript.
  auto r = w.cli->Post("/remote/activity",
                       json::compact({{"session_id", SID}, {"event", "UserPromptSubmit"}, {"pid", agent}}), "application/json");
  ASSERT_TRUE(r);
  // Without a transcript the chat's folder is unknown, so the prompt cannot be followed yet. The
  // working state awaited below shows that it was kept until the file appeared.
  EXPECT_EQ(r->body, R"({"followed":false})");
  qvtest::write_file(w.transcript, line({{"type", "system"}, {"cwd", w.repo.string()}}));
  // State and reason must match in the same event, since a chat passes through several states
  // here. The whole list is searched each time, so an event that came early still counts.
  auto has = [&](const std::string& state, const std::string& reason) {
    return qvtest::wait_for([&] {
      for (auto& e : w.chat_events())
        if (e["type"] == "session.activity" && e["payload"]["state"] == state && e["payload"]["reason"] == reason) return true;
      return false;
    }, 15s);
  };
  ASSERT_TRUE(has("working", "prompt")) << w.daemon->output();
  // The interruption is an ordinary user line recognised by its text. It is relayed as a message
  // and also ends the turn.
  append(w.transcript, line({{"type", "user"}, {"uuid", "i1"}, {"message", {{"content", "[Request interrupted by user]"}}}}));
  ASSERT_TRUE(has("open", "interrupted")) << w.daemon->output();
  ::kill(agent, SIGKILL);
  ::waitpid(agent, nullptr, 0);
  // The child was reaped above. A killed process that nobody has waited for keeps its pid and
  // would still look alive.
  ASSERT_TRUE(has("closed", "its window closed")) << w.daemon->output();
  // Activity events get their state appended, so that the three of them can be told apart in the
  // order check.
  std::vector<std::string> seen;
  for (auto& e : w.chat_events())
    seen.push_back(e["type"].get<std::string>() + (e["type"] == "session.activity" ? " " + e["payload"]["state"].get<std::string>() : ""));
  // Within a pass the transcripts come before the upkeep.
  EXPECT_EQ(seen, (std::vector<std::string>{"session.meta", "session.activity working", "message.user",
                                            "session.activity open", "session.activity closed"}));
}

}  // namespace
