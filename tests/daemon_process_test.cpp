// The daemon program itself over its socket: a real `quorvane-sync daemon` with a temporary HOME,
// the graph-service stand-in on 127.0.0.1, and raw HTTP clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "bin/quorvane-sync/config/config.hpp"
#include "identity/repo_key.hpp"
#include "support/daemon_process.hpp"
#include "support/ingest_service.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Daemon = qvtest::DaemonProcess;

struct ProcessWorld {
  qvtest::TempHome home;
  qvtest::IngestService svc;
  // The daemon binds a port the system picks and names it in its start-up line.
  qvtest::ScopedEnv daemon_addr{"QUORVANE_DAEMON_ADDR", qvtest::ANY_LOOPBACK_PORT};
  qvtest::ScopedEnv api{"QUORVANE_API_URL", svc.url()};
  qvtest::ScopedEnv no_token{"QUORVANE_TOKEN", std::nullopt};
  uint16_t port = 0;
  std::string addr;
  std::unique_ptr<httplib::Client> client;
  httplib::Client& cli() { return *client; }

  ProcessWorld() {
    qvtest::write_file(home.path() / ".quorvane" / "credentials.json",
                       json::compact({{"gateway_url", svc.url()}, {"auth_token", "t-1"}, {"user_id", "u-1"}}));
  }
  fs::path add_repo(const std::string& name) {
    fs::path dir = home.make_dir(name);
    qvtest::write_file(dir / "a.py", "def alpha():\n    return 1\n");
    config::SyncConfig c;
    c.repo_id = "r-" + name;
    c.api_url = svc.url();
    EXPECT_TRUE(config::put_repo_entry(repo_key::canonical_key(dir), c).ok());
    return dir;
  }
  std::unique_ptr<Daemon> start() {
    // Each start appends to the same log: only what this daemon wrote names its port.
    const fs::path log = home.path() / "daemon.err";
    std::error_code ec;
    const auto before = fs::file_size(log, ec);
    auto d = std::make_unique<Daemon>(log);
    port = qvtest::announced_port(d->log, 10s, ec ? 0 : before);
    EXPECT_NE(port, 0) << d->output();
    addr = "127.0.0.1:" + std::to_string(port);
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_connection_timeout(2, 0);
    client->set_read_timeout(5, 0);
    EXPECT_TRUE(qvtest::wait_for([&] { return client->Get("/healthz") != nullptr; }, 5s)) << d->output();
    return d;
  }
  qv::Json status() {
    auto r = cli().Get("/status");
    if (!r) return nullptr;
    return json::parse(r->body).value_or(qv::Json());
  }
};

