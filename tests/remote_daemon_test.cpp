// Remote sessions end to end: a real daemon against the service stand-in (stream, events), its
// /remote routes, and the `remote` command with and without a daemon.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "bin/quorvane-sync/remote/mod.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_daemon.hpp"
#include "support/ports.hpp"
#include "support/remote_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One test's surroundings: a temporary home, a local service, the environment and, after start(),
// a daemon with a client for it. Member order matters: `api` reads `svc.url()`, so the service is
// built first, and destruction runs backwards, so the daemon goes before the settings, the service
// and the home it works with.
struct World {
  qvtest::TempHome home;
  qvtest::RemoteService svc;
  std::string addr;
  // Held by pointer because the address changes during a test: from a closed port, to "any port",
  // to the port the daemon announced.
  std::unique_ptr<qvtest::ScopedEnv> daemon_addr;
  qvtest::ScopedEnv api{"QUORVANE_API_URL", svc.url()};
  qvtest::ScopedEnv token{"QUORVANE_TOKEN", "tok-1"};
  // Shortens the waits between stream attempts to units of 20 ms. The daemon's log still words
  // them as 1s, 2s and 4s, which is what the tests look for.
  qvtest::ScopedEnv backoff{"QUORVANE_REMOTE_BACKOFF_MS", "20"};
  std::unique_ptr<qvtest::DaemonProcess> daemon;
  std::unique_ptr<httplib::Client> cli;

  // Moves both ways of reaching the daemon together: the environment variable, which the spawned
  // commands inherit, and the HTTP client used by the test itself.
  void use_port(uint16_t port) {
    addr = "127.0.0.1:" + std::to_string(port);
    // The old setting goes first, so that the new one is what stays in the environment.
    daemon_addr.reset();
    daemon_addr = std::make_unique<qvtest::ScopedEnv>("QUORVANE_DAEMON_ADDR", addr);
    cli = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli->set_connection_timeout(2, 0);
    cli->set_read_timeout(10, 0);
  }
  // Until a daemon starts, the address is one where nothing listens.
  World() {
    const std::string closed = qvtest::closed_addr();
    use_port(static_cast<uint16_t>(std::stoi(closed.substr(closed.rfind(':') + 1))));
  }

  // Starts the daemon on a port the system picks; the commands run later reach it there.
  void start() {
    // Must stay a void function, since the ASSERT macros return from it without a value. The
    // daemon inherits the environment as it is now, so tests change variables before they call
    // this.
    daemon_addr.reset();
    daemon_addr = std::make_unique<qvtest::ScopedEnv>("QUORVANE_DAEMON_ADDR", qvtest::ANY_LOOPBACK_PORT);
    daemon = std::make_unique<qvtest::DaemonProcess>(home.path() / "daemon.err");
    // The system chooses the port, so it has to be read back from the daemon's log. 0 means that
    // none was announced within 10 s.
    const uint16_t port = qvtest::announced_port(daemon->log, 10s);
    ASSERT_NE(port, 0) << daemon->output();
    use_port(port);
    // Having a port does not yet mean that requests are served. Any reply counts here, whatever
    // its status.
    ASSERT_TRUE(qvtest::wait_for([&] { return cli->Get("/healthz") != nullptr; }, 10s)) << daemon->output();
  }
  // Empty before start(), so that failure messages can print it at any point of a test.
  std::string log() const { return daemon ? daemon->output() : std::string(); }

