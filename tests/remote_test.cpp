// Remote sessions in-process: the switch file, the base URL and credential, the stream reader,
// commands, the remembered sessions file, the host's registry and command refusals, and the
// uplink's batches against the service stand-in.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"
#include "bin/quorvane-sync/remote/sse.hpp"
#include "bin/quorvane-sync/remote/uplink.hpp"
#include "support/remote_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using remote::host::Command;
using remote::host::Extras;
using remote::host::Host;

// The file is compared byte for byte, so two-space indentation, the space after the colon and the
// closing newline all belong to the stored form. A change to the JSON writer's layout fails here
// even if the meaning stays the same.
TEST(RemoteSwitch, StoredFormAndStrictReading) {
  qvtest::TempHome home;
  ASSERT_TRUE(remote::RemoteSettings::store(true).ok());
  EXPECT_EQ(qvtest::read_text(home.path() / ".quorvane" / "remote.json"), "{\n  \"enabled\": true\n}\n");
  EXPECT_TRUE(remote::enabled());
  size_t entries = 0;
  // The machine-id file may share this folder, so it is left out of the count. What remains must
  // be remote.json alone, which shows that store() cleans up whatever it wrote on the way.
  for (auto& e : fs::directory_iterator(home.path() / ".quorvane")) entries += e.path().filename() != "machine-id";
  EXPECT_EQ(entries, 1u) << "no temporary sibling stays behind";
  ASSERT_TRUE(remote::RemoteSettings::store(false).ok());
  EXPECT_EQ(qvtest::read_text(home.path() / ".quorvane" / "remote.json"), "{\n  \"enabled\": false\n}\n");
  EXPECT_FALSE(remote::enabled());

  // The switch is on just when the whole text is one valid JSON object whose "enabled" is the
  // boolean true. Other keys and trailing whitespace are accepted. The string "true", text after
  // the object, a repeated key, a cut-off file or a byte that is not UTF-8 all read as off, so a
  // damaged file cannot turn remote sessions on.
  struct Case {
    std::string text;
    bool on;
  } cases[] = {
      {"{}", false},
      {"{\"enabled\": false}", false},
      {"{\"enabled\": true, \"other\": 1}", true},
      {"{\"enabled\": \"true\"}", false},
      {"{\"enabled\": true} x", false},
      {"{\"enabled\": true}\n\t ", true},
      {"{\"enabled\": true, \"enabled\": true}", false},
      {"[true]", false},
      {"{\"enabled\": tru", false},
      {"{\"enabled\": true, \"x\": \"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(remote::enabled_in(c.text), c.on);
  }
}

TEST(RemoteEndpoint, BaseUrlCredentialAndTransport) {
  qvtest::TempHome home;
  qvtest::write_file(home.path() / ".quorvane" / "credentials.json",
                     json::compact({{"gateway_url", "https://gw.test/"}, {"auth_token", "tok"}, {"api_key", "qv_ak_1"}}));
  {
    // All trailing slashes go, not just one, so that a path can be appended to the base without
    // doubling the slash.
    qvtest::ScopedEnv api("QUORVANE_API_URL", "https://x.test///");
    EXPECT_EQ(remote::api_base(), "https://x.test");
  }
  {
    // An empty variable counts as not set: the base then comes from gateway_url in the credentials
    // file, with its slash removed, and the credential from auth_token.
    qvtest::ScopedEnv api("QUORVANE_API_URL", "");
    qvtest::ScopedEnv token("QUORVANE_TOKEN", "");
    EXPECT_EQ(remote::api_base(), "https://gw.test");
    EXPECT_EQ(remote::credential("https://gw.test"), "tok");
    EXPECT_EQ(remote::credential("https://other.test"), std::nullopt) << "never another server's key";
    // An API key is never refreshed; the stored key equal to the rejected one is no replacement.
    EXPECT_EQ(remote::credential_after_401("https://gw.test", "qv_ak_1"), std::nullopt);
    // Here the rejected key qv_ak_0 differs from the stored qv_ak_1, so the stored one is worth a
    // second try. Handing back the same key would only repeat the 401.
    EXPECT_EQ(remote::credential_after_401("https://gw.test", "qv_ak_0"), "qv_ak_1");
  }
  {
    // A token from the environment is not tied to a server: it is returned even for a base that
    // differs from the gateway_url in the file.
    qvtest::ScopedEnv token("QUORVANE_TOKEN", "env-tok");
    EXPECT_EQ(remote::credential("https://other.test"), "env-tok");
  }
  // Plain http passes just for loopback hosts: localhost, [::1] and 127.x.x.x such as 127.9.9.9.
  // The host must be judged whole, since 127.0.0.1.evil.test begins like a loopback address but is
  // an ordinary name. Another scheme is refused even on loopback.
  struct Case {
    const char* url;
    bool ok;
  } urls[] = {
      {"https://gw.test/api", true},         {"http://127.0.0.1:9/x", true}, {"http://localhost:80", true},
      {"http://[::1]:8080/", true},          {"http://127.9.9.9/", true},     {"http://gw.test/api", false},
      {"http://127.0.0.1.evil.test/", false}, {"ftp://127.0.0.1/", false},    {"http://user@10.0.0.1/", false},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(remote::check_transport_url(c.url).ok(), c.ok);
  }
}

struct Fed {
  std::vector<remote::sse::SseEvent> events;
  std::optional<std::string> last_id;
  std::optional<std::string> error;
};

// Runs the pieces through a single Reader, as successive network reads would arrive, so a line or
// event cut between two pieces has to be joined by the reader's own state. The result gathers the
// dispatched events, the last id and any error.
Fed feed(const std::vector<std::string>& pieces, size_t max_line = remote::sse::MAX_LINE, bool finish = true) {
  Fed out;
  remote::sse::Reader r(std::nullopt, max_line);
  auto on = [&](const remote::sse::SseEvent& e) -> qv::Result<void> {
    out.events.push_back(e);
    return {};
  };
  auto after = [] { return true; };
  bool go = true;
  // Once feed() returns false, the short circuit keeps the later pieces away from the reader, and
  // the same flag skips finish() below, so the state at the moment of stopping is what gets
  // reported.
  for (const auto& p : pieces) go = go && r.feed(p, on, after);
  if (go && finish) r.finish(on, after);
  out.last_id = r.last_event_id();
  if (r.error()) out.error = r.error()->message();
  return out;
}

TEST(RemoteSse, LinesFieldsAndDispatch) {
  using E = remote::sse::SseEvent;
  // An event goes out at a blank line and needs at least one data line; its name falls back to
  // "message" afterwards, as the hello case shows. At the end of the stream a last line without a
  // line feed is still read, so "id: 9" sets the id, but the unfinished event "data: b" is not
  // dispatched. The NUL case gives its length of 8 explicitly, because a plain literal would end
  // at the NUL.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<E> events;
    std::optional<std::string> last_id;
  } cases[] = {
      {"value right after the colon", {"data:x y\n\n"}, {{"message", "x y"}}, {}},
      {"two blanks keep one", {"data:  x\n\n"}, {{"message", " x"}}, {}},
      {"field alone is empty", {"data\n\n"}, {{"message", ""}}, {}},
      {"CRLF like LF", {"event: command\r\ndata: {}\r\n\r\n"}, {{"command", "{}"}}, {}},
      {"extra CR removed", {"data: a\r\r\n\n"}, {{"message", "a"}}, {}},
      {"two data lines", {"data: a\ndata: b\n\n"}, {{"message", "a\nb"}}, {}},
      {"hello without data dispatches nothing", {"event: hello\n\ndata: z\n\n"}, {{"message", "z"}}, {}},
      {"comments and retry ignored", {": ping\nretry: 5\ndata: q\n\n"}, {{"message", "q"}}, {}},
      {"split across reads", {"ev", "ent: hel", "lo\nda", "ta: {}\n", "\n"}, {{"hello", "{}"}}, {}},
      {"id kept", {"id: 7\ndata: a\n\n"}, {{"message", "a"}}, "7"},
      {"id before the end without a blank line", {"id: 9"}, {}, "9"},
      {"id with NUL ignored", {"id: 1\n", std::string("id: 2\0x\n", 8)}, {}, "1"},
      {"id with a CR inside ignored", {"id: 1\nid: 2\rx\n"}, {}, "1"},
      {"final line without line feed", {"data: a\n\ndata: b"}, {{"message", "a"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = feed(c.pieces);
    EXPECT_EQ(out.error, std::nullopt);
    EXPECT_EQ(out.events, c.events);
    EXPECT_EQ(out.last_id, c.last_id);
  }
  // A line of 20,000 bytes is handled whole, across many reads.
  std::string big(20000, 'a');
  std::vector<std::string> pieces = {"data: "};
  // The 20,000 bytes go in as 8192, 8192 and 3616, so the reader has to join the prefix, three
  // chunks and the line end into one value.
  for (size_t i = 0; i < big.size(); i += 8192) pieces.push_back(big.substr(i, 8192));
  pieces.push_back("\n\n");
  auto out = feed(pieces);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].data, big);
  // Past the cap the stream ends with an error instead of growing without bound.
  auto capped = feed({"data: ", std::string(100, 'b'), std::string(100, 'b'), "\n\n"}, 150);
  EXPECT_TRUE(capped.events.empty());
  EXPECT_TRUE(capped.error && capped.error->find("longer than 150 bytes") != std::string::npos);
  // The byte c3 opens a two-byte UTF-8 sequence, but 28 is an ordinary "(" and cannot continue it.
  // Invalid text ends the stream with an error and is not passed on.
  auto bad = feed({"data: \xc3\x28\n\n"});
  EXPECT_TRUE(bad.error.has_value());
}

TEST(RemoteCommand, Reading) {
  // Both id and type must be strings. A null session_id or expires_in_ms counts as absent, unknown
  // fields are ignored, and a negative expiry is read as it stands. An expiry of 1.5 or
  // 18446744073709551615, which is 2^64-1 and too big for int64_t, is refused, not rounded or
  // wrapped. Repeated keys are refused at any depth, even inside the payload.
  struct Case {
    std::string text;
    bool ok;
    std::optional<int64_t> expires;
  } cases[] = {
      {R"({"id":"c1","type":"session.stop","session_id":"s"})", true, {}},
      {R"({"id":"c1","type":"t","session_id":null,"payload":[1],"expires_in_ms":-5,"x":1})", true, -5},
      {R"({"id":"c1","type":"t","expires_in_ms":null})", true, {}},
      {R"({"id":"c1"})", false, {}},
      {R"({"type":"t"})", false, {}},
      {R"({"id":1,"type":"t"})", false, {}},
      {R"({"id":"c","type":"t","session_id":3})", false, {}},
      {R"({"id":"c","type":"t","expires_in_ms":1.5})", false, {}},
      {R"({"id":"c","type":"t","expires_in_ms":18446744073709551615})", false, {}},
      {R"({"id":"c","type":"t","id":"d"})", false, {}},
      {R"({"id":"c","type":"t","payload":{"a":1,"a":2}})", false, {}},
      {R"({"id":"c","type":"t"} x)", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = remote::host::parse_command(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    // A failed result holds no command, so the expiry may be looked at only after ok().
    if (r.ok()) {
      EXPECT_EQ(r->expires_in_ms, c.expires);
    }
  }
}

TEST(RemoteUuid, Forms) {
  // Each accepted spelling comes back in this one lowercase, hyphenated form, so ids written
  // differently can be compared as plain strings.
  const std::string want = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  for (std::string t : {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
                        "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
                        "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(remote::host::parse_uuid(t), want);
  }
  // Beyond the plainly wrong texts, these are one digit short, have an underscore in place of a
  // hyphen, and start with "g", which is not a hex digit.
  for (std::string t : {"abc", "", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", "0a1b2c3d_4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                        "ga1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(remote::host::parse_uuid(t), std::nullopt);
  }
}

TEST(RemoteRemembered, FileForm) {
  Extras scoped;
  scoped.scope_root = "/s/x";
  Extras codex;
  codex.agent = "codex";
  codex.cwd = "/r/a";
  codex.agent_session = "th-1";
  codex.add_dirs = {"/r/b"};
  // An unset scope_root is still written as null and empty add_dirs as [], while agent,
  // agent_session and cwd are left out when unset. Entry "a" shows the smallest form.
  auto doc = remote::host::remembered_to_json({{"a", Extras{}}, {"b", scoped}, {"c", codex}});
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json::compact(*doc),
            R"({"a":{"add_dirs":[],"scope_root":null},"b":{"add_dirs":[],"scope_root":"/s/x"},)"
            R"("c":{"add_dirs":["/r/b"],"agent":"codex","agent_session":"th-1","cwd":"/r/a","scope_root":null}})");
  auto back = remote::host::remembered_from_text(json::pretty(*doc));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("c"), codex);
  Extras bad_utf8;
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry. The conversion has to
  // report failure, since a replaced byte would later name a different folder.
  bad_utf8.cwd = fs::path("/r/\xff");
  EXPECT_FALSE(remote::host::remembered_to_json({{"x", bad_utf8}}).ok());

  // Missing and null fields are both fine, and unknown ones are skipped. One field of the wrong
  // type, a repeated key at either level or a cut-off text makes the whole file unreadable; no
  // part of it is returned.
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {"{}", true},
      {R"({"x":{}})", true},
      {R"({"x":{"scope_root":null,"agent":null,"agent_session":null,"cwd":null,"other":1}})", true},
      {"[]", false},
      {R"({"x":{"add_dirs":"a"}})", false},
      {R"({"x":{"add_dirs":[1]}})", false},
      {R"({"x":{"cwd":5}})", false},
      {R"({"x":{"agent":"a","agent":"b"}})", false},
      {R"({"x":{}, "x":{}})", false},
      {R"({"x":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(remote::host::remembered_from_text(c.text).has_value(), c.readable);
  }
}

// A running agent that records what the host asks of it.
struct FakeAgent : remote::host::AgentProc {
  // Atomic because the host may stop an agent on one thread while a test reads the count on
  // another.
  std::atomic<int> stops{0};
  std::vector<std::string> sent;
  std::optional<std::string> fail_send;
  qv::Result<void> send_user(const std::string& text) override {
    if (fail_send) return qv::fail(*fail_send);
    sent.push_back(text);
    return {};
  }
  // Fails with a fixed text, which lets CommandRefusals check that an error from the agent comes
  // back through apply() unchanged.
  qv::Result<void> decide(const std::string&, bool, const std::optional<std::string>&,
                          const std::optional<qv::Json>&) override {
    return qv::fail("the session's input is closed");
  }
  qv::Result<void> interrupt() override { return {}; }
  void stop() override { ++stops; }
};

// A Host on a temporary home, with its hooks and its poster replaced by lambdas over these
// members. A test can change `registered` or `on` after the host exists and the host sees it at
// its next call. The lambdas hold `this`, so the struct must stay where it was built.
struct HostWorld {
  qvtest::TempHome home;
  std::atomic<bool> on{true};
  std::vector<fs::path> registered;
  int turned_off = 0;
  std::shared_ptr<Host> host;

  remote::host::Setup setup() {
    remote::host::Setup s;
    s.base = "http://127.0.0.1:9";
    s.machine_id = "m-1";
    s.host_instance = "hi-1";
    s.agent_home = home.path();
    s.mcp_dir = home.path() / ".quorvane" / "remote-mcp";
    s.log_path = home.path() / ".quorvane" / "logs" / "remote.log";
    s.remembered_path = home.path() / ".quorvane" / "remote-sessions.json";
    s.hooks.enabled = [this] { return on.load(); };
    s.hooks.registered_repos = [this] { return registered; };
    s.hooks.find_claude = [] { return std::optional<fs::path>(); };
    s.hooks.sync_repos = [](const std::vector<fs::path>&) {};
    s.hooks.turn_off = [this]() -> qv::Result<void> {
      ++turned_off;
      on = false;
      return {};
    };
    // With no uplink thread, events stay queued until drain() runs. `posted` is then filled on the
    // thread that calls drain(), so it needs no lock.
    s.start_uplink = false;
    s.tuning.batch_window = 1ms;
    s.tuning.poster = [this](const std::string&, const qv::Json& body) {
      // Batches are flattened here: `posted` lists single events in sending order, and tests index
      // it without caring how they were grouped.
      for (auto& e : body["events"]) posted.push_back(e);
      return remote::uplink::PostResult{};
    };
    return s;
  }
  std::vector<qv::Json> posted;
  // Sends what waits on the uplink into `posted`.
  void drain() {
    while (host->uplink->run_once(std::chrono::steady_clock::now())) {
    }
  }
  // The host is created in the body, after the members that the hooks reach through `this` have
  // been constructed.
  HostWorld() { host = Host::create(setup()); }

  // Puts a session straight into the host's list, with no start command and no real agent program.
  // A null agent gives a session that is listed but has nothing running.
  std::shared_ptr<remote::host::Session> add_session(const std::string& id, std::shared_ptr<FakeAgent> agent) {
    auto s = std::make_shared<remote::host::Session>(id, home.path(), Extras{}, "remote", "idle");
    if (agent) s->set_proc(agent);
    host->with_sessions([&](auto& list) { list.push_back(s); });
    return s;
  }
};

Command cmd(std::string type, std::optional<std::string> session, qv::Json payload = nullptr) {
  Command c;
  // The id must be built before the next line moves `type` away. A "session.stop" command gets the
  // id "c-session.stop", which the log and outcome tests look for.
  c.id = "c-" + type;
  c.type = std::move(type);
  c.session_id = std::move(session);
  c.payload = std::move(payload);
  return c;
}

TEST(RemoteHost, EnvelopeAndRegistry) {
  HostWorld w;
  auto first = w.host->envelope(std::nullopt, "machine.status", {{"a", 1}});
  // The key joins the host instance and a counter that starts at 0. The counter belongs to the
  // host, not to a session: the next envelope, for session "s" and another type, gets number 1.
  EXPECT_EQ(first["key"], "c:hi-1:0");
  EXPECT_EQ(first["seq"], 0);
  EXPECT_TRUE(first["session_id"].is_null());
  // The bound shows that the time is in milliseconds: a current time in seconds has ten digits and
  // would fall far below it.
  EXPECT_GT(first["at"].get<int64_t>(), 1600000000000);
  EXPECT_EQ(json::compact(first).substr(0, 6), "{\"at\":");
  EXPECT_EQ(w.host->envelope("s", "x", nullptr)["key"], "c:hi-1:1");

  EXPECT_EQ(json::compact(w.host->snapshot()), "[]");
  auto agent = std::make_shared<FakeAgent>();
  w.add_session("S-1", agent);
  w.add_session("s-2", nullptr);
  // Session ids are matched with their case: "s-1" does not find "S-1".
  EXPECT_EQ(w.host->find("s-1").error().message(), "no session s-1 on this machine");
  EXPECT_TRUE(w.host->find("S-1").ok());
  EXPECT_TRUE(w.host->stop_session("s-2").ok()) << "a session without an agent stops fine";
  EXPECT_EQ(w.host->stop_session("nope").error().message(), "no session nope on this machine");
  w.host->stop_all();
  EXPECT_EQ(agent->stops, 1);
  auto snap = w.host->snapshot();
  // Stopping does not take sessions off the list. Both are still there, in the order they were
  // added, so index 1 is s-2.
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(json::compact(snap[1]), "{\"add_dirs\":[],\"cwd\":\"" + w.home.path().string() +
                                        "\",\"id\":\"s-2\",\"origin\":\"remote\",\"scoped\":false,\"state\":\"idle\"}");
}

TEST(RemoteHost, RememberedSessions) {
  HostWorld w;
  const fs::path file = w.home.path() / ".quorvane" / "remote-sessions.json";
  fs::path a = w.home.make_dir("a"), b = w.home.make_dir("b");
  w.registered = {a, b};
  Extras ex;
  ex.add_dirs = {a, b};
  ex.scope_root = "/scope/s1";
  w.host->remember("s1", ex);
  EXPECT_EQ(qvtest::read_text(file), "{\n  \"s1\": {\n    \"add_dirs\": [\n      \"" + a.string() + "\",\n      \"" +
                                         b.string() + "\"\n    ],\n    \"scope_root\": \"/scope/s1\"\n  }\n}\n");
  // An unregistered folder is left out of what a session gets back, not out of the file.
  w.registered = {a};
  EXPECT_EQ(w.host->extras_for("s1").add_dirs, std::vector<fs::path>{a});
  EXPECT_NE(qvtest::read_text(file).find(b.string()), std::string::npos);
  EXPECT_EQ(w.host->extras_for("unknown"), Extras{});

  // The agent's chat id: unknown ids change nothing, the same id twice writes once.
  w.host->remember_agent_session("nope", "x");
  EXPECT_EQ(w.host->remembered().count("nope"), 0u);
  w.host->remember_agent_session("s1", "chat-1");
  // The file is removed on purpose: if the second, identical call wrote anything, the file would
  // come back.
  fs::remove(file);
  w.host->remember_agent_session("s1", "chat-1");
  EXPECT_FALSE(fs::exists(file)) << "same chat id again writes nothing";
  EXPECT_EQ(w.host->remembered().at("s1").agent_session, "chat-1");

  // The 501st entry evicts another, never itself.
  for (int i = 0; i < 500; ++i) w.host->remember("id-" + std::to_string(i), Extras{});
  auto all = w.host->remembered();
  // "s1" and id-0 to id-499 make 501 entries against a limit of 500, so one had to go. The test
  // fixes that the newest stays, but not which of the others is evicted.
  EXPECT_EQ(all.size(), 500u);
  EXPECT_EQ(all.count("id-499"), 1u);
  auto on_disk = remote::host::remembered_from_text(qvtest::read_text(file));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->size(), 500u);
}

TEST(RemoteHost, RememberedFileWritersNeverLoseTheNewest) {
  HostWorld w;
  const fs::path file = w.home.path() / ".quorvane" / "remote-sessions.json";
  std::vector<std::thread> writers;
  // Eight threads with 20 distinct ids each make 160 entries, well under the limit of 500, so none
  // may be evicted. A writer that saved an older copy of the map last would leave fewer than 160
  // in the file.
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) w.host->remember("t" + std::to_string(t) + "-" + std::to_string(i), Extras{});
    });
  for (auto& th : writers) th.join();
  auto on_disk = remote::host::remembered_from_text(qvtest::read_text(file));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->size(), 160u);
  for (auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
}