TEST(DaemonProcess, StartsAnswersAndRefusesWhatIsNotLocal) {
  ProcessWorld w;
  auto d = w.start();
  const std::string out = d->output();
  EXPECT_NE(out.find("quorvane-sync daemon listening on http://" + w.addr + "\n"), std::string::npos) << out;
  // Run from the build tree, not from an editor extension folder: no uninstall guard.
  EXPECT_EQ(out.find("uninstall guard"), std::string::npos) << out;
  EXPECT_EQ(qvtest::read_text(w.home.path() / ".quorvane" / "daemon.pid"),
            "{\"addr\":\"" + w.addr + "\",\"pid\":" + std::to_string(d->pid) + "}");
  auto h = w.cli().Get("/healthz");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "{\"ok\":true,\"pid\":" + std::to_string(d->pid) + ",\"version\":\"0.4.414\"}");
  EXPECT_EQ(h->get_header_value("Content-Type"), "application/json");

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"unknown route", "GET", "/status?x=1", {}, "", 404},
      {"other method", "PUT", "/notify", {}, "", 404},
      {"a web page", "GET", "/status", {{"Origin", "https://evil.example"}}, "", 403},
      {"cross-site fetch", "POST", "/notify", {{"Sec-Fetch-Site", "cross-site"}}, "{}", 403},
      {"foreign host", "GET", "/status", {{"Host", "rebound.example:" + std::to_string(w.port)}}, "", 403},
      {"localhost is fine", "GET", "/status", {{"Host", "localhost:" + std::to_string(w.port)}}, "", 200},
      {"body over 4 MiB", "POST", "/notify", {}, std::string((4u << 20) + 1, ' '), 413},
      {"invalid body", "POST", "/notify", {}, "{}", 400},
      {"body not UTF-8 reads as empty", "POST", "/notify", {}, "\xff\xfe", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    req.body = c.body;
    if (!c.body.empty()) req.set_header("Content-Type", "application/json");
    auto r = w.cli().send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    auto body = json::parse(r->body);
    ASSERT_TRUE(body.ok()) << r->body;
    if (c.status != 200) {
      EXPECT_TRUE(body->contains("error")) << r->body;
    }
  }
  auto empty = w.cli().Post("/notify", "\xff\xfe", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, R"({"error":"invalid body: EOF while parsing a value at line 1 column 0"})");

  // A client that never finishes its request does not hold up the others.
  const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(w.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char partial[] = "POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{";
  ASSERT_GT(::send(slow, partial, sizeof partial - 1, 0), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.cli().Get("/healthz"));
  EXPECT_TRUE(w.cli().Get("/status"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ::close(slow);

  // A second daemon on the same address fails to bind and leaves the first's pid file alone.
  const std::string pid_text = qvtest::read_text(w.home.path() / ".quorvane" / "daemon.pid");
  qvtest::ScopedEnv taken{"QUORVANE_DAEMON_ADDR", w.addr};
  Daemon second(w.home.path() / "second.err");
  EXPECT_EQ(second.exit_status(5s), std::optional<int>(1));
  EXPECT_NE(second.output().find("bind " + w.addr + ": Address already in use (is another quorvane-sync running?)"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(qvtest::read_text(w.home.path() / ".quorvane" / "daemon.pid"), pid_text);
  EXPECT_TRUE(w.cli().Get("/healthz"));

  struct stat st {};
  ASSERT_EQ(::stat((w.home.path() / ".quorvane" / "daemon.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DaemonProcess, CatchUpAndNotifyReachTheService) {
  ProcessWorld w;
  const fs::path repo = w.add_repo("repo");
  const std::string key = repo_key::canonical_key(repo);
  auto d = w.start();
  // The start-up catch-up syncs the registered repository.
  ASSERT_TRUE(qvtest::wait_for([&] { return !w.svc.chunks().empty(); }, 10s)) << d->output();
  ASSERT_TRUE(qvtest::wait_for([&] {
    auto s = w.status();
    return s.is_object() && s["repos"].size() == 1 && s["repos"][0]["last_sync"].is_object() &&
           s["repos"][0]["syncing"] == false;
  }, 10s)) << d->output();
  auto s = w.status()["repos"][0];
  EXPECT_EQ(s["repo"], key);
  EXPECT_EQ(s["syncing"], false);
  EXPECT_EQ(s["last_error"], nullptr);
  EXPECT_GE(s["last_sync"]["elements"].get<uint64_t>(), 1u);
  EXPECT_GE(s["history"].size(), 1u);
  // The state folder this daemon made for the repository is private.
  struct stat st {};
  ASSERT_EQ(::stat((w.home.path() / ".quorvane" / "repos").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An edit named by /notify is sent.
  const size_t before = w.svc.chunks().size();
  qvtest::write_file(repo / "b.py", "def beta():\n    return 2\n");
  auto r = w.cli().Post("/notify", json::compact({{"repo", repo.string()}, {"paths", {"b.py"}}}), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true})");
  ASSERT_TRUE(qvtest::wait_for([&] { return w.svc.chunks().size() > before; }, 10s)) << d->output();
  const std::string sent = json::compact(w.svc.chunks().back());
  EXPECT_NE(sent.find("b.py"), std::string::npos);

  // Registration bodies and their refusals.
  auto bad = w.cli().Post("/register", R"({"repo":"/no/such"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"error":"repo path /no/such: No such file or directory"})");
  auto ok = w.cli().Post("/register", json::compact({{"repo", repo.string()}}), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(DaemonProcess, FailedPassIsRetriedAutomatically) {
  ProcessWorld w;
  const fs::path repo = w.add_repo("repo");
  for (int i = 0; i < 8; ++i) w.svc.push_upload(qvtest::Reply::json(400, {{"error", "bad_request"}}));
  auto d = w.start();
  ASSERT_TRUE(qvtest::wait_for([&] {
    auto s = w.status();
    return s.is_object() && s["repos"].size() == 1 && s["repos"][0]["retry_count"] == 1;
  }, 10s)) << d->output();
  auto s = w.status()["repos"][0];
  EXPECT_TRUE(s["last_error"].is_string());
  EXPECT_LE(s["next_retry_secs"].get<uint64_t>(), 30u);
  EXPECT_GE(s["next_retry_secs"].get<uint64_t>(), 28u);
  EXPECT_EQ(s["failures_in_a_row"], 1);
  EXPECT_NE(d->output().find(" auto-retry #1 scheduled in 30s"), std::string::npos) << d->output();
}

// Clients that drip their requests, or send a body without saying how long it is, get nothing
// held: the health route and the others answer meanwhile, and each gets a clear answer at once.
TEST(DaemonProcess, NoClientHoldsTheInterface) {
  ProcessWorld w;
  auto d = w.start();
  std::vector<std::unique_ptr<qvtest::RawConn>> drippers;
  for (int i = 0; i < 16; ++i) {
    drippers.push_back(std::make_unique<qvtest::RawConn>(w.port));
    EXPECT_TRUE(drippers.back()->send("POST /notify HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a"));
  }
  for (int drip = 0; drip < 2; ++drip) {
    for (auto& c : drippers) EXPECT_TRUE(c->send("a"));
    for (const char* target : {"/healthz", "/status"}) {
      SCOPED_TRACE(target);
      const auto before = std::chrono::steady_clock::now();
      auto r = w.cli().Get(target);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    }
  }

  const std::string head = "POST /notify HTTP/1.1\r\nHost: " + w.addr + "\r\n";
  const std::string form_body = json::compact({{"repo", "/no/such"}, {"paths", std::vector<std::string>(600, "src/file.py")}});
  ASSERT_GT(form_body.size(), 8192u);
  qvtest::expect_raw_replies(w.port, {
      {"no Content-Length", head + "\r\n", 411,
       R"j({"error":"a request body needs a Content-Length header (or Transfer-Encoding: chunked)"})j", true},
      {"a form-typed body over 8 KiB is read like any other",
       head + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form_body.size()) +
           "\r\n\r\n" + form_body,
       400, R"({"error":"repo path /no/such: No such file or directory"})"},
  });
}

// Asked to stop, the daemon stops its listener, stops and joins every thread it started (the
// worker after its job, the key check in its first wait, the watcher of each repository) and
// exits with status 0.
TEST(DaemonProcess, StopsCleanlyWhenAsked) {
  ProcessWorld w;
  w.add_repo("a");
  size_t stops = 0;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    auto d = w.start();
    ASSERT_TRUE(qvtest::wait_for([&] { return d->output().find("quorvane-sync: watching ") != std::string::npos; }, 5s))
        << d->output();
    ASSERT_EQ(::kill(d->pid, sig), 0);
    EXPECT_EQ(d->exit_status(30s), std::optional<int>(0)) << d->output();
    const std::string out = d->output();
    EXPECT_NE(out.find("quorvane-sync: " + std::string(::strsignal(sig)) + "; stopping\n"), std::string::npos) << out;
    // The log is appended to by each run in turn.
    const std::string ended = "quorvane-sync: daemon stopped; every thread it started has ended\n";
    size_t seen = 0;
    for (auto at = out.find(ended); at != std::string::npos; at = out.find(ended, at + 1)) ++seen;
    EXPECT_EQ(seen, ++stops) << out;
    EXPECT_EQ(w.cli().Get("/healthz"), nullptr) << "the address is free again";
  }
}

// A stop is not held up by a service that keeps asking for time: the upload under way is given
// up (its paths stay to be sent) and the daemon ends within seconds, not after its retries.
TEST(DaemonProcess, AStopDoesNotWaitOutTheServicesWaits) {
  ProcessWorld w;
  w.add_repo("a");
  for (int i = 0; i < 4; ++i) {
    qvtest::Reply busy = qvtest::Reply::json(503, {{"error", "busy"}});
    busy.headers.push_back({"Retry-After", "120"});
    w.svc.push_upload(busy);
  }
  auto d = w.start();
  ASSERT_TRUE(qvtest::wait_for([&] { return d->output().find("server asked us to wait 120s") != std::string::npos; }, 10s))
      << d->output();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(d->pid, SIGTERM), 0);
  EXPECT_EQ(d->exit_status(30s), std::optional<int>(0)) << d->output();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  const std::string out = d->output();
  EXPECT_NE(out.find("given up: the process is stopping"), std::string::npos) << out;
  EXPECT_EQ(w.svc.chunks().size(), 0u) << "every attempt was refused";
}

}  // namespace
