// Remote sessions that run the Claude Code stand-in: the checks of a start, the child's
// arguments and environment, the session's MCP file, the translated events, decisions and
// interrupts written to the agent, the idle stop, the stop escalation and the end of a session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "bin/quorvane-sync/remote/claude_proc.hpp"
#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/activity.hpp"
#include "bin/quorvane-sync/remote/asks.hpp"
#include "bin/quorvane-sync/remote/child.hpp"
#include "bin/quorvane-sync/remote/mcp.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/proc.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::Json;
using remote::host::Host;
using ::testing::HasSubstr;

namespace remote::host {
// Declared here so that the test can call it. The signature must match the definition exactly, or
// the program does not link.
void set_managed_settings_path(std::optional<fs::path> path);
}

namespace {

// Reads a file that an agent may still be writing. Parsing runs without exceptions, so a
// half-written line gives a discarded value instead of a throw, and a missing file gives an empty
// list. Both let callers poll.
std::vector<Json> lines_of(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
  return out;
}

// A host with its agents, where every hook answers from this object and posted events land in
// `events`. `home` comes first because the paths below it are made from it as the members are
// built.
struct World {
  qvtest::TempHome home;
  fs::path repo = home.make_dir("repo");
  fs::path other = home.make_dir("other");
  // The test agent adds one JSON line here per start, with its pid, arguments, folder and
  // environment. The second line is therefore the second agent started.
  fs::path record = home.path() / "record.jsonl";
  // The lines the agent received on its input, which show exactly what the host wrote to it.
  fs::path input = home.path() / "input.jsonl";
  qvtest::ScopedEnv rec{"FAKE_CLAUDE_RECORD", record.string()};
  qvtest::ScopedEnv inp{"FAKE_CLAUDE_INPUT", input.string()};
  // Removed, so that a value from the developer's own shell cannot move the agents' home.
  qvtest::ScopedEnv agent_home{"QUORVANE_REMOTE_AGENT_HOME", std::nullopt};
  // Read by the hooks on the host's threads without `mu`, hence atomic.
  std::atomic<bool> on{true};
  std::vector<fs::path> registered = {repo, other};
  // Replaced by tests that need a program which cannot start. Without a value it stands for a
  // machine where no agent is installed.
  std::optional<fs::path> claude = qvtest::bin_dir() / "tests/qv_fake_claude";
  // Guards `events`, `synced` and `registered`, which the host's threads and the test both touch.
  std::mutex mu;
  std::vector<Json> events;
  // One entry per sync the host asked for, with the folders it named.
  std::vector<std::vector<fs::path>> synced;
  std::shared_ptr<Host> host;
  // The link between the hooks and this World. The hooks share ownership of it, so it outlives the
  // World, and `world` is null from then on. Its mutex is taken before `World::mu`, never after
  // it.
  struct Alive {
    std::mutex mu;
    World* world = nullptr;
  };
  std::shared_ptr<Alive> alive = std::make_shared<Alive>();

  // The order matters: stop the agents, wait until each has ended, then cut the hooks off. Events
  // of the ending sessions are thus still recorded.
  ~World() {
    // Every agent this world started ends with it: one that stays after its input closes would
    // otherwise outlive the test program, whose stopper threads end with it.
    if (host) host->stop_all();
    // The record lists every agent that started, also an older one that a relaunch replaced and
    // that the host no longer hands out.
    for (const auto& started : lines_of(record))
      if (started.contains("pid")) {
        const pid_t pid = started["pid"];
        EXPECT_TRUE(qvtest::wait_for([&] { return gone(pid); }, 30s)) << "agent " << pid << " outlived its test";
      }
    // Taking the lock waits for a hook that is running right now. Those that come later find null
    // and return without touching the World.
    std::lock_guard g(alive->mu);
    alive->world = nullptr;
  }
  // Ended: no such process, or one that only waits to be reaped.
  static bool gone(pid_t pid) {
    // Signal 0 sends nothing and just asks whether the process exists. A zombie still exists, so
    // its state has to be read as well.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program's name stands in brackets and may hold spaces or brackets itself, so the last
    // ")" is the one that closes it. In "12 (a) b) Z 1" the letter two places after it is Z, a
    // zombie.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }
  // `alive` holds this object's address, so a copy would leave the hooks with the first one.
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // With 600 s as the default, no test meets the idle stop unless it asks for a shorter limit.
  explicit World(std::chrono::milliseconds idle = 600s) {
    remote::host::Setup s;
    s.base = "http://127.0.0.1:9";
    s.machine_id = "machine";
    s.host_instance = uuid::v4();
    s.agent_home = home.path();
    s.mcp_dir = home.path() / ".quorvane/remote-mcp";
    s.log_path = home.path() / ".quorvane/logs/remote.log";
    s.remembered_path = home.path() / ".quorvane/remote-sessions.json";
    s.idle_limit = idle;
    // The host's threads live on after the test (as in the daemon): every hook goes through
    // `alive`, which the destructor empties, so none reaches a World that is gone.
    alive->world = this;
    // The lambdas copy this pointer and not `this`, which keeps the link valid for as long as the
    // host keeps its hooks.
    auto a = alive;
    s.hooks.enabled = [a] {
      std::lock_guard g(a->mu);
      return a->world && a->world->on.load();
    };
    s.hooks.registered_repos = [a] {
      std::lock_guard g(a->mu);
      if (!a->world) return std::vector<fs::path>{};
      // The outer lock keeps the World from going away, and the inner one guards its data. All
      // hooks lock in this order, so two of them cannot block each other.
      std::lock_guard lock(a->world->mu);
      return a->world->registered;
    };
    s.hooks.find_claude = [a] {
      std::lock_guard g(a->mu);
      return a->world ? a->world->claude : std::nullopt;
    };
    s.hooks.sync_repos = [a](const std::vector<fs::path>& f) {
      std::lock_guard g(a->mu);
      if (!a->world) return;
      std::lock_guard lock(a->world->mu);
      a->world->synced.push_back(f);
    };
    s.hooks.turn_off = [] { return qv::Result<void>(); };
    // A batch is closed and a failed post retried after about a millisecond, so that tests do not
    // wait for the usual pauses.
    s.tuning.batch_window = 1ms;
    s.tuning.backoff_unit = 1ms;
    // Takes the place of the HTTP post: each batch is appended in the order it was sent, so
    // `events` shows what the service would have received.
    s.tuning.poster = [a](const std::string&, const Json& body) {
      std::lock_guard g(a->mu);
      if (a->world) {
        std::lock_guard lock(a->world->mu);
        for (const auto& e : body["events"]) a->world->events.push_back(e);
      }
      return remote::uplink::PostResult{};
    };
    host = Host::create(std::move(s));
  }

  // Copies the matching payloads out under the lock, so the caller can look at them while more
  // arrive. An empty session matches events of all sessions.
  std::vector<Json> of(const std::string& type, const std::string& session = "") {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& e : events)
      if (e["type"] == type && (session.empty() || e["session_id"] == session)) out.push_back(e["payload"]);
    return out;
  }
  // Counts from the start of the test, not from the call: an event that has already arrived
  // satisfies it at once. A second event of the same type therefore needs `nth` 2.
  Json wait_event(const std::string& type, const std::string& session, size_t nth = 1, std::chrono::milliseconds t = 20s) {
    qvtest::wait_for([&] { return of(type, session).size() >= nth; }, t);
    auto all = of(type, session);
    EXPECT_GE(all.size(), nth) << "no " << type;
    // On a timeout the test has failed, but it goes on with JSON null instead of reading past the
    // end.
    return all.size() >= nth ? all[nth - 1] : Json();
  }
  // The types of one session's events in posting order, for checks on what comes first and last.
  std::vector<std::string> types(const std::string& session) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["session_id"] == session) out.push_back(e["type"]);
    return out;
  }
  // Starts in `repo` unless another folder is given. The last argument comes back as the `origin`
  // of `session.started`.
  qv::Result<std::string> start(const std::optional<std::string>& prompt = std::nullopt,
                                remote::host::StartOptions opts = {}, std::optional<fs::path> cwd = std::nullopt) {
    return host->start_session((cwd ? *cwd : repo).string(), prompt, opts, "remote");
  }
  // Null both for an unknown session and for one whose agent has ended. Callers have to check it
  // before use.
  std::shared_ptr<remote::host::AgentProc> agent(const std::string& id) {
    auto s = host->find(id);
    if (!s.ok()) return nullptr;
    auto p = (*s)->proc();
    return p.ok() ? *p : nullptr;
  }
  bool input_has(const std::string& type) {
    for (const auto& l : lines_of(input))
      if (l.is_object() && l.value("type", "") == type) return true;
    return false;
  }
};

