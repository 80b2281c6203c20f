// The login watchdog in a temporary HOME: its cycle driven step by step with a scripted health
// probe, recorded waits and starts, and ps and kill replaced by recording scripts on PATH; the
// processes it looks after are real (the built program's daemon, a `sleep` standing in for an
// unrelated process). The built program's `autostart run` and `autostart watch` run end to end.

#include "bin/quorvane-sync/integration/watchdog.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>

#include "support/fake_daemon.hpp"
#include "support/ports.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"

extern char** environ;

namespace fs = std::filesystem;
using autostart::Watchdog;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr milliseconds INTERVAL{1000};
const std::string STARTING = "quorvane-sync: watchdog: no daemon answers; starting one";
const std::string STOPPING = "quorvane-sync: watchdog stopping: Quorvane or its login entry was removed";

fs::path program() { return qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync"; }

// Process ids above the kernel's largest (2^22): they name no process, so nothing can be
// signalled through them by mistake.
constexpr pid_t FAKE_PID = 5'000'000;

// Starts a program with the test's environment, its streams on the null device.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << args[0];
  return rc == 0 ? pid : -1;
}

// Ends and reaps a child this test started; its wait status.
int end_child(pid_t pid) {
  int status = 0;
  if (pid <= 0) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

void set_mtime(const fs::path& file, int64_t sec, int64_t nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::string pid_file(const std::string& addr, uint64_t pid) {
  return json::compact(qv::Json{{"addr", addr}, {"pid", pid}});
}

// The address a daemon started on port 0 wrote into its pid file, once it did; empty if it did not
// within 10 s.
std::string address_in_pid_file(const fs::path& pid_path, pid_t daemon) {
  std::string addr;
  qvtest::wait_for([&] {
    auto doc = json::parse(qvtest::read_text(pid_path));
    if (!doc.ok() || json::get_u64(*doc, "pid") != static_cast<uint64_t>(daemon)) return false;
    addr = json::get_string(*doc, "addr").value_or("");
    return true;
  }, std::chrono::seconds(10));
  return addr;
}

// One registered folder under `home`, enough for the count the watchdog asks.
void register_one(const fs::path& home) {
  const fs::path repo = home / "work";
  fs::create_directories(repo);
  qv::Json reg = qv::Json::object();
  reg[fs::canonical(repo).string()] = {{"repo_id", "r1"}, {"api_url", "http://" + qvtest::closed_addr()}};
  qvtest::write_file(home / ".quorvane" / "sync-repos.json", json::pretty(reg));
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(layout.state_dir());
    qvtest::write_file(layout.entry(), autostart::systemd_unit(layout.binary()));
    // ps answers from "comm.<pid>" where the test names a process, else as the real ps does;
    // kill only records, unless the test lets it through.
    tools.add("ps", "if [ -f \"$dir/comm.$2\" ]; then cat \"$dir/comm.$2\"; exit 0; fi\nexec /bin/ps \"$@\"\n");
    tools.add("kill", "if [ -f \"$dir/kill.real\" ]; then exec /bin/kill \"$@\"; fi\nexit 0\n");
  }

  Watchdog dog(std::optional<fs::path> exe = std::nullopt) {
    autostart::WatchOptions o;
    o.layout = layout;
    o.interval = INTERVAL;
    o.exe = std::move(exe);
    o.programs = {program()};
    o.addr = addr;
    autostart::WatchSeams s;
    s.probe = [this] {
      if (answers.empty()) return supervisor::Probe{supervisor::NoAnswer{}};
      supervisor::Probe p = answers.front();
      answers.pop_front();
      return p;
    };
    s.spawn = [this]() -> qv::Result<pid_t> {
      ++starts;
      if (start_fails) return qv::fail("No such file or directory").context("spawn /gone/quorvane-sync daemon");
      if (start_real) return spawned.emplace_back(spawn({program().string(), "daemon"}));
      return FAKE_PID + starts;
    };
    s.registered = [this] { return registered; };
    s.sleep = [this](milliseconds d) { waits.push_back(d); };
    s.say = [this](const std::string& line) { said.push_back(line); };
    return Watchdog(std::move(o), std::move(s));
  }

  // Ticks `n` cycles that all continue; the waits of the last one.
  std::vector<milliseconds> tick(Watchdog& w, int n = 1) {
    for (int i = 0; i < n; ++i) {
      waits.clear();
      EXPECT_EQ(w.tick(), Watchdog::Next::Continue);
    }
    return waits;
  }

  // Names a process "quorvane-sync" for the fake ps.
  void name_for_ps(uint64_t pid) const { qvtest::write_file(tools.dir() / ("comm." + std::to_string(pid)), "quorvane-sync\n"); }

  void TearDown() override {
    for (pid_t p : spawned) end_child(p);
  }

  qvtest::TempHome home;
  qvtest::FakeTools tools{home.make_dir("tools")};
  autostart::Layout layout = autostart::Layout::for_home(home.path(), home.path() / ".config", autostart::Platform::Linux);
  std::string addr = "127.0.0.1:7";
  std::deque<supervisor::Probe> answers;
  size_t registered = 1;
  int starts = 0;
  bool start_fails = false;
  bool start_real = false;
  std::vector<pid_t> spawned;
  std::vector<milliseconds> waits;
  std::vector<std::string> said;
};

}  // namespace