  // The content type is a parameter because the routes check it: the same body is refused with 415
  // when it is declared as plain text.
  httplib::Result post(const std::string& path, const std::string& body = "{}",
                       const std::string& type = "application/json") {
    return cli->Post(path, body, type);
  }
  // No reply and an unreadable body both come back as JSON null. A polled condition such as
  // `["connected"] == true` is then just false and is tried again.
  qv::Json get_json(const std::string& path) {
    auto r = cli->Get(path);
    if (!r) return nullptr;
    return json::parse(r->body).value_or(qv::Json());
  }
  // `ok()` says that the command ran and ended within 30 s, not that it succeeded. A command that
  // exits with 1 passes here, and the tests compare `exit_code` themselves.
  proc::Output run(std::vector<std::string> args) {
    args.insert(args.begin(), (qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string());
    proc::Options o;
    o.timeout = 30s;
    auto r = proc::run(args, o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : proc::Output{};
  }
  // Read without trimming and compared with headers and replies, so the file has to hold the id
  // and nothing else, not even a line end.
  std::string machine_id() const { return qvtest::read_text(home.path() / ".quorvane" / "machine-id"); }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RemoteDaemon, StreamAnnouncesAndAppliesCommands) {
  World w;
  // The switch is stored before the daemon starts, so the daemon opens its stream by itself and no
  // call to `/remote/enable` is needed.
  ASSERT_TRUE(remote::RemoteSettings::store(true).ok());
  w.start();
  ASSERT_TRUE(w.svc.wait_streams(1, 10s)) << w.log();
  auto first = w.svc.stream_requests()[0];
  EXPECT_EQ(first.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(first.header("Accept"), "text/event-stream");
  EXPECT_EQ(first.header("X-Quorvane-Machine-Id"), w.machine_id());
  const std::string instance = first.header("X-Quorvane-Host-Instance").value_or("");
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b. A missing header became "" above and fails here.
  EXPECT_TRUE(std::regex_match(instance, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << instance;
  EXPECT_FALSE(first.header("Last-Event-ID").has_value());
  EXPECT_TRUE(has(w.log(), "quorvane-sync remote: sessions turned on for this machine\n"));

  w.svc.comment();
  w.svc.hello();
  auto status = w.svc.wait_event([](const qv::Json& e) { return e["type"] == "machine.status"; }, 10s);
  ASSERT_TRUE(status) << w.log();
  // The key carries the same host instance as the stream's header, and the first status ends in 0.
  EXPECT_EQ((*status)["key"], "c:" + instance + ":0");
  EXPECT_TRUE((*status)["session_id"].is_null());
  const auto& p = (*status)["payload"];
  EXPECT_EQ(p["dropped_events"], 0);
  EXPECT_EQ(p["platform"], "linux-x86_64");
  EXPECT_EQ(p["sessions"], qv::Json::array());
  EXPECT_TRUE(p["hostname"].is_string() && p["version"].is_string() && p["repos"].is_array());
  auto posts = w.svc.event_posts();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].header("X-Quorvane-Host-Instance"), instance);
  // Polled, because the status route may report the connection a little later than the service
  // sees it.
  EXPECT_TRUE(qvtest::wait_for([&] { return w.get_json("/remote/status")["connected"] == true; }, 5s));
  auto st = w.get_json("/remote/status");
  EXPECT_EQ(st["machine_id"], w.machine_id());
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["server"], w.svc.url());

  // A command, the same id again, an unreadable one; CRLF line ends read like LF.
  const qv::Json stop = {{"id", "c1"}, {"type", "session.stop"}, {"session_id", "X"}};
  // The first copy carries the stream id e1 and the second carries none. The repeat is recognised
  // by the command's own id, c1.
  w.svc.command(stop, "e1");
  w.svc.command(stop);
  w.svc.write("event: command\r\ndata: {\"id\":\"c2\"}\r\n\r\n");
  w.svc.write("event: command\r\ndata: {\"id\":\"c3\",\"type\":\"nope\"}\r\n\r\n");
  // c3 is sent last and commands are answered in order, so once its failure arrives the outcomes
  // of the earlier ones are in the list too.
  auto failed = w.svc.wait_event([](const qv::Json& e) { return e["type"] == "command.failed" && e["payload"]["command_id"] == "c3"; }, 10s);
  ASSERT_TRUE(failed) << w.log();
  EXPECT_EQ((*failed)["payload"]["error"], "unknown command nope");
  auto events = w.svc.events();
  std::vector<std::string> seen;
  for (auto& e : events)
    if (e["type"] != "machine.status") seen.push_back(json::compact(e["payload"]));
  // c2 is absent: without a type it cannot be read as a command, so it leaves a line in the
  // daemon's log and no event.
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"command_id":"c1","error":"no session X on this machine"})",
                                            R"({"command_id":"c1","duplicate":true})",
                                            R"({"command_id":"c3","error":"unknown command nope"})"}));
  EXPECT_TRUE(has(w.log(), "quorvane-sync remote: unreadable command: missing field `type`\n")) << w.log();
  const fs::path log = w.home.path() / ".quorvane" / "logs" / "remote.log";
  EXPECT_TRUE(std::regex_search(qvtest::read_text(log),
                                std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00 c1 session.stop session=X failed: no session X on this machine\n)")))
      << qvtest::read_text(log);
  struct stat sb{};
  ASSERT_EQ(::stat(log.c_str(), &sb), 0);
  // The mask keeps the permission bits and drops the file type. 0600 lets nobody but the owner
  // read which commands ran.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // An id line, then the end of the stream: the next connection resumes from it.
  w.svc.write("id: e9\n");
  w.svc.close_stream();
  ASSERT_TRUE(w.svc.wait_streams(2, 10s)) << w.log();
  EXPECT_EQ(w.svc.stream_requests()[1].header("Last-Event-ID"), "e9");
  EXPECT_FALSE(has(w.log(), "reconnecting")) << "a stream that ended is no error";
  // Even then attempts keep a gap (20 ms here), so a peer that answers and closes makes no busy
  // loop. The gap is kept between the starts of attempts, which the service sees late by each
  // connection's own delay: over five attempts that delay counts only once.
  for (size_t n = 3; n <= 7; ++n) {
    w.svc.close_stream();
    ASSERT_TRUE(w.svc.wait_streams(n, 10s));
  }
  auto reqs = w.svc.stream_requests();
  // From the second request to the seventh there are five gaps of 20 ms, 100 ms in all. Asking for
  // 80 ms leaves room for a late first arrival.
  EXPECT_GE(reqs[6].at - reqs[1].at, 80ms);
}