// Shortens the process-wide waits of a stop while it lives. Tests declare it before their World:
// destruction runs backwards, so the World's own stop of its agents still uses the short waits.
struct FastStops {
  FastStops() {
    // Rounds of 20 ms. The escalation test relies on these numbers: a child that ignores
    // everything is killed after no less than 20 rounds, 400 ms.
    proc::set_default_stop_schedule({20ms, 10, 20});
    remote::claude::set_default_end_wait({1500ms, 10ms});
  }
  ~FastStops() {
    proc::set_default_stop_schedule({});
    remote::claude::set_default_end_wait({});
  }
};

TEST(SessionStart, RefusesWithItsMessages) {
  World w;
  // Lies inside a registered repo without being registered itself, which is not enough for a
  // start.
  fs::path sub = w.repo / "sub";
  fs::create_directories(sub);
  fs::path link = w.home.path() / "link";
  fs::create_directory_symlink(w.repo, link);
  std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  // The scope root is compared with the id in small letters. In the case that is too long, 4,061
  // letters plus the 36 of the id make 4,097: the ending is right, so the length alone causes the
  // refusal.
  std::string lower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // The project folder is called "p", which has nothing to do with the repo. A transcript with
  // this id counts in whichever project folder it lies.
  qvtest::write_file(w.home.path() / ".claude/projects/p/" / ("11111111-2222-4333-8444-555555555555.jsonl"), "{}\n");
  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) {
    fs::path r = w.home.make_dir("r" + std::to_string(i));
    many.push_back(r.string());
  }
  // Without `cwd` the case starts in `w.repo`. The braces of `opts` give, in order, the further
  // repos, the session id, the scope root and the agent.
  struct Case {
    const char* name;
    std::optional<fs::path> cwd;
    remote::host::StartOptions opts;
    std::string want;
  };
  const Case cases[] = {
      {"sub-folder", sub, {}, fs::canonical(sub).string() + " is not a repo registered with Quorvane on this machine"},
      {"missing folder", w.home.path() / "nope", {}, "folder " + (w.home.path() / "nope").string()},
      {"unregistered further folder", std::nullopt, {{sub.string()}, {}, {}, {}},
       sub.string() + " is not a repo registered with Quorvane on this machine"},
      {"bad id", std::nullopt, {{}, std::string("abc"), {}, {}}, "abc is not a valid session id"},
      {"transcript exists", std::nullopt, {{}, std::string("11111111-2222-4333-8444-555555555555"), {}, {}},
       "session 11111111-2222-4333-8444-555555555555 already exists on this machine"},
      {"scope root not ending in the id", std::nullopt, {{}, id, std::string("org/x"), {}},
       "the scope root must end with the session id"},
      {"scope root too long", std::nullopt, {{}, id, std::string(4097 - lower.size(), 'a') + lower, {}},
       "the scope root must end with the session id"},
      {"agent in capitals", std::nullopt, {{}, {}, {}, std::string("Codex")}, "Codex is not an agent remote sessions can run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = w.start(std::nullopt, c.opts, c.cwd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // 21 distinct further repos are refused, whatever duplicates and the folder itself add.
  {
    std::lock_guard lock(w.mu);
    // All of them are registered now, so their number is the one thing left to refuse.
    for (const auto& m : many) w.registered.push_back(m);
  }
  remote::host::StartOptions opts;
  // 23 entries in all: 21 different folders, one of them again and the session's own folder.
  // Twenty is the limit.
  opts.repos = many;
  opts.repos.push_back(many[0]);
  opts.repos.push_back(w.repo.string());
  auto r = w.start(std::nullopt, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "a session can add at most 20 other repos");
  EXPECT_TRUE(w.of("session.started").empty()) << "no refused start reaches the launch";
}

TEST(SessionStart, SwitchAndPolicyComeFirst) {
  World w;
  w.on = false;
  // The folder does not exist either. Getting the message about the switch shows that the switch
  // is looked at first.
  auto off = w.start(std::nullopt, {}, w.home.path() / "nope");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message(), "remote sessions are turned off on this machine (quorvane-sync remote enable)");
  w.on = true;
  fs::path managed = w.home.path() / "managed.json";
  remote::host::set_managed_settings_path(managed);
  // The value is the text "true" and not the JSON boolean, so the policy stays off.
  qvtest::write_file(managed, R"({"disableRemoteControl": "true"})");
  qvtest::write_file(w.home.path() / ".claude/settings.json", R"({"disableRemoteControl": false})");
  EXPECT_FALSE(remote::host::remote_control_disabled_by_policy(*w.host)) << "a text does not count";
  qvtest::write_file(managed, R"({"disableRemoteControl": true})");
  // The managed file now says true while the user's own settings say false, and the start is
  // refused all the same.
  auto r = w.start();
  // The path is held for the whole process. It is put back before the ASSERT, which could leave
  // the test early and pass this file on to later ones.
  remote::host::set_managed_settings_path(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Claude Code's disableRemoteControl setting is on; remote sessions are not allowed");
}

TEST(SessionLaunch, ArgumentsEnvironmentAndMcpFile) {
  FastStops fast;
  World w;
  // These variables stand in the daemon's environment to show what happens to them on the way to
  // the agent: some are dropped, one is cleaned and the scope is replaced.
  qvtest::ScopedEnv token("QUORVANE_TOKEN", std::string("secret-token"));
  qvtest::ScopedEnv node("NODE_OPTIONS", std::string("--inspect"));
  qvtest::ScopedEnv cc("CLAUDECODE", std::string("1"));
  qvtest::ScopedEnv proxy("HTTPS_PROXY", std::string("http://user:pw@proxy.example:3128"));
  qvtest::ScopedEnv scope("QUORVANE_SCOPE_ROOT", std::string("from-daemon"));
  fs::path agent_home = w.home.make_dir("agent-home");
  qvtest::ScopedEnv ah("QUORVANE_REMOTE_AGENT_HOME", agent_home.string());
  // The host's agent home is fixed at its construction; this world reads .claude.json there.
  std::string canon = fs::canonical(w.repo).string();
  // The product's entry appears twice, under the project and at the top level. The project's entry
  // has to win, and its own header has to survive.
  qvtest::write_file(w.home.path() / ".claude.json",
                     Json{{"projects", {{canon, {{"mcpServers", {{"Quorvane", {{"url", "https://gw/mcp"},
                                                                               {"headers", {{"A", "b"}}}}}}}}}}},
                          {"mcpServers", {{"quorvane-top", {{"url", "https://top"}}}}}}
                         .dump());
  std::string id = uuid::v4();
  remote::host::StartOptions opts;
  opts.session_id = id;
  // The spaces around the root are trimmed before the check that it ends with the id, and the
  // agent sees the trimmed text.
  opts.scope_root = "  org/ws/" + id + " ";
  // The other repo is named twice and the session's own folder once. One `--add-dir` must remain.
  opts.repos = {w.other.string(), w.repo.string(), w.other.string()};
  auto r = w.start(std::nullopt, opts);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, id);
  // start() can return before the agent has written its record, so the first line is waited for.
  ASSERT_TRUE(qvtest::wait_for([&] { return !lines_of(w.record).empty(); }, 20s));
  Json rec = lines_of(w.record)[0];
  std::vector<std::string> argv = rec["argv"];
  // The file's name is chosen by the host, so it is taken from the arguments. The loop stops one
  // short of the end because the value follows its flag.
  fs::path mcp_file;
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "--mcp-config") mcp_file = argv[i + 1];
  std::vector<std::string> want = {"--output-format", "stream-json", "--verbose", "--input-format", "stream-json",
                                   "--permission-prompt-tool", "stdio", "--replay-user-messages", "--setting-sources",
                                   "user,project,local", "--permission-mode", "default", "--session-id", id,
                                   "--add-dir", fs::canonical(w.other).string(), "--mcp-config", mcp_file.string()};
  // The first argument is the program itself. The rest is compared in full and in order, so a flag
  // that is added, lost or moved fails here.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), want);
  EXPECT_EQ(rec["cwd"], canon);
  const Json& env = rec["env"];
  EXPECT_EQ(env.value("QUORVANE_SCOPE_ROOT", ""), "org/ws/" + id);
  EXPECT_EQ(env.value("QUORVANE_REMOTE_SESSION", ""), "1");
  EXPECT_EQ(env.value("CLAUDE_CODE_SDK_READS_SESSION_STATE", ""), "1");
  EXPECT_EQ(env.value("HOME", ""), agent_home.string());
  EXPECT_EQ(env.value("USERPROFILE", ""), agent_home.string());
  EXPECT_EQ(env.value("HTTPS_PROXY", ""), "http://proxy.example:3128") << "no proxy credentials reach the agent";
  // None of these may reach the agent: the sign-in token, options for its runtime, and the marks
  // of an agent that runs inside another.
  for (const char* gone : {"QUORVANE_TOKEN", "NODE_OPTIONS", "CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION"})
    EXPECT_FALSE(env.contains(gone)) << gone;

  struct stat st {};
  ASSERT_EQ(::stat(mcp_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(mcp_file.parent_path().c_str(), &st), 0);
  // The folder is closed to others too, so that not even the file names can be listed.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = qvtest::read_text(mcp_file);
  // An entry with a `url` carries the scope root as a header, beside the one it already had. Other
  // servers are left out of the file.
  Json want_doc = {{"mcpServers", {{"Quorvane", {{"url", "https://gw/mcp"},
                                                  {"headers", {{"A", "b"}, {"X-Quorvane-Scope-Root", "org/ws/" + id}}}}}}}};
  EXPECT_EQ(text, want_doc.dump(2) + "\n");

  Json started = w.wait_event("session.started", id);
  // The session's own folder comes first in `repos`, followed by the others without duplicates.
  EXPECT_EQ(started, (Json{{"agent", "claude-code"}, {"binary", w.claude->string()}, {"cwd", canon}, {"origin", "remote"},
                           {"repos", {canon, fs::canonical(w.other).string()}}, {"resumed", false}, {"scoped", true}}));
  Json info = w.wait_event("session.info", id);
  EXPECT_EQ(info["claude_session_id"], id);

  ASSERT_TRUE(w.host->stop_session(id).ok());
  Json ended = w.wait_event("session.ended", id);
  // Exit code 0 shows that the agent left by itself and no signal was needed. A stop that was
  // asked for gives no `reason`.
  EXPECT_EQ(ended["exit_code"], 0);
  EXPECT_FALSE(ended.contains("reason"));
  EXPECT_FALSE(fs::exists(mcp_file)) << "the session's end removes its MCP file";
  auto s = w.host->find(id);
  ASSERT_TRUE(s.ok());
  // An ended session can still be found. Asking it for its agent is what fails.
  EXPECT_EQ((*s)->state(), "ended");
  EXPECT_EQ((*s)->proc().error().message(), "session " + id + " has no running agent");
}