TEST(WatchInterval, OnlyAPlainNumberOfAtLeast200Counts) {
  struct Case {
    std::optional<std::string> value;
    int64_t ms;
  } cases[] = {
      {std::nullopt, 5000}, {"", 5000},      {"150", 5000},  {"199", 5000},   {"-700", 5000},
      {" 700", 5000},       {"700 ", 5000},  {"abc", 5000},  {"+", 5000},     {"++700", 5000},
      {"7e2", 5000},        {"200", 200},    {"+700", 700},  {"0700", 700},   {"86400000", 86400000},
      {"18446744073709551616", 5000},  // past 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(autostart::watch_interval(c.value).count(), c.ms);
  }
}

TEST(LoginStartBlocked, ReasonsInOrderAndTheSignInComparedToTheNanosecond) {
  qvtest::TempHome home;
  const fs::path marker = home.path() / ".quorvane" / "signed-out";
  const fs::path creds = home.path() / ".quorvane" / "credentials.json";
  struct Case {
    const char* name;
    std::optional<std::pair<int64_t, int64_t>> marker, creds;  // modification times (s, ns)
    size_t registered;
    bool answers;
    std::optional<std::string> reason;
  } cases[] = {
      {"nothing blocks", std::nullopt, std::pair{1000, 0}, 1, false, std::nullopt},
      {"nothing registered", std::nullopt, std::nullopt, 0, false, "no folders are registered for sync"},
      {"already running", std::nullopt, std::nullopt, 3, true, "a daemon is already running"},
      {"marker without sign-in, first reason wins", std::pair{1000, 0}, std::nullopt, 0, true, "signed out"},
      {"sign-in at the same nanosecond", std::pair{1000, 500}, std::pair{1000, 500}, 1, false, "signed out"},
      {"sign-in older", std::pair{1000, 500}, std::pair{999, 999999999}, 1, false, "signed out"},
      {"sign-in one nanosecond newer", std::pair{1000, 500}, std::pair{1000, 501}, 1, false, std::nullopt},
      {"sign-in newer, then the next reason", std::pair{1000, 0}, std::pair{2000, 0}, 1, true,
       "a daemon is already running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    fs::remove(creds);
    if (c.marker) {
      qvtest::write_file(marker, "");
      set_mtime(marker, c.marker->first, c.marker->second);
    }
    if (c.creds) {
      qvtest::write_file(creds, "{}");
      set_mtime(creds, c.creds->first, c.creds->second);
    }
    EXPECT_EQ(autostart::login_start_blocked(home.path(), c.registered, c.answers), c.reason);
  }
}

TEST_F(WatchdogTest, StartsAtTheSecondSilentCheckThenWaitsTheBackoffAndTwoMoreChecks) {
  Watchdog w = dog();
  w.announce();
  EXPECT_THAT(said, ElementsAre("quorvane-sync: watchdog started (every 1000 ms)"));
  EXPECT_THAT(tick(w), ElementsAre(INTERVAL));
  EXPECT_EQ(starts, 0);
  // Second silent check: a start, the back-off, then the interval.
  EXPECT_THAT(tick(w), ElementsAre(milliseconds(1000), INTERVAL));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(w.known(), static_cast<uint32_t>(FAKE_PID + 1));
  EXPECT_EQ(w.silent(), 0u);
  // The started process never showed up (ps knows no such process): two more silent checks.
  EXPECT_THAT(tick(w), ElementsAre(INTERVAL));
  EXPECT_EQ(starts, 1);
  EXPECT_THAT(tick(w), ElementsAre(milliseconds(2000), INTERVAL));
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(w.backoff(), milliseconds(4000));
  EXPECT_THAT(said, ElementsAre(testing::_, STARTING, STARTING));
  // No daemon was ever proved ours: nothing is killed.
  EXPECT_EQ(tools.calls("kill"), "");
}

TEST_F(WatchdogTest, FailedStartsDoubleTheBackoffUpToAMinuteAndOneAnswerResetsIt) {
  start_fails = true;
  Watchdog w = dog();
  std::vector<int64_t> backoffs;
  for (int i = 0; i < 9; ++i) {
    tick(w);
    const auto waited = tick(w);
    ASSERT_EQ(waited.size(), 2u);
    backoffs.push_back(waited[0].count());
    EXPECT_EQ(w.known(), std::nullopt);
  }
  EXPECT_THAT(backoffs, ElementsAre(1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000));
  EXPECT_EQ(said.back(), "quorvane-sync: watchdog: start failed: spawn /gone/quorvane-sync daemon: No such file or directory");
  // One answer, even without a process id, and the back-off is the interval again.
  answers.push_back(supervisor::AnswerWithoutPid{});
  EXPECT_THAT(tick(w), ElementsAre(INTERVAL));
  EXPECT_EQ(w.backoff(), INTERVAL);
  tick(w);
  EXPECT_THAT(tick(w), ElementsAre(milliseconds(1000), INTERVAL));
}

TEST_F(WatchdogTest, AHungDaemonAdoptedFromItsPidFileIsKilledOnTheFourthSilentCheck) {
  // A real daemon of the built program, on an address of its own; the scripted probe plays
  // that it stopped answering.
  qvtest::ScopedEnv daemon_addr("QUORVANE_DAEMON_ADDR", qvtest::ANY_LOOPBACK_PORT);
  qvtest::ScopedEnv api("QUORVANE_API_URL", "http://" + qvtest::closed_addr());
  const pid_t daemon = spawned.emplace_back(spawn({program().string(), "daemon"}));
  const fs::path pid_path = layout.state_dir() / "daemon.pid";
  addr = address_in_pid_file(pid_path, daemon);
  ASSERT_NE(addr, "") << qvtest::read_text(pid_path);
  ASSERT_TRUE(qvtest::wait_for([&] { return qvtest::read_text(pid_path) == pid_file(addr, daemon); }, std::chrono::seconds(10)))
      << qvtest::read_text(pid_path);
  qvtest::write_file(tools.dir() / "kill.real", "");

  Watchdog w = dog();
  for (int check = 1; check <= 3; ++check) {
    SCOPED_TRACE(check);
    EXPECT_THAT(tick(w), ElementsAre(INTERVAL));
    EXPECT_EQ(w.known(), static_cast<uint32_t>(daemon));
    EXPECT_EQ(starts, 0);
  }
  EXPECT_EQ(tools.calls("kill"), "");
  EXPECT_THAT(tools.calls("ps"), HasSubstr("-p\n" + std::to_string(daemon) + "\n-o\ncomm=\n--\n"));
  // Fourth: the restart line, kill -9, half a second, a start and its back-off, the interval.
  EXPECT_THAT(tick(w), ElementsAre(milliseconds(500), milliseconds(1000), INTERVAL));
  EXPECT_EQ(said.back(), "quorvane-sync: watchdog: daemon " + std::to_string(daemon) + " stopped answering; restarting it");
  EXPECT_EQ(tools.calls("kill"), "-9\n" + std::to_string(daemon) + "\n--\n");
  EXPECT_EQ(starts, 1);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, 0), daemon);
  spawned.clear();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(WatchdogTest, AStalePidOfAnotherProcessIsNeverAdoptedOrKilled) {
  const pid_t other = spawned.emplace_back(spawn({"/bin/sleep", "60"}));
  name_for_ps(other);  // its name even looks like ours
  name_for_ps(static_cast<uint64_t>(::getpid()));
  name_for_ps(0);
  struct Case {
    const char* name;
    std::optional<uint64_t> in_pid_file;
    std::optional<uint32_t> in_health_reply;
  } cases[] = {
      {"pid file names an unrelated process", static_cast<uint64_t>(other), std::nullopt},
      {"pid file names the watchdog itself", static_cast<uint64_t>(::getpid()), std::nullopt},
      {"pid file names process group 0", 0, std::nullopt},
      {"a health reply names an unrelated process", std::nullopt, static_cast<uint32_t>(other)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    starts = 0;
    said.clear();
    if (c.in_pid_file) qvtest::write_file(layout.state_dir() / "daemon.pid", pid_file(addr, *c.in_pid_file));
    if (c.in_health_reply) answers.push_back(*c.in_health_reply);
    Watchdog w = dog();
    tick(w, 8);
    // Never taken for a daemon of ours: it is started anew instead, every second silent check.
    EXPECT_GE(starts, 3);
    EXPECT_EQ(tools.calls("kill"), "");
    for (const auto& line : said) EXPECT_THAT(line, Not(HasSubstr("stopped answering")));
    EXPECT_TRUE(running(other));
    fs::remove(layout.state_dir() / "daemon.pid");
  }
}

TEST_F(WatchdogTest, APidFileForAnotherAddressIsIgnored) {
  qvtest::ScopedEnv daemon_addr("QUORVANE_DAEMON_ADDR", qvtest::ANY_LOOPBACK_PORT);
  qvtest::ScopedEnv api("QUORVANE_API_URL", "http://" + qvtest::closed_addr());
  const pid_t daemon = spawned.emplace_back(spawn({program().string(), "daemon"}));
  const fs::path pid_path = layout.state_dir() / "daemon.pid";
  addr = address_in_pid_file(pid_path, daemon);
  ASSERT_NE(addr, "") << qvtest::read_text(pid_path);
  addr = "127.0.0.1:7";  // the watchdog's address differs from the one in the file
  Watchdog w = dog();
  tick(w);
  EXPECT_EQ(w.known(), std::nullopt);
  tick(w);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(running(daemon));
}

TEST_F(WatchdogTest, NothingStartsWhileSignedOutOrWithNothingRegistered) {
  struct Case {
    const char* name;
    std::function<void()> block, lift;
  } cases[] = {
      {"signed out",
       [&] {
         qvtest::write_file(layout.state_dir() / "credentials.json", "{}");
         set_mtime(layout.state_dir() / "credentials.json", 1000, 7);
         qvtest::write_file(layout.state_dir() / "signed-out", "");
         set_mtime(layout.state_dir() / "signed-out", 1000, 7);
       },
       [&] { set_mtime(layout.state_dir() / "credentials.json", 1000, 8); }},
      {"nothing registered", [&] { registered = 0; }, [&] { registered = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    starts = 0;
    c.block();
    Watchdog w = dog();
    tick(w, 5);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(w.silent(), 5u);
    // The silent count went on rising, so the next silent check starts at once.
    c.lift();
    tick(w);
    EXPECT_EQ(starts, 1);
    fs::remove(layout.state_dir() / "signed-out");
  }
}

TEST_F(WatchdogTest, StopsWhenTheStateFolderTheProgramOrTheEntryGoes) {
  const fs::path exe = home.make_dir("exe") / "quorvane-sync";
  struct Case {
    const char* name;
    fs::path gone;
  } cases[] = {
      {"login entry", layout.entry()},
      {"program", exe},
      {"state folder", layout.state_dir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(layout.state_dir());
    qvtest::write_file(layout.entry(), "unit");
    qvtest::write_file(exe, "program");
    said.clear();
    Watchdog w = dog(exe);
    tick(w, 2);
    ASSERT_EQ(w.children().size(), 1u);
    fs::remove_all(c.gone);
    waits.clear();
    EXPECT_EQ(w.tick(), Watchdog::Next::Stop);
    EXPECT_EQ(said.back(), STOPPING);
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(w.children().empty());
  }
}

// The built program's `autostart run`: each reason to skip, then a real start.
TEST(AutostartRun, SkipsWithTheReasonOrStartsTheDaemon) {
  qvtest::TempHome home;
  qvtest::FakeDaemon answering;
  answering.service().handle("GET", "/healthz", [](const qvtest::Recorded&) {
    return qvtest::Reply::json(200, {{"ok", true}, {"pid", 1}});
  });
  const fs::path state = home.path() / ".quorvane";
  auto run = [&](const std::string& daemon_addr) {
    proc::Options opts;
    opts.env = {"QUORVANE_DAEMON_ADDR=" + daemon_addr, "QUORVANE_API_URL=http://" + qvtest::closed_addr()};
    opts.timeout = std::chrono::seconds(30);
    auto out = proc::run({program().string(), "autostart", "run"}, opts);
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(out).value() : proc::Output{};
  };
  // Told its address before it starts, so the port is held for it until its daemon binds it.
  const qvtest::ReservedPort reserved;
  const std::string down = reserved.addr();

  auto out = run(down);
  EXPECT_EQ(out.err, "quorvane-sync: login start skipped: no folders are registered for sync\n");
  EXPECT_EQ(out.exit_code, 0);
  register_one(home.path());
  qvtest::write_file(state / "signed-out", "");
  out = run(answering.addr());
  EXPECT_EQ(out.err, "quorvane-sync: login start skipped: signed out\n");
  qvtest::write_file(state / "credentials.json", "{}");
  set_mtime(state / "signed-out", 1000, 0);
  out = run(answering.addr());
  EXPECT_EQ(out.err, "quorvane-sync: login start skipped: a daemon is already running\n");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(fs::exists(state / "daemon.pid"));

  out = run(down);
  EXPECT_EQ(out.err, "quorvane-sync: daemon started at login (1 registered folder(s))\n");
  EXPECT_EQ(out.exit_code, 0);
  // The daemon it started answers and outlives it; this test ends it.
  auto doc = json::parse(qvtest::read_text(state / "daemon.pid"));
  ASSERT_TRUE(doc.ok());
  const auto pid = json::get_u64(*doc, "pid");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(autostart::is_own_daemon(static_cast<uint32_t>(*pid), {program()}));
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

// The built program's `autostart watch` with a short interval: it starts a real daemon after
// two silent checks, and ends with status 0 once the login entry is deleted, leaving the daemon.
TEST(AutostartWatch, StartsADaemonAndStopsWhenTheEntryGoes) {
  qvtest::TempHome home;
  const auto layout = autostart::Layout::for_home(home.path(), home.path() / ".config", autostart::Platform::Linux);
  fs::create_directories(layout.state_dir());
  qvtest::write_file(layout.entry(), autostart::systemd_unit(layout.binary()));
  register_one(home.path());
  const qvtest::ReservedPort reserved;
  const std::string addr = reserved.addr();
  proc::Options opts;
  opts.env = {"QUORVANE_DAEMON_ADDR=" + addr, "QUORVANE_API_URL=http://" + qvtest::closed_addr(),
              "QUORVANE_WATCH_INTERVAL_MS=+200"};
  opts.timeout = std::chrono::seconds(60);
  auto child = proc::Child::start({program().string(), "autostart", "watch"}, opts);
  ASSERT_TRUE(child.ok());
  const fs::path pid_path = layout.state_dir() / "daemon.pid";
  std::optional<uint64_t> daemon;
  EXPECT_TRUE(qvtest::wait_for(
      [&] {
        auto doc = json::parse(qvtest::read_text(pid_path));
        if (doc.ok()) daemon = json::get_u64(*doc, "pid");
        return daemon.has_value();
      },
      std::chrono::seconds(20)));
  fs::remove(layout.entry());
  const proc::Output out = child.value().finish();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_THAT(out.err, testing::StartsWith("quorvane-sync: watchdog started (every 200 ms)\n" + STARTING + "\n"));
  EXPECT_THAT(out.err, testing::EndsWith(STOPPING + "\n"));
  ASSERT_TRUE(daemon);
  EXPECT_TRUE(autostart::is_own_daemon(static_cast<uint32_t>(*daemon), {program()}));
  if (autostart::is_own_daemon(static_cast<uint32_t>(*daemon), {program()})) ::kill(static_cast<pid_t>(*daemon), SIGKILL);
}