TEST(RemoteDaemon, StreamBacksOffAndReplacesARejectedCredential) {
  World w;
  // Removes the token that World set, so the daemon has to take its credential from the file
  // written next.
  qvtest::ScopedEnv no_token{"QUORVANE_TOKEN", std::nullopt};
  qvtest::write_file(w.home.path() / ".quorvane" / "credentials.json",
                     json::compact({{"gateway_url", w.svc.url()}, {"auth_token", "t-old"}, {"api_key", "qv_ak_new"}}));
  // Replies are used up in order: 401, then three times 503, after which the fifth request is
  // accepted. The last 503 has a body of 300 letters, to show that the log cuts it at 200.
  w.svc.refuse_stream(401, "no");
  w.svc.refuse_stream(503, "busy");
  w.svc.refuse_stream(503, "busy");
  w.svc.refuse_stream(503, std::string(300, 'b'));
  ASSERT_TRUE(remote::RemoteSettings::store(true).ok());
  w.start();
  ASSERT_TRUE(w.svc.wait_streams(5, 20s)) << w.log();
  auto reqs = w.svc.stream_requests();
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t-old");
  // A 401 leads to the other credential at once. It does not count as a step of the doubling
  // either: the first 503 after it still waits "1s".
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer qv_ak_new");
  // This is the last of the three expected lines, so the log read after it holds the other two as
  // well.
  ASSERT_TRUE(qvtest::wait_for([&] { return has(w.log(), "reconnecting in 4s"); }, 10s)) << w.log();
  const std::string log = w.log();
  EXPECT_TRUE(has(log, "quorvane-sync remote: command stream: HTTP 503 busy; reconnecting in 1s\n")) << log;
  EXPECT_TRUE(has(log, "quorvane-sync remote: command stream: HTTP 503 busy; reconnecting in 2s\n")) << log;
  EXPECT_TRUE(has(log, "quorvane-sync remote: command stream: HTTP 503 " + std::string(200, 'b') + "; reconnecting in 4s\n"))
      << log;
  // The waits double: the gaps between the refused attempts grow.
  EXPECT_GT(reqs[4].at - reqs[3].at, reqs[3].at - reqs[2].at);
}

TEST(RemoteDaemon, SilentStreamIsDroppedAtTheReadLimit) {
  World w;
  // Set before start() because the daemon inherits it. The service accepts the stream and sends
  // nothing, so a second request can come only after the first stream was given up.
  qvtest::ScopedEnv silence{"QUORVANE_REMOTE_READ_TIMEOUT_MS", "300"};
  ASSERT_TRUE(remote::RemoteSettings::store(true).ok());
  w.start();
  ASSERT_TRUE(w.svc.wait_streams(2, 20s)) << w.log();
  // Silence past the limit is logged as an error with a wait, unlike a stream that the service
  // ended.
  EXPECT_TRUE(qvtest::wait_for([&] { return has(w.log(), "quorvane-sync remote: command stream: "); }, 5s));
  EXPECT_TRUE(has(w.log(), "; reconnecting in 1s\n")) << w.log();
}