TEST(SessionLaunch, EmptyAgentHomeIsUnsetAndNoScopeMeansNoMcp) {
  FastStops fast;
  World w;
  // An empty value counts as not set. HOME then falls back to the agent home given to the host,
  // here the temporary home.
  qvtest::ScopedEnv ah("QUORVANE_REMOTE_AGENT_HOME", std::string(""));
  qvtest::ScopedEnv scope("QUORVANE_SCOPE_ROOT", std::string("from-daemon"));
  auto r = w.start();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_TRUE(qvtest::wait_for([&] { return !lines_of(w.record).empty(); }, 20s));
  Json rec = lines_of(w.record)[0];
  EXPECT_EQ(rec["env"].value("HOME", ""), w.home.path().string()) << "never an empty HOME";
  // A session without a scope must not inherit the daemon's own, or its work would be filed under
  // the wrong root.
  EXPECT_FALSE(rec["env"].contains("QUORVANE_SCOPE_ROOT"));
  for (const auto& a : rec["argv"]) EXPECT_NE(a, "--mcp-config");
  EXPECT_FALSE(fs::exists(w.home.path() / "remembered")) << "nothing to remember";
  // Waiting for the end here makes the test fail at this line if the stop does not work, and not
  // later in the destructor.
  w.host->stop_all();
  w.wait_event("session.ended", *r);
}