TEST(RemoteHost, UnreadableRememberedFileIsKeptAside) {
  qvtest::TempHome home;
  const fs::path file = home.path() / ".quorvane" / "remote-sessions.json";
  qvtest::write_file(file, "[1, 2");
  HostWorld w;  // another home: build one on this file explicitly
  auto s = w.setup();
  // The second host borrows the hooks of `w` but reads the damaged file, which has to be in place
  // before create() runs.
  s.remembered_path = file;
  auto host = Host::create(s);
  EXPECT_TRUE(host->remembered().empty());
  EXPECT_EQ(qvtest::read_text(fs::path(file.string() + ".unreadable")), "[1, 2");
  // Saving afresh must leave the copy set aside as it was, since that is now the one place where
  // the old content survives.
  host->remember("x", Extras{});
  EXPECT_EQ(qvtest::read_text(fs::path(file.string() + ".unreadable")), "[1, 2");
}

TEST(RemoteHost, CommandRefusals) {
  HostWorld w;
  auto agent = std::make_shared<FakeAgent>();
  auto live = w.add_session("live", agent);
  w.add_session("ended", nullptr);
  const std::string uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // The expected texts also pin the order of the checks. A blank message is refused even for a
  // live session, and an id that is not running must first have the form of a UUID before a chat
  // is looked for. "live" is no UUID, yet it works below because a running session is found first.
  // In the JSON braces, {"a", 1} is a list, not an object, so that case tests a list with an
  // element that is not a string.
  struct Case {
    Command c;
    std::string error;
  } cases[] = {
      {cmd("bogus", {}), "unknown command bogus"},
      {cmd("", {}), "unknown command "},
      {cmd("message.send", "live", {{"text", "   "}}), "empty message"},
      {cmd("message.send", {}, {{"text", "hi"}}), "no session named"},
      {cmd("message.send", "abc", {{"text", "hi"}}), "abc is not a Claude Code session id"},
      {cmd("message.send", uuid, {{"text", "hi"}}), "this machine has no Claude Code chat " + uuid},
      {cmd("session.stop", {}), "no session named"},
      {cmd("session.stop", "X"), "no session X on this machine"},
      {cmd("session.interrupt", "ended"), "session ended has no running agent"},
      {cmd("session.start", {}, {{"repos", "a"}}), "no folder named"},
      {cmd("session.start", {}, {{"cwd", "/x"}, {"repos", "a"}}), "repos must be a list of folders"},
      {cmd("session.start", {}, {{"cwd", "/x"}, {"repos", {"a", 1}}}), "repos must be a list of folders"},
      {cmd("permission.decide", "live", {{"decision", "allow"}}), "no request named"},
      {cmd("permission.decide", "live", {{"request_id", "r"}, {"decision", "Allow"}}), "decision must be allow or deny"},
      {cmd("permission.decide", {}, {{"request_id", "r"}, {"decision", "deny"}}), "no session named"},
      {cmd("permission.decide", "live", {{"request_id", "r"}, {"decision", "deny"}}), "the session's input is closed"},
      {cmd("image.fetch", {}, {{"ref", "x"}}), "no session named"},
      {cmd("image.fetch", "abc", {{"ref", "x"}}), "no such chat on this machine"},
      {cmd("image.fetch", uuid, nullptr), "no image named"},
      {cmd("image.fetch", uuid, {{"ref", "x"}}), "this chat is not on this machine any more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c.type + " " + json::compact(c.c.payload));
    auto r = w.host->apply(c.c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A live agent gets the text unchanged and the session is marked busy.
  live->set_idle_since(std::chrono::steady_clock::now());
  auto sent = w.host->apply(cmd("message.send", "live", {{"text", "  hi "}}));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(json::compact(*sent), R"({"delivered":"running"})");
  EXPECT_EQ(agent->sent, std::vector<std::string>{"  hi "});
  EXPECT_FALSE(live->idle_since().has_value());

  auto expired = cmd("session.stop", "live");
  // The value is the time left, not a clock time: 0 has already run out, while 1 still lets the
  // command through.
  expired.expires_in_ms = 0;
  EXPECT_EQ(w.host->apply(expired).error().message(), "the command expired before it reached this machine");
  expired.expires_in_ms = 1;
  EXPECT_TRUE(w.host->apply(expired).ok());

  auto off = w.host->apply(cmd("remote.disable", {}));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(json::compact(*off), R"({"enabled":false})");
  EXPECT_EQ(w.turned_off, 1);
  // One stop came from the command with 1 ms left and one from remote.disable. The expired command
  // did not reach the agent, or this would be 3.
  EXPECT_EQ(agent->stops, 2);
  // The switch is checked before the command type: an unknown command now gets the turned-off
  // message, not "unknown command bogus".
  EXPECT_EQ(w.host->apply(cmd("bogus", {})).error().message(), "remote sessions are turned off on this machine");
}

// An agent whose first message blocks until released, as an agent still starting would.
struct SlowAgent : FakeAgent {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> entered{false};
  qv::Result<void> send_user(const std::string& text) override {
    // Set before the wait, so the test can tell that delivery has begun and is now blocked.
    entered = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    sent.push_back(text);
    return {};
  }
  void release() {
    {
      // The flag changes under the mutex, so a waiter cannot check it, miss the change and then
      // sleep through the notification. The lock is let go before notifying, so the woken thread
      // can take it at once.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(RemoteHost, AgentWorkLeavesTheStreamFreeForStops) {
  HostWorld w;
  auto slow = std::make_shared<SlowAgent>();
  w.add_session("busy", slow);
  // handle() must return while send_user() is still blocked, so the delivery has to run on another
  // thread. On this one, the test would hang here, since release() comes later.
  w.host->handle(cmd("message.send", "busy", {{"text", "hi"}}));
  ASSERT_TRUE(qvtest::wait_for([&] { return slow->entered.load(); }, 5s));
  // The message is still being delivered; stop and the switch are applied meanwhile.
  w.host->handle(cmd("session.stop", "busy"));
  // Read without waiting: the stop has to be finished by the time handle() returns.
  EXPECT_EQ(slow->stops, 1);
  w.host->handle(cmd("remote.disable", {}));
  EXPECT_EQ(w.turned_off, 1);
  slow->release();
  w.drain();
  // The message's outcome is queued by another thread some time after release(), so one drain may
  // come too early. Draining is repeated until all three outcomes have arrived.
  ASSERT_TRUE(qvtest::wait_for([&] {
    w.drain();
    return w.posted.size() == 3;
  }, 5s));
  EXPECT_EQ(w.posted[0]["payload"]["command_id"], "c-session.stop");
  // The message was handed over first but reports last, because it finished last. It still counts
  // as delivered, although its session was stopped meanwhile.
  EXPECT_EQ(w.posted[2]["payload"]["command_id"], "c-message.send");
  EXPECT_EQ(json::compact(w.posted[2]["payload"]["result"]), R"({"delivered":"running"})");
}

TEST(RemoteHost, LocalAskDecisions) {
  HostWorld w;
  auto now = std::chrono::steady_clock::now();
  auto ask = [&](std::string tool, std::chrono::seconds age) {
    remote::asks::Ask a;
    a.session_id = "chat";
    a.tool_name = std::move(tool);
    // Backdating the last poll replaces real waiting: an ask of 0 s still has someone waiting for
    // the answer, one of 25 s counts as given up.
    a.polled_at = now - age;
    a.input = {{"q", 1}};
    return a;
  };
  w.host->asks.insert("r-q", ask("AskUserQuestion", 0s));
  w.host->asks.insert("r-b", ask("Bash", 0s));
  w.host->asks.insert("r-old", ask("Bash", 25s));
  w.host->asks.insert("r-deny", ask("Bash", 0s));
  w.host->asks.insert("r-empty", ask("Bash", 0s));
  auto decide = [&](std::string id, qv::Json payload) {
    payload["request_id"] = id;
    // No session is named: the request id alone leads to the ask.
    return w.host->apply(cmd("permission.decide", {}, payload));
  };
  // A question cannot be allowed with empty answers. The refusal leaves the ask open, which is why
  // the next call with an answer still succeeds.
  EXPECT_EQ(decide("r-q", {{"decision", "allow"}, {"answers", qv::Json::object()}}).error().message(),
            "choose an answer to the question");
  auto q = decide("r-q", {{"decision", "allow"}, {"answers", {{"a", "b"}}}});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(json::compact(*q), R"({"delivered":"machine"})");
  // The answers are merged into the ask's own input, so {"q":1} keeps its field. The Bash ask,
  // allowed without answers, gets no updatedInput.
  EXPECT_EQ(json::compact(*w.host->asks.get("r-q")->decision),
            R"({"behavior":"allow","updatedInput":{"answers":{"a":"b"},"q":1}})");
  EXPECT_EQ(decide("r-q", {{"decision", "deny"}}).error().message(), "this request was already answered");
  EXPECT_EQ(decide("r-old", {{"decision", "allow"}}).error().message(),
            "the machine stopped waiting for an answer from Quorvane; answer it there");
  ASSERT_TRUE(decide("r-b", {{"decision", "allow"}}).ok());
  EXPECT_EQ(json::compact(*w.host->asks.get("r-b")->decision), R"({"behavior":"allow"})");
  ASSERT_TRUE(decide("r-deny", {{"decision", "deny"}}).ok());
  EXPECT_EQ(json::compact(*w.host->asks.get("r-deny")->decision),
            R"({"behavior":"deny","message":"Denied from Quorvane"})");
  // An empty message is kept as given; the standard denial text is used just when the message is
  // missing, as for r-deny.
  ASSERT_TRUE(decide("r-empty", {{"decision", "deny"}, {"message", ""}}).ok());
  EXPECT_EQ(json::compact(*w.host->asks.get("r-empty")->decision), R"({"behavior":"deny","message":""})");
}

TEST(RemoteHost, ReportWritesThePrivateLogAndTheOutcome) {
  HostWorld w;
  auto c = cmd("session.stop", "X");
  w.host->report(c, w.host->apply(c));
  w.host->report(cmd("remote.disable", {}), qv::Json{{"enabled", false}});
  const fs::path log = w.home.path() / ".quorvane" / "logs" / "remote.log";
  const std::string text = qvtest::read_text(log);
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string line = text.substr(0, nl);
  // The time is the part up to the first space. Its offset must be +00:00, so log times do not
  // depend on the machine's zone, and position 10 is the "T" after the ten characters of
  // yyyy-mm-dd.
  const std::string time = line.substr(0, line.find(' '));
  EXPECT_TRUE(time.ends_with("+00:00")) << time;
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(line.substr(time.size()), " c-session.stop session.stop session=X failed: no session X on this machine");
  EXPECT_TRUE(text.substr(nl + 1).ends_with(" c-remote.disable remote.disable session=- applied\n"));
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The outcomes reach the service as command.failed and command.applied, without a session.
  w.drain();
  ASSERT_EQ(w.posted.size(), 2u);
  EXPECT_EQ(w.posted[0]["type"], "command.failed");
  EXPECT_EQ(json::compact(w.posted[0]["payload"]),
            R"({"command_id":"c-session.stop","error":"no session X on this machine"})");
  EXPECT_TRUE(w.posted[0]["session_id"].is_null());
  EXPECT_EQ(w.posted[1]["type"], "command.applied");
  EXPECT_EQ(json::compact(w.posted[1]["payload"]), R"({"command_id":"c-remote.disable","result":{"enabled":false}})");
}

struct UplinkWorld {
  qvtest::TempHome home;
  qvtest::RemoteService svc;
  qvtest::ScopedEnv token{"QUORVANE_TOKEN", "tok-1"};
  std::shared_ptr<remote::uplink::Uplink> up;
  explicit UplinkWorld(size_t capacity = remote::uplink::QUEUE_CAPACITY) {
    remote::uplink::Tuning t;
    t.backoff_unit = 5ms;
    t.capacity = capacity;
    // No thread is started, so events move when the test calls run_once(), and the tests can count
    // posts exactly. The 5 ms backoff above keeps retries short.
    up = remote::uplink::Uplink::unstarted(svc.url(), "m-1", "hi-1", t);
  }
};

// A listener on 127.0.0.1 that takes connections (in its backlog) and never answers.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is zero, so the kernel picks a free one and getsockname() reads it back. If
    // a step fails, `port` stays 0, which the test checks. accept() is not called: the kernel
    // completes connections in the backlog by itself, so a client can connect and send but gets no
    // reply.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Stopping the uplink ends its thread at once, whether its post gets no reply (the post's own
// limit is 30 s) or it waits to retry (here an hour).
TEST(RemoteUplink, StopEndsAPostUnderWayAndAWaitToRetry) {
  qvtest::TempHome home;
  qvtest::ScopedEnv token{"QUORVANE_TOKEN", "tok-1"};
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  struct Case {
    const char* what;
    bool silent_service;
  } cases[] = {{"a post that gets no reply", true}, {"a wait to retry", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::condition_variable cv;
    int posts = 0;
    remote::uplink::Tuning t;
    t.backoff_unit = 1h;
    if (!c.silent_service) {
      // The lambda runs on the uplink's thread and uses mu, cv and posts by reference. They are
      // declared before `up`, so they outlive it when the loop body ends.
      t.poster = [&](const std::string&, const qv::Json&) {
        std::lock_guard lock(mu);
        ++posts;
        cv.notify_all();
        return remote::uplink::PostResult{remote::uplink::PostResult::Kind::Failed, "HTTP 503"};
      };
    }
    auto up = remote::uplink::Uplink::spawn(silent.url(), "m-1", "hi-1", t);
    up->push({{"n", 1}});
    up->push({{"n", 2}});
    if (c.silent_service) {
      // The post is under way once its connection waits in the listener's backlog.
      pollfd p{silent.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
    } else {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return posts > 0; }));
    }
    const auto asked = std::chrono::steady_clock::now();
    up->stop();
    // The 20 s bound leaves room for a slow machine, yet lies under both the 30 s limit of a post
    // and the hour of backoff, so simply waiting either one out would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    if (!c.silent_service) {
      // Stopping must not set off a last attempt, neither a retry of the failed batch nor a post
      // for anything still queued.
      EXPECT_EQ(posts, 1);
    }
  }
}

TEST(RemoteUplink, BatchesInOrderOfAtMostFifty) {
  UplinkWorld w;
  for (int i = 0; i < 120; ++i) w.up->push({{"n", i}});
  while (w.up->run_once(std::chrono::steady_clock::now())) {
  }
  auto posts = w.svc.event_posts();
  ASSERT_EQ(posts.size(), 3u);
  std::vector<size_t> sizes;
  int next = 0;
  for (const auto& p : posts) {
    auto body = p.json();
    sizes.push_back(body["events"].size());
    EXPECT_EQ(body["machine_id"], "m-1");
    EXPECT_EQ(body["host_instance"], "hi-1");
    // `next` runs on across the posts, so this checks the order between batches as well as within
    // them, and that no event is lost or sent twice.
    for (auto& e : body["events"]) EXPECT_EQ(e["n"], next++);
    EXPECT_EQ(p.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(p.header("X-Quorvane-Machine-Id"), "m-1");
    EXPECT_EQ(p.header("X-Quorvane-Host-Instance"), "hi-1");
    EXPECT_EQ(p.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
}

TEST(RemoteUplink, RetriesFailuresAndDropsRefusals) {
  UplinkWorld w;
  w.svc.refuse_events({503, 503, 503, 503});
  w.up->push({{"n", 1}});
  // One call stays with its batch until it is settled: it retries through all four 503 answers and
  // returns after the fifth post.
  ASSERT_TRUE(w.up->run_once(std::chrono::steady_clock::now()));
  auto posts = w.svc.event_posts();
  ASSERT_EQ(posts.size(), 5u) << "four failures, then the same body accepted";
  for (const auto& p : posts) EXPECT_EQ(p.body, posts[0].body);
  // A refused batch is dropped; the one after it goes out normally.
  w.svc.refuse_events({413});
  w.up->push({{"n", 2}});
  // A refused batch also counts as work done, so the call returns true and the queue moves on to
  // the next event.
  ASSERT_TRUE(w.up->run_once(std::chrono::steady_clock::now()));
  w.up->push({{"n", 3}});
  ASSERT_TRUE(w.up->run_once(std::chrono::steady_clock::now()));
  auto events = w.svc.events();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events.back()["n"], 3);
  for (const auto& e : events) EXPECT_NE(e["n"], 2);
}

TEST(RemoteUplink, FullQueueCountsDropsAndNeverBlocks) {
  UplinkWorld w(10);
  const auto start = std::chrono::steady_clock::now();
  // Nothing takes events out here, so the first 10 fill the queue and the other 15 of the 25
  // pushes are counted as dropped. A push that waited for room would hang this loop.
  for (int i = 0; i < 25; ++i) w.up->push({{"n", i}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(w.up->queue_len(), 10u);
  EXPECT_EQ(w.up->dropped(), 15u);
}

TEST(RemoteUplink, WithoutCredentialNothingIsSent) {
  qvtest::TempHome home;
  qvtest::RemoteService svc;
  // With the variable unset and no credentials file in the new home, there is no source left for a
  // credential.
  qvtest::ScopedEnv token{"QUORVANE_TOKEN", std::nullopt};
  auto r = remote::uplink::post(svc.url() + "/api/v1/remote/events", svc.url(), "m", "h", {{"events", qv::Json::array()}});
  EXPECT_EQ(r.kind, remote::uplink::PostResult::Kind::Failed);
  EXPECT_EQ(r.text, "not signed in");
  // A token is present now, so this failure can come only from the address: plain http to a host
  // that is not loopback. The token must not travel unencrypted.
  qvtest::ScopedEnv with{"QUORVANE_TOKEN", "t"};
  auto plain = remote::uplink::post("http://gw.test/api/v1/remote/events", "http://gw.test", "m", "h", {});
  EXPECT_EQ(plain.kind, remote::uplink::PostResult::Kind::Failed);
  EXPECT_NE(plain.text.find("only over https"), std::string::npos);
  // The first call was aimed at this service, so an empty list shows that it gave up before
  // sending, not after a refusal.
  EXPECT_TRUE(svc.event_posts().empty());
}

}  // namespace