// The remote-session threads stop with the daemon: a stream held open in silence (its read limit
// is far off) and an uplink waiting on its queue do not keep a stopped daemon running.
TEST(RemoteDaemon, StopsPromptlyWithItsStreamOpen) {
  World w;
  ASSERT_TRUE(remote::RemoteSettings::store(true).ok());
  w.start();
  ASSERT_TRUE(w.svc.wait_streams(1, 10s)) << w.log();
  w.svc.hello();
  // Waiting for the status makes sure that the stream is open and the uplink has posted before the
  // signal is sent.
  ASSERT_TRUE(w.svc.wait_event([](const qv::Json& e) { return e["type"] == "machine.status"; }, 10s)) << w.log();
  ASSERT_EQ(::kill(w.daemon->pid, SIGTERM), 0);
  // Well below the stream's 90 s silence limit: the stop ends the connection itself.
  EXPECT_EQ(w.daemon->exit_status(30s), std::optional<int>(0)) << w.log();
}

TEST(RemoteDaemon, RoutesWithoutAndWithAHost) {
  World w;
  qvtest::ScopedEnv no_token{"QUORVANE_TOKEN", std::nullopt};
  // Nothing has stored the switch, so this daemon runs without a remote host. The table below
  // checks what each route says in that state.
  w.start();
  // The text itself contains `)"`, which would end a plain raw string, hence the delimiter `j`.
  const std::string off = R"j({"error":"remote sessions are turned off for this machine (quorvane-sync remote enable)"})j";
  // Replies are compared byte for byte, so key order counts. The rows also fix the order of
  // checks: `{"prompt":null}` gets 400 for its missing `cwd` although the switch is off, while a
  // valid body gets 409.
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/remote/enable", "", 409, off},
      {"POST", "/remote/sessions", R"({"cwd":"/tmp"})", 409, off},
      {"POST", "/remote/sessions", R"({"prompt":null})", 400, R"({"error":"invalid body: missing field `cwd`"})"},
      {"POST", "/remote/sessions/x/stop", "", 409, R"({"error":"remote sessions are not running"})"},
      {"POST", "/remote/ask", R"({"session_id":"s","tool_name":"Bash"})", 200, R"({"skip":true})"},
      {"POST", "/remote/ask", R"({"tool_name":"Bash"})", 400, R"({"error":"invalid body: missing field `session_id`"})"},
      {"GET", "/remote/ask/x?t=1", "", 200, R"({"status":"resolved"})"},
      {"GET", "/remote/ask/", "", 200, R"({"status":"resolved"})"},
      {"POST", "/remote/ask/x/done", "", 200, R"({"ok":true})"},
      {"POST", "/remote/activity", R"({"session_id":"s","event":"Stop"})", 200, R"({"followed":false})"},
      {"POST", "/remote/activity", R"({"session_id":"s","event":"Stop","pid":-1})", 400,
       R"({"error":"invalid body: `pid` must be an unsigned 32-bit number"})"},
      {"POST", "/remote/disable", "", 200,
       R"({"connected":false,"enabled":false,"running":false,"server":")" + w.svc.url() + "\"}"},
      {"GET", "/remote/status", "", 200,
       R"({"connected":false,"enabled":false,"running":false,"server":")" + w.svc.url() + "\"}"},
      {"GET", "/remote/nothing", "", 404, R"({"error":"unknown route"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = c.method == "GET" ? w.cli->Get(c.path) : w.post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
  }
  // A body that is not declared JSON never reaches the routes that start agents.
  for (const std::string type : {"text/plain", "application/x-www-form-urlencoded"}) {
    auto r = w.post("/remote/sessions", R"({"cwd":"/tmp"})", type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 415) << type;
  }

  // The switch turned on after the start: enable builds the one host.
  ASSERT_TRUE(remote::RemoteSettings::store(true).ok());
  auto on = w.post("/remote/enable", "");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 200);
  auto st = json::parse(on->body).value_or(qv::Json());
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["machine_id"], w.machine_id());
  EXPECT_EQ(st["sessions"], qv::Json::array());
  // A second enable must find the running host, not build another. The count of "sessions turned
  // on" in the log proves it.
  ASSERT_TRUE(w.post("/remote/enable", "")) ;
  size_t starts = 0;
  for (size_t at = w.log().find("sessions turned on"); at != std::string::npos; at = w.log().find("sessions turned on", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u);
  // The same kind of request got 409 without a host. With one it is looked up and gets 404.
  auto stop = w.post("/remote/sessions/nope/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 404);
  EXPECT_EQ(stop->body, R"({"error":"no session nope on this machine"})");
  // Without a credential the stream makes no request and backs off.
  EXPECT_TRUE(qvtest::wait_for([&] { return has(w.log(), "command stream: not signed in; reconnecting in 1s"); }, 10s))
      << w.log();
  EXPECT_TRUE(w.svc.stream_requests().empty());

  // Turned off while the host runs: enable and start refuse, disable still answers.
  ASSERT_TRUE(remote::RemoteSettings::store(false).ok());
  auto again = w.post("/remote/enable", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  auto dis = w.post("/remote/disable", "");
  ASSERT_TRUE(dis);
  EXPECT_EQ(dis->status, 200);
  // Disabling does not take down a host that was built: the reply still says that it is running.
  EXPECT_EQ(json::parse(dis->body).value_or(qv::Json())["running"], true);
}

TEST(RemoteCommandLine, WithoutADaemon) {
  World w;
  auto en = w.run({"remote", "enable"});
  EXPECT_EQ(en.exit_code, 0) << en.err;
  // The command writes the switch itself when no daemon answers, and says so. Keys are sorted and
  // indented by two spaces.
  EXPECT_EQ(en.out, "{\n  \"daemon\": \"not running; takes effect when it starts\",\n  \"enabled\": true\n}\n");
  EXPECT_EQ(qvtest::read_text(w.home.path() / ".quorvane" / "remote.json"), "{\n  \"enabled\": true\n}\n");
  auto st = w.run({"remote", "status"});
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_EQ(st.out, "{\n  \"daemon\": \"not running\",\n  \"enabled\": true\n}\n");
  auto dis = w.run({"remote", "disable"});
  EXPECT_EQ(dis.exit_code, 0);
  EXPECT_EQ(w.run({"remote", "status"}).out, "{\n  \"daemon\": \"not running\",\n  \"enabled\": false\n}\n");
  auto stop = w.run({"remote", "stop", "abc"});
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.out, "");
  // The reason in the brackets comes from the system and can vary, so only the text before and
  // after it is compared.
  EXPECT_TRUE(stop.err.starts_with("Error: daemon unreachable at " + w.addr + " (")) << stop.err;
  EXPECT_TRUE(stop.err.ends_with("); start it with `quorvane-sync daemon`\n")) << stop.err;
}

TEST(RemoteCommandLine, WithADaemon) {
  World w;
  // Without a token the host makes no stream request, so this test needs nothing from the service.
  qvtest::ScopedEnv no_token{"QUORVANE_TOKEN", std::nullopt};
  w.start();
  auto en = w.run({"remote", "enable"});
  EXPECT_EQ(en.exit_code, 0) << en.err;
  auto reply = json::parse(en.out).value_or(qv::Json());
  EXPECT_EQ(reply["running"], true);
  EXPECT_EQ(reply["enabled"], true);
  // The start of the text shows that the daemon's reply is printed indented. Whether `connected`
  // is true is left open.
  EXPECT_TRUE(en.out.starts_with("{\n  \"connected\": ")) << en.out;
  auto st = w.run({"remote", "status"});
  EXPECT_EQ(json::parse(st.out).value_or(qv::Json())["machine_id"], w.machine_id());
  auto stop = w.run({"remote", "stop", "nope"});
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.err, "Error: no session nope on this machine\n");
  // The temporary home is not set up as a registered repo, so the start is refused. The test asks
  // for an error and exit code 1, not for a certain message.
  auto start = w.run({"remote", "start", "--cwd", w.home.path().string()});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_TRUE(start.err.starts_with("Error: ")) << start.err;
  auto dis = w.run({"remote", "disable"});
  EXPECT_EQ(dis.exit_code, 0);
  EXPECT_EQ(json::parse(dis.out).value_or(qv::Json())["enabled"], false);
  // With a daemon running, disable must still reach the file, or the next start would turn
  // sessions on again.
  EXPECT_EQ(qvtest::read_text(w.home.path() / ".quorvane" / "remote.json"), "{\n  \"enabled\": false\n}\n");
}

}  // namespace