TEST(SessionEvents, AsksDecisionsInterruptsAndTheEnd) {
  FastStops fast;
  World w;
  // A message that starts with "!" is an instruction to the test agent. This one makes it ask for
  // permission to use Bash with the given input.
  auto r = w.start(std::string("!ask Bash {\"command\":\"ls\"}"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::string id = *r;
  // The agent numbers its requests in order: ask-1, ask-2, ask-3. The decisions below rely on
  // these ids.
  Json asked = w.wait_event("permission.requested", id);
  EXPECT_EQ(asked["request_id"], "ask-1");
  EXPECT_EQ(asked["tool_name"], "Bash");
  EXPECT_EQ(asked["input"], Json::parse(R"({"command":"ls"})"));
  auto agent = w.agent(id);
  ASSERT_TRUE(agent);
  auto unknown = agent->decide("nope", true, std::nullopt, std::nullopt);
  EXPECT_EQ(unknown.error().message(), "no permission request nope is waiting (already answered or withdrawn)");
  ASSERT_TRUE(agent->decide("ask-1", true, std::nullopt, std::nullopt).ok());
  Json turn = w.wait_event("turn.ended", id);
  EXPECT_EQ(turn["result"], "decided: allow");
  // The first answer took the request off the waiting list, so a second one, even a different one,
  // finds nothing.
  auto again = agent->decide("ask-1", false, std::nullopt, std::nullopt);
  EXPECT_FALSE(again.ok()) << "one request is answered once";

  ASSERT_TRUE(agent->send_user("!ask AskUserQuestion {\"questions\":[]}").ok());
  w.wait_event("permission.requested", id, 2);
  // A question cannot be allowed without an answer. The refusal leaves the request waiting, which
  // is why the next call for ask-2 succeeds.
  auto no_answer = agent->decide("ask-2", true, std::nullopt, Json::object());
  EXPECT_EQ(no_answer.error().message(), "choose an answer to the question");
  ASSERT_TRUE(agent->decide("ask-2", true, std::nullopt, Json{{"q", "a"}}).ok());
  w.wait_event("turn.ended", id, 2);
  ASSERT_TRUE(agent->send_user("!ask Edit").ok());
  w.wait_event("permission.requested", id, 3);
  // No message is given, so the agent receives the default text "Denied from Quorvane".
  ASSERT_TRUE(agent->decide("ask-3", false, std::nullopt, std::nullopt).ok());
  w.wait_event("turn.ended", id, 3);
  ASSERT_TRUE(agent->interrupt().ok());
  // Makes the agent send a kind of control request that the host does not know. It has to be
  // answered with an error, which is checked further down.
  ASSERT_TRUE(agent->send_user("!emit {\"type\":\"control_request\",\"request_id\":\"hk\",\"request\":{\"subtype\":\"hook\"}}").ok());
  ASSERT_TRUE(agent->send_user("!deep 100000").ok());
  // Writes 25 lines to the error output, more than the tail in `session.ended` keeps.
  ASSERT_TRUE(agent->send_user("!stderr 25").ok());
  ASSERT_TRUE(agent->send_user("after the deep line").ok());
  Json echoed = w.wait_event("turn.ended", id, 5);
  EXPECT_EQ(echoed["result"], "echo: after the deep line") << "a line nested 100,000 deep is skipped, later lines work";

  std::vector<Json> in = lines_of(w.input);
  std::vector<Json> responses;
  bool interrupt = false, refusal_seen = false;
  for (const auto& l : in) {
    if (l.value("type", "") == "control_response") responses.push_back(l["response"]);
    if (l.value("type", "") == "control_request" && l["request"]["subtype"] == "interrupt") interrupt = true;
  }
  ASSERT_GE(responses.size(), 3u);
  // No changed input was passed to decide(), so the answer repeats the input of the request:
  // {"command":"ls"} goes back as it came.
  EXPECT_EQ(responses[0], (Json{{"subtype", "success"}, {"request_id", "ask-1"},
                                {"response", {{"behavior", "allow"}, {"toolUseID", "tu-ask-1"},
                                              {"updatedInput", {{"command", "ls"}}}}}}));
  // The answers are added beside the fields of the original question and do not replace them.
  EXPECT_EQ(responses[1]["response"]["updatedInput"], (Json{{"answers", {{"q", "a"}}}, {"questions", Json::array()}}));
  EXPECT_EQ(responses[2]["response"], (Json{{"behavior", "deny"}, {"interrupt", false}, {"message", "Denied from Quorvane"},
                                            {"toolUseID", "tu-ask-3"}}));
  EXPECT_TRUE(interrupt);
  // The refusal of the unsupported request goes to the child, which logs it as input.
  ASSERT_TRUE(qvtest::wait_for([&] {
    for (const auto& l : lines_of(w.input))
      if (l.value("type", "") == "control_response" && l["response"].value("request_id", "") == "hk") {
        refusal_seen = l["response"] == Json{{"error", "not supported by this host"}, {"request_id", "hk"}, {"subtype", "error"}};
        return true;
      }
    return false;
  }, 10s));
  EXPECT_TRUE(refusal_seen);

  ASSERT_TRUE(agent->send_user("!exit 7").ok());
  Json ended = w.wait_event("session.ended", id);
  EXPECT_EQ(ended["exit_code"], 7);
  std::string tail = ended["stderr_tail"];
  EXPECT_THAT(tail, HasSubstr("err line 25"));
  EXPECT_THAT(tail, ::testing::Not(HasSubstr("err line 5\n")));
  auto after = agent->send_user("late");
  ASSERT_FALSE(after.ok()) << "calls after the end fail at once";
  {
    std::lock_guard lock(w.mu);
    EXPECT_GE(w.synced.size(), 4u) << "every end of turn and the end sync the folder";
    // The last sync belongs to the end of the session and names just its own folder, in canonical
    // form.
    EXPECT_EQ(w.synced.back(), std::vector<fs::path>{fs::canonical(w.repo)});
  }
  auto order = w.types(id);
  EXPECT_EQ(order.front(), "session.started");
  EXPECT_EQ(order.back(), "session.ended");
}

TEST(SessionIdle, AnIdleAgentIsStoppedAndTheEndSaysSo) {
  FastStops fast;
  // The limit is 100 ms. "!idle" makes the agent report that it is idle, which is what the limit
  // is counted on.
  World w(100ms);
  auto r = w.start(std::string("!idle"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Json ended = w.wait_event("session.ended", *r);
  EXPECT_EQ(ended["reason"], "idle");

  // A busy agent (no idle report) is never stopped.
  auto busy = w.start(std::string("!ask Bash"));
  ASSERT_TRUE(busy.ok());
  w.wait_event("permission.requested", *busy);
  // Four times the idle limit, while the agent waits for a decision. Waiting for a person is not
  // idleness.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(w.of("session.ended", *busy).empty());
  w.host->stop_all();
  // The same session ended by stop_all() carries no `reason`, which sets a wanted stop apart from
  // an idle one.
  EXPECT_FALSE(w.wait_event("session.ended", *busy).contains("reason"));
}

TEST(SessionStop, EscalatesAndReapsAChildThatIgnoresEverything) {
  FastStops fast;
  World w;
  // The child outlives the closing of its input and ignores SIGTERM, so every step of the stop has
  // to be used.
  qvtest::ScopedEnv eof("FAKE_CLAUDE_ON_EOF", std::string("stay"));
  qvtest::ScopedEnv term("FAKE_CLAUDE_ON_TERM", std::string("ignore"));
  auto r = w.start();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The child has to be up and running first. A stop during its start could end it before it
  // ignores the signal.
  w.wait_event("session.info", *r);
  // The pid belongs to the Claude Code process class and not to the general agent interface, hence
  // the cast.
  auto cp = std::dynamic_pointer_cast<remote::claude::ClaudeProc>(w.agent(*r));
  ASSERT_TRUE(cp);
  pid_t pid = cp->pid();
  auto started = std::chrono::steady_clock::now();
  w.host->stop_all();
  // stop_all() returns while the child still runs, but the input is closed by then and messages
  // fail at once.
  EXPECT_EQ(cp->send_user("x").error().message(), "the session's input is closed");
  Json ended = w.wait_event("session.ended", *r);
  EXPECT_TRUE(ended["exit_code"].is_null()) << "ended by SIGKILL";
  // Two settings of 20 meet here: 20 rounds of 20 ms, so SIGKILL may not come before 400 ms have
  // passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20 * 20ms);
  // A zombie would still answer signal 0. The failing call proves that the child was also reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the child is gone and reaped";
}

TEST(SessionMends, BrokenOutputStopsTheChildAndRelaunchStopsTheOlderAgent) {
  FastStops fast;
  World w;
  // The child stays after its input closes, so closing the input is not enough and a signal has to
  // end it.
  qvtest::ScopedEnv eof("FAKE_CLAUDE_ON_EOF", std::string("stay"));
  // The agent writes bytes that are not valid UTF-8, after which its output can no longer be read.
  auto r = w.start(std::string("!badutf8"));
  ASSERT_TRUE(r.ok());
  Json ended = w.wait_event("session.ended", *r);
  EXPECT_TRUE(ended["exit_code"].is_null()) << "ended by the stop's SIGTERM";
  ASSERT_FALSE(lines_of(w.record).empty());
  pid_t broken_pid = lines_of(w.record)[0]["pid"];
  EXPECT_NE(::kill(broken_pid, 0), 0) << "a child whose output broke off is stopped and reaped, not left running";

  // A chat continued under its id while its first agent still runs.
  auto first = w.start();
  ASSERT_TRUE(first.ok());
  w.wait_event("session.info", *first);
  auto older = std::dynamic_pointer_cast<remote::claude::ClaudeProc>(w.agent(*first));
  ASSERT_TRUE(older);
  // Calls launch() directly, below the checks of start_session(), with an id whose agent is still
  // running.
  auto again = w.host->launch(*first, fs::canonical(w.repo), true, std::nullopt, "resume", {});
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(older->send_user("x").error().message(), "the session's input is closed") << "the older agent was stopped";
  w.wait_event("session.ended", *first);
  // Both agents share one id. The end of the older one must not clear the place that the newer one
  // has taken.
  auto newer = w.agent(*first);
  ASSERT_TRUE(newer) << "the older session's end leaves the newer agent in place";
  EXPECT_NE(newer, std::static_pointer_cast<remote::host::AgentProc>(older));
  w.host->stop_all();

  // Two starts with one id: one of them is refused.
  std::string id = uuid::v4();
  remote::host::StartOptions opts;
  opts.session_id = id;
  std::atomic<int> ok{0}, refused{0};
  // Each thread adds one to the counter of its outcome. Whichever comes first, the sum is two and
  // one of them must lose.
  std::thread a([&] { (w.start(std::nullopt, opts).ok() ? ok : refused)++; });
  std::thread b([&] { (w.start(std::nullopt, opts).ok() ? ok : refused)++; });
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  w.host->stop_all();
}

TEST(SessionMends, AFailedStartDeletesItsMcpFileAndReportsTheEnd) {
  World w;
  fs::path not_program = w.home.path() / "not-a-program";
  // A plain text file without the right to run, so the launch itself fails after all checks have
  // passed.
  qvtest::write_file(not_program, "plain text\n");
  w.claude = not_program;
  // Gives the session a product entry, so that an MCP file is written before the launch. Without
  // it there would be nothing to delete.
  qvtest::write_file(w.repo / ".mcp.json", R"({"mcpServers":{"a":{"command":"/opt/bin/quorvane-cli","args":["mcp-stdio"]}}})");
  std::string id = uuid::v4();
  remote::host::StartOptions opts;
  opts.session_id = id;
  // The id alone is a valid scope root, since it ends with the session id.
  opts.scope_root = id;
  auto r = w.start(std::nullopt, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "start " + not_program.string());
  EXPECT_EQ(w.wait_event("session.ended", id)["error"], "start " + not_program.string());
  // `session.started` is sent before the program runs, so a failed launch has to be followed by an
  // end. Otherwise the session would look open for good.
  EXPECT_EQ(w.types(id), (std::vector<std::string>{"session.started", "session.ended"}));
  EXPECT_TRUE(fs::is_empty(w.home.path() / ".quorvane/remote-mcp"));
  // No program at all is a different case from one that does not start, and has its own message.
  w.claude.reset();
  auto none = w.start();
  EXPECT_EQ(none.error().message(), "Claude Code (claude) was not found on this machine");
}

TEST(Mcp, FindsTheProductEntryWithinTheRegisteredFolder) {
  qvtest::TempHome home;
  fs::path parent = home.make_dir("parent");
  fs::path repo = parent / "repo";
  fs::path sub = repo / "sub";
  fs::create_directories(sub);
  // An entry counts by its program name and the `mcp-stdio` argument. The ".exe" ending is
  // ignored.
  Json product = {{"command", "/x/quorvane-cli.exe"}, {"args", {"mcp-stdio"}}};
  qvtest::write_file(parent / ".mcp.json", Json{{"mcpServers", {{"p", product}}}}.dump());
  EXPECT_EQ(remote::mcp::find_product_entry(home.path(), sub, {repo}), std::nullopt)
      << "a .mcp.json above the registered folder is never read";
  qvtest::write_file(repo / ".mcp.json", Json{{"mcpServers", {{"r", product}}}}.dump());
  // The search starts in `sub` and climbs to the registered folder. It stops there, so "r" is
  // found and the parent's "p" is not.
  EXPECT_EQ(remote::mcp::find_product_entry(home.path(), sub, {repo})->first, "r");

  struct Case {
    const char* name;
    Json servers;
    std::optional<std::string> want;
  };
  // A server counts in two ways: the product's word in its name, in any letter case, with a `url`
  // of whatever type, or a command with the exact small-letter stem plus `mcp-stdio`. When several
  // match, the first by name is taken.
  const Case cases[] = {
      {"no mcp-stdio and no product word", {{"x", {{"command", "/x/quorvane"}, {"args", {"serve"}}}}}, std::nullopt},
      {"url under the product word", {{"My-QUORVANE", {{"url", 1}}}}, "My-QUORVANE"},
      {"capital stem", {{"x", {{"command", "/x/Quorvane"}, {"args", {"mcp-stdio"}}}}}, std::nullopt},
      {"first by name", {{"b", product}, {"a-quorvane", {{"url", "u"}}}}, "a-quorvane"},
      {"empty", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = remote::mcp::find_in(c.servers);
    EXPECT_EQ(found ? std::optional<std::string>(found->first) : std::nullopt, c.want);
  }
  // `env` is the text "x" here, not an object. It is replaced by an object with the scope root,
  // since a variable cannot be added to a text.
  Json doc = remote::mcp::session_document("q", {{"command", "c"}, {"env", "x"}}, "root");
  EXPECT_EQ(doc, (Json{{"mcpServers", {{"q", {{"command", "c"}, {"env", {{"QUORVANE_SCOPE_ROOT", "root"}}}}}}}}));

  fs::path file = home.path() / "cfg/x.json";
  // The file exists already and is open to others. A mode given at creation would not change it,
  // so the write has to set it.
  qvtest::write_file(file, "old");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(remote::mcp::write_config(file, doc).ok());
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file is made private too";
}

// A local chat's transcript: its head names the folder, then the given lines.
fs::path chat(World& w, const std::string& id, const fs::path& cwd, const std::vector<Json>& lines = {}) {
  // The folder is taken from this line and not from the path, which is why chats of different
  // folders can all lie under "p".
  std::string text = Json{{"cwd", cwd.string()}, {"type", "user"}}.dump() + "\n";
  for (const auto& l : lines) text += l.dump() + "\n";
  fs::path p = w.home.path() / ".claude/projects/p" / (id + ".jsonl");
  qvtest::write_file(p, text);
  return p;
}

// One transcript line in which the agent calls a tool. `id` is what a later result refers to.
Json use(const std::string& id, const std::string& name, const Json& input) {
  return {{"message", {{"content", {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}}}}};
}
// The line that answers a tool call. From then on the call with this id is no longer pending.
Json result_of(const std::string& id) {
  return {{"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", id}}}}}}};
}

TEST(LocalAsks, PendingToolUseChoosesTheBlockOfThePrompt) {
  World w;
  Json in = {{"command", "ls"}};
  struct Case {
    const char* name;
    std::vector<Json> lines;
    std::optional<std::string> want;
  };
  // The rules in order: answered calls and other tools drop out, a call with the same input wins,
  // and among equals the later one does.
  const Case cases[] = {
      {"matching input wins though earlier", {use("a", "Bash", in), use("b", "Bash", {{"command", "pwd"}})}, "a"},
      {"both match: the later", {use("a", "Bash", in), use("b", "Bash", in)}, "b"},
      {"none match: the later", {use("a", "Bash", Json()), use("b", "Bash", {{"x", 1}})}, "b"},
      {"answered uses are never chosen", {use("a", "Bash", in), use("b", "Bash", in), result_of("b")}, "a"},
      {"other tools", {use("a", "Edit", in)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written again for each case under the same id, so no lines remain from the one
    // before.
    fs::path t = chat(w, "11111111-2222-4333-8444-555555555555", w.repo, c.lines);
    EXPECT_EQ(remote::asks::pending_tool_use(t, "Bash", in), c.want);
  }
  // Past 512 KiB only the last window counts; it starts inside a two-byte character and inside
  // a line, which is dropped before the text is checked.
  fs::path big = w.home.path() / "big.jsonl";
  std::string run;
  // Each of these characters takes two bytes, so the run is 2,000 bytes long.
  for (int i = 0; i < 1000; ++i) run += "\u00e9";
  std::string after = use("new", "Bash", in).dump() + "\n";
  const size_t window = 524288;
  // Bytes after the run of two-byte characters put the window's first byte in the middle of it,
  // on the second byte of a character.
  std::string pad(window - 1000 - 3 - after.size(), 'x');
  // 1,000 is even, so the window would begin on the first byte of a character. One more letter
  // makes it 999, the second byte.
  if ((window - (pad.size() + 3 + after.size())) % 2 == 0) pad += 'x';
  // The "old" call matches as well but lies more than 200,000 bytes before the window. Finding it
  // would mean that the whole file was read.
  std::string text = use("old", "Bash", in).dump() + "\n{\"pad\":\"" + std::string(200000, 'x') + run + pad + "\"}\n" + after;
  // Checks the arithmetic above: in UTF-8 the second byte of a character has 10 as its top two
  // bits.
  ASSERT_EQ(static_cast<unsigned char>(text[text.size() - window]) & 0xC0, 0x80u);
  qvtest::write_file(big, text);
  EXPECT_EQ(remote::asks::pending_tool_use(big, "Bash", in), "new");
  EXPECT_EQ(remote::asks::pending_tool_use(w.home.path() / "missing.jsonl", "Bash", in), std::nullopt);
  // A FIFO in the transcript's place has no writer: it is not waited on.
  ASSERT_EQ(::mkfifo((w.home.path() / "fifo.jsonl").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, which would hang the ask for
  // good.
  EXPECT_EQ(remote::asks::pending_tool_use(w.home.path() / "fifo.jsonl", "Bash", in), std::nullopt);
}

TEST(LocalAsks, AskPollAndDone) {
  World w;
  const std::string sid = "22222222-3333-4444-8555-666666666666";
  fs::path t = chat(w, sid, w.repo, {use("tu1", "Bash", {{"command", "ls"}})});
  // The input is the same in every ask, so the session and the tool decide whether it is taken up.
  auto ask = [&](std::string session, std::string tool) {
    return remote::asks::local_ask(*w.host, {std::move(session), std::move(tool), Json{{"command", "ls"}}});
  };
  EXPECT_EQ(ask(sid, ""), std::nullopt);
  EXPECT_EQ(ask("not-a-uuid", "Bash"), std::nullopt);
  EXPECT_EQ(ask("33333333-3333-4444-8555-666666666666", "Bash"), std::nullopt) << "no transcript";
  // This chat has a transcript, but its folder is not among the registered ones, so nothing about
  // it may be shown.
  chat(w, "44444444-3333-4444-8555-666666666666", w.home.make_dir("elsewhere"));
  EXPECT_EQ(ask("44444444-3333-4444-8555-666666666666", "Bash"), std::nullopt) << "a folder that is not shared";
  EXPECT_TRUE(w.of("permission.requested").empty());

  auto id = ask(sid, "Bash");
  ASSERT_TRUE(id);
  Json req = w.wait_event("permission.requested", sid);
  // `tool_use_id` comes from the transcript and not from the ask: it is the pending call with the
  // same tool and input.
  EXPECT_EQ(req, (Json{{"cwd", w.repo.string()}, {"display_name", "Bash"}, {"input", {{"command", "ls"}}}, {"local", true},
                       {"request_id", *id}, {"tool_name", "Bash"}, {"tool_use_id", "tu1"}}));
  EXPECT_EQ(w.host->activity.turn(sid), remote::activity::Turn::Working);
  EXPECT_EQ(remote::asks::poll_ask(*w.host, *id).status, remote::asks::Poll::Status::Waiting);
  // Writes the decision straight into the table, as an answer from the web would.
  w.host->asks.with([&](auto& table) { table[*id].decision = Json{{"behavior", "allow"}}; });
  auto decided = remote::asks::poll_ask(*w.host, *id);
  EXPECT_EQ(decided.status, remote::asks::Poll::Status::Decided);
  // A decision is handed out once. The poll that receives it also closes the ask, and later polls
  // find it resolved.
  EXPECT_EQ(remote::asks::poll_ask(*w.host, *id).status, remote::asks::Poll::Status::Resolved);
  Json cancelled = w.wait_event("permission.cancelled", sid);
  EXPECT_EQ(cancelled["reason"], "answered from Quorvane");
  EXPECT_EQ(cancelled["turn_active"], true);

  // The transcript still shows the call as pending, so the same prompt can be asked again and gets
  // an ask of its own.
  auto second = ask(sid, "Bash");
  ASSERT_TRUE(second);
  remote::asks::ask_done(*w.host, *second);
  // Repeating it is allowed and does nothing. The count below shows that no further event is sent.
  remote::asks::ask_done(*w.host, *second);
  w.wait_event("permission.cancelled", sid, 2);
  EXPECT_EQ(w.of("permission.cancelled", sid).size(), 2u) << "closed once";
  EXPECT_EQ(w.of("permission.cancelled", sid)[1]["reason"], "no longer waiting for Quorvane");
}

TEST(LocalActivity, TurnStatesOfFollowedChats) {
  World w;
  const std::string sid = "55555555-3333-4444-8555-666666666666";
  chat(w, sid, w.repo);
  // Returns whether the chat is followed, not whether its state changed: a repeated prompt gives
  // true as well.
  auto post = [&](const std::string& id, const std::string& event, std::optional<uint32_t> pid = std::nullopt) {
    return remote::activity::local_activity({id, event, pid}, *w.host);
  };
  EXPECT_TRUE(post(sid, "Stop", 42)) << "a chat with no state changes";
  EXPECT_TRUE(post(sid, "UserPromptSubmit"));
  // The chat is already working, so this one sends no event. The expected list has a single
  // "working/prompt".
  EXPECT_TRUE(post(sid, "UserPromptSubmit"));
  EXPECT_FALSE(post(sid, "stop")) << "names are compared exactly";
  EXPECT_EQ(w.host->activity.seen().at(sid).pid, 42u) << "an event without pid keeps the known one";
  EXPECT_TRUE(post(sid, "SessionEnd"));
  // Unlike a repeated prompt, a repeated end is reported again, which accounts for the two
  // "closed/exited" entries.
  EXPECT_TRUE(post(sid, "SessionEnd"));
  // Six posts are accepted or refused above, and four of them lead to an event. The result is not
  // checked here because the list comparison does it.
  qvtest::wait_for([&] { return w.of("session.activity", sid).size() >= 4; }, 10s);
  std::vector<std::string> states;
  for (const auto& e : w.of("session.activity", sid)) states.push_back(e["state"].get<std::string>() + "/" + e["reason"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"open/turn finished", "working/prompt", "closed/exited", "closed/exited"}));

  const std::string later = "66666666-3333-4444-8555-666666666666";
  EXPECT_FALSE(post(later, "UserPromptSubmit", 7)) << "no transcript yet";
  // The event is kept aside although it was not followed, so that it is not lost when the
  // transcript appears.
  EXPECT_EQ(w.host->activity.pending().count(later), 1u);
}

TEST(LocalActivity, PresenceProbe) {
  EXPECT_FALSE(remote::activity::process_alive(0)) << "pid 0 would probe the daemon's own group";
  // The number of the test's own process group is refused as well, whether or not a process with
  // that number is running.
  EXPECT_FALSE(remote::activity::process_alive(static_cast<uint32_t>(::getpgrp())));
  // As a signed 32-bit pid this is negative, and a negative pid means a whole group to kill().
  EXPECT_FALSE(remote::activity::process_alive(0x80000000u));
  EXPECT_TRUE(remote::activity::process_alive(1)) << "init runs, though this user may not signal it";
  auto child = proc::spawn_piped({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(child.ok());
  // Waiting also reaps the child. As a zombie it would still answer the probe.
  ASSERT_TRUE(proc::wait_exit(*child->process, 10s, 5ms).has_value());
  EXPECT_FALSE(remote::activity::process_alive(static_cast<uint32_t>(child->process->pid())));
}

TEST(ThreadName, LongNamesAreCutNotRefused) {
  std::string got;
  // Runs on a thread of its own, so the test program's main thread keeps its name. join() makes
  // `got` readable afterwards.
  std::thread([&] {
    remote::child::name_thread("remote-transcripts");
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    got = buf;
  }).join();
  // Linux allows 15 characters and refuses longer names. "remote-transcripts" has 18, so the last
  // three are cut.
  EXPECT_EQ(got, "remote-transcri");
}

TEST(SessionMends, AMessageToAStoppingAgentResumesTheChat) {
  FastStops fast;
  World w;
  // Keeps the agent alive after its input closes, so the message arrives while the stop is still
  // under way.
  qvtest::ScopedEnv eof("FAKE_CLAUDE_ON_EOF", std::string("stay"));
  auto r = w.start();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  w.wait_event("session.info", *r);
  // The chat's transcript, last written two minutes ago.
  fs::path t = chat(w, *r, fs::canonical(w.repo));
  // The first entry is the access time, left as it is. The second sets the last write to 120
  // seconds ago.
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 120, 0}};
  ::utimensat(AT_FDCWD, t.c_str(), times, 0);
  ASSERT_TRUE(w.host->stop_session(*r).ok());
  // A command as the stream would deliver it, passed to the host without a service.
  remote::host::Command cmd;
  cmd.id = "c1";
  cmd.type = "message.send";
  cmd.session_id = *r;
  cmd.payload = {{"text", "hello again"}};
  auto out = w.host->apply(cmd);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(*out, (Json{{"delivered", "resumed"}}));
  // Two lines mean two agents: the stopping one could not take the message, so another was
  // started.
  ASSERT_TRUE(qvtest::wait_for([&] { return lines_of(w.record).size() >= 2; }, 20s));
  std::vector<std::string> argv = lines_of(w.record)[1]["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--resume"), argv.end());
  w.host->stop_all();
}

TEST(SessionLaunch, CodexSessionsAnnounceTheirChatAndWaitIdle) {
  World w;
  fs::path codex = qvtest::bin_dir() / "tests/qv_codex_standin";
  // The program is named by a variable. The World's `claude` hook plays no part for this agent.
  qvtest::ScopedEnv bin("QUORVANE_CODEX_BIN", codex.string());
  remote::host::StartOptions opts;
  opts.agent = "codex";
  auto r = w.start(std::nullopt, opts);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Json info = w.wait_event("session.info", *r);
  // The agent has no id of its own for the chat yet, and the event says null instead of leaving
  // the field out.
  EXPECT_TRUE(info["agent_session_id"].is_null());
  EXPECT_EQ(info["cwd"], fs::canonical(w.repo).string());
  EXPECT_EQ(w.wait_event("session.state", *r)["state"], "idle");
  auto remembered = w.host->remembered();
  ASSERT_EQ(remembered.count(*r), 1u);
  // The agent is stored with the chat, so that it can be resumed later with the right program.
  EXPECT_EQ(remembered[*r].agent, "codex");
  EXPECT_EQ(remembered[*r].cwd, fs::canonical(w.repo));
  EXPECT_EQ(w.wait_event("session.started", *r)["agent"], "codex");

  // With the variable removed and PATH leading nowhere, a copy installed on the developer's
  // machine cannot be found.
  qvtest::ScopedEnv none("QUORVANE_OPENCODE_BIN", std::nullopt);
  qvtest::ScopedEnv path("PATH", std::string("/nonexistent"));
  opts.agent = "opencode";
  auto missing = w.start(std::nullopt, opts);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "OpenCode (opencode) was not found on this machine");
  w.host->stop_all();
}


// What the web sees of a tool's input is redacted, with this machine's own sign-in secrets and
// credential shapes, while the input kept to answer the agent or to bind an ask stays raw.
struct SecretInputs {
  // A credential shape and a token of this machine, both made at run time.
  std::string shaped = std::string("gh") + "p_" + std::string(30, 'Z');
  // A UUID looks like no known credential. It can be redacted only because it stands in this
  // machine's credentials file.
  std::string own = uuid::v4();
  Json input = {{"command", "curl -H 'x: " + shaped + "' -d t=" + own + " https://example.test"}};
  Json shown = {{"command", "curl -H 'x: [redacted]' -d t=[redacted] https://example.test"}};
  // Has to be built before the first event that should be redacted, since the token is known from
  // this file alone.
  explicit SecretInputs(const fs::path& home) {
    const fs::path creds = home / ".quorvane" / "credentials.json";
    qvtest::write_file(creds, Json{{"auth_token", own}, {"gateway_url", "http://127.0.0.1:9"}}.dump());
    fs::permissions(creds, fs::perms::owner_read | fs::perms::owner_write);
  }
};

TEST(SessionMends, ToolInputsReachTheWebRedacted) {
  FastStops fast;
  World w;
  SecretInputs secrets(w.home.path());

  // A Claude Code session's permission request: shown redacted, answered with the raw input.
  auto r = w.start("!ask Bash " + secrets.input.dump());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Json asked = w.wait_event("permission.requested", *r);
  EXPECT_EQ(asked["input"], secrets.shown);
  auto agent = w.agent(*r);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->decide("ask-1", true, std::nullopt, std::nullopt).ok());
  w.wait_event("turn.ended", *r);
  // Keeps the last answer in the file. One request was made, so there is one to find.
  std::optional<Json> answer;
  for (const auto& l : lines_of(w.input))
    if (l.value("type", "") == "control_response") answer = l["response"]["response"]["updatedInput"];
  ASSERT_TRUE(answer);
  // If the redacted text went back, the agent would run a command with "[redacted]" in it.
  EXPECT_EQ(*answer, secrets.input);
  w.host->stop_all();

  // A local chat's ask: shown redacted, bound to its tool call and kept by its raw input.
  const std::string sid = "55555555-3333-4444-8555-666666666666";
  chat(w, sid, w.repo, {use("tu-secret", "Bash", secrets.input)});
  auto id = remote::asks::local_ask(*w.host, {sid, "Bash", secrets.input});
  ASSERT_TRUE(id);
  Json local = w.wait_event("permission.requested", sid);
  EXPECT_EQ(local["input"], secrets.shown);
  // The match with the transcript compares raw inputs. Redacting first would find no equal call.
  EXPECT_EQ(local["tool_use_id"], "tu-secret");
  auto kept = w.host->asks.get(*id);
  ASSERT_TRUE(kept);
  // The table keeps the raw text as well, so the redaction applies to the event and not to what
  // the host works with.
  EXPECT_EQ(kept->input, secrets.input);
}

}  // namespace
