// Token refresh: JWT expiry, the cross-process lock (with real competing processes), the refresh
// request's outcomes against a local stand-in service, adoption of rotated tokens and storage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "support/fake_service.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"
#include "util/proc.hpp"

using namespace std::chrono_literals;
using auth::RefreshOutcome;
using auth::Tokens;
using qvtest::FakeService;
using qvtest::Reply;

namespace {

// Seconds since the epoch, the unit of a JWT's exp claim, so that tests can date their tokens
// relative to the moment they run.
int64_t now_secs() { return static_cast<int64_t>(std::time(nullptr)); }

// The document given is the whole file: nothing is merged with what an earlier call wrote. Callers
// need a live TempHome, because the path is asked for at the time of the call.
void write_creds(const qv::Json& doc) { qvtest::write_file(config::credentials_path(), json::compact(doc)); }
// Both results are dereferenced unchecked, so call this where the credentials file is known to
// exist and to hold JSON.
qv::Json stored() { return *json::parse(*files::read_file(config::credentials_path())); }

// Sets the modification time to exactly `seconds_ago` before now (negative: in the future).
void set_age(const std::filesystem::path& p, int64_t seconds_ago) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  // The nanoseconds stay as they are, so an age can only grow between planting and looking: a file
  // set to 60 is at least 60 s old when the lock code reads it, and one set to 59 has almost a
  // second left before it reaches 60.
  ts[0].tv_sec -= static_cast<time_t>(seconds_ago);
  ts[1] = ts[0];
  // A fatal assertion returns from this helper alone; the calling test goes on with the file's age
  // unset.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// The lock and refresh tests start this program when they need real processes, each with its own
// pid and its own once-per-process settings.
std::filesystem::path helper() { return qvtest::bin_dir() / "tests" / "qv_auth_helper"; }

// Without a refresh token the key is absent from the body, not null. That is how a service answers
// when it does not rotate the refresh token.
Reply token_reply(const std::string& access, std::optional<std::string> refresh = std::nullopt) {
  qv::Json body = {{"access_token", access}, {"token_type", "Bearer"}};
  if (refresh) body["refresh_token"] = *refresh;
  return Reply::json(200, body);
}

}  // namespace

// The comparison is textual once trailing slashes are gone: letter case counts, and so does an
// explicit :443 although it is the default port of https.
TEST(AuthBasics, SameServerComparesWithoutTrailingSlashesOnly) {
  EXPECT_TRUE(auth::same_server("https://g.test", "https://g.test///"));
  // Both sides come down to the empty text, so they are equal.
  EXPECT_TRUE(auth::same_server("", "/"));
  EXPECT_FALSE(auth::same_server("https://G.test", "https://g.test"));
  EXPECT_FALSE(auth::same_server("https://g.test:443", "https://g.test"));
  EXPECT_FALSE(auth::same_server("https://g.test/api", "https://g.test"));
}

TEST(AuthBasics, JwtExpiry) {
  struct Case {
    std::string token;
    std::optional<int64_t> exp;
  };
  // Shared by the hand-built tokens below, whose middle segment is spelled out so that malformed
  // and padded forms can be tried.
  const std::string head = "eyJhbGciOiJub25lIn0";
  // An expiry has to be a JSON integer that fits int64_t. 9223372036854775807 is just accepted,
  // and one more gives no value instead of wrapping to a negative time. Fractions and digits in a
  // string are not converted, while a negative integer is taken as it is.
  const Case cases[] = {
      {qvtest::make_jwt({{"exp", 1700000000}}), 1700000000},
      {qvtest::make_jwt({{"exp", -5}}), -5},
      {qvtest::make_jwt({{"exp", 9223372036854775807ULL}}), INT64_MAX},
      {qvtest::make_jwt({{"exp", 9223372036854775808ULL}}), std::nullopt},
      {qvtest::make_jwt({{"exp", 1.5}}), std::nullopt},
      {qvtest::make_jwt({{"exp", "1700000000"}}), std::nullopt},
      {qvtest::make_jwt({{"sub", "u"}}), std::nullopt},
      {qvtest::make_jwt(qv::Json::array({1})), std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {head + ".!!!.sig", std::nullopt},
      {head + ".bm90IGpzb24.sig", std::nullopt},
      // Padding is tolerated; a payload without a signature segment too.
      {head + ".eyJleHAiOjQyfQ==.sig", 42},
      {head + ".eyJleHAiOjQyfQ", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(auth::jwt_exp_epoch_secs(c.token), c.exp);
  }
}

TEST(AuthBasics, MachineTokenNearExpiry) {
  qvtest::TempHome home;
  // The temporary home holds no credentials file yet, and a missing file counts as not near
  // expiry.
  EXPECT_FALSE(auth::machine_token_near_expiry());
  struct Case {
    std::string token;
    bool near;
  };
  // The limit lies between 899 and 905 seconds. The upper row leaves some seconds of slack,
  // because the clock runs on between building this table and the check; the 899 row can only move
  // deeper into the range. Adding 1.5 makes the expiry a fraction, so it is unreadable and the
  // answer is false although the time is almost up.
  const Case cases[] = {
      {qvtest::make_jwt({{"exp", now_secs() + 899}}), true},
      {qvtest::make_jwt({{"exp", now_secs() + 905}}), false},
      {qvtest::make_jwt({{"exp", now_secs() - 10}}), true},
      {qvtest::make_jwt({{"exp", now_secs() + 1.5}}), false},
      {"opaque-token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    write_creds({{"gateway_url", "https://g"}, {"auth_token", c.token}});
    EXPECT_EQ(auth::machine_token_near_expiry(), c.near);
  }
}

// Each test gets a new fixture object and with it a lock file of its own. plant leaves a file as
// another holder would, with the content and age the test wants, and auth::acquire_refresh_lock
// then has to judge it.
class LockTest : public ::testing::Test {
 protected:
  qvtest::TempHome home;
  // Members are initialised in the order of declaration, so home must stay above this one: the
  // path is asked for when the temporary home is already in place.
  std::filesystem::path lock_path = auth::refresh_lock_path();
  void plant(const std::string& content, int64_t age) {
    qvtest::write_file(lock_path, content);
    // The age is set after writing, since writing would reset the modification time.
    set_age(lock_path, age);
  }
};

TEST_F(LockTest, RecordsItsOwnerAndRemovesOnlyItsOwnFile) {
  {
    // A wait of 0 ms is enough for a free lock: the first attempt takes it, and the limit concerns
    // waiting alone.
    auto lock = auth::acquire_refresh_lock(0ms);
    ASSERT_TRUE(lock);
    std::string content = *files::read_file(lock_path);
    EXPECT_EQ(content, lock->content());
    std::string prefix = std::to_string(::getpid()) + " quorvane-sync ";
    ASSERT_EQ(content.substr(0, prefix.size()), prefix);
    // What follows the pid and the program name is checked by its length alone, 32 characters.
    EXPECT_EQ(content.size(), prefix.size() + 32);
  }
  // The lock object went out of scope with the block above, and its destructor removed the file.
  EXPECT_FALSE(std::filesystem::exists(lock_path));

  // A holder whose lock was taken over leaves the successor's file alone.
  auto lock = auth::acquire_refresh_lock(0ms);
  ASSERT_TRUE(lock);
  // Overwriting the file plays the takeover: the path is the same, but the content no longer
  // equals what the lock object remembers.
  qvtest::write_file(lock_path, "4242 quorvane-sync someoneelse");
  lock->release();
  EXPECT_EQ(*files::read_file(lock_path), "4242 quorvane-sync someoneelse");
}

// A lock file that cannot be written whole is not held: its holder could not be told apart from
// another one, nor release it as its own. Run in a fresh process whose file size limit cuts the
// owner text short.
TEST_F(LockTest, AShortWriteLeavesNoLockBehind) {
  // In this style the child starts the test binary anew and runs just this test, so the lowered
  // limit and the ignored signal stay out of the parent process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With SIGXFSZ ignored, a write past the limit returns short or fails instead of killing the
  // child. Eight bytes cut the owner text early: for pid 1234 the file would hold "1234 quo". The
  // child reports 0 when no lock was returned and no file remains.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 8;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto lock = auth::acquire_refresh_lock(0ms);
        const bool gone = !std::filesystem::exists(lock_path);
        _exit(!lock && gone ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(LockTest, WaitsOnAFreshLockThenGivesUpWithoutRemovingIt) {
  // 59 s is just below the age of 60 s at which a lock counts as abandoned. The wait of 300 ms
  // ends before the file gets that old, so a takeover cannot hide a missing wait.
  plant("1 quorvane-sync other", 59);
  testing::internal::CaptureStderr();
  auto lock = auth::acquire_refresh_lock(300ms);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(lock);
  EXPECT_EQ(err, "quorvane-sync: token refresh lock busy for 300ms; refreshing without it\n");
  // The file still belongs to its holder, so giving up must leave it in place with its content.
  EXPECT_EQ(*files::read_file(lock_path), "1 quorvane-sync other");

  // The waiter gets the lock as soon as its holder lets go.
  plant("1 quorvane-sync other", 30);
  // Atomic, because the waiter thread sets it while this thread polls it.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    // The planted lock is 30 s old and at most 40 s old when this wait ends, still short of 60.
    // Success can therefore come from the removal below, not from a takeover.
    auto l = auth::acquire_refresh_lock(10s);
    got = l.has_value();
  });
  // Polling for 300 ms without success shows that the waiter is really held up before the file is
  // removed.
  EXPECT_FALSE(qvtest::wait_for([&] { return got.load(); }, 300ms));
  std::filesystem::remove(lock_path);
  waiter.join();
  EXPECT_TRUE(got);
}

TEST_F(LockTest, StaleAndFutureLocksAreTakenOverAtOnce) {
  // 60 is the first age that counts as abandoned. A modification time in the future does too;
  // otherwise a clock set back would leave a dead lock blocking for as long as the difference,
  // here an hour.
  for (int64_t age : {60, 3600, -3600}) {
    SCOPED_TRACE(age);
    plant("1 quorvane-sync abandoned", age);
    // With no time to wait, the takeover has to succeed within the first attempt.
    auto lock = auth::acquire_refresh_lock(0ms);
    ASSERT_TRUE(lock);
    EXPECT_EQ(*files::read_file(lock_path), lock->content());
  }
}

// The danger is a loop: the entry looks abandoned, cannot be replaced, and is tried again at once
// without the time limit being looked at. Each row must end with the ordinary busy message.
TEST_F(LockTest, AnEntryThatCannotBeTakenOverIsWaitedOnNotSpunOn) {
  // Things that are no lock file of ours stand in the lock's place: a folder, a dangling link.
  struct Case {
    std::string what;
    std::function<void()> plant;
  };
  // The folder is given an old age after it is made, to look abandoned. The link gets none:
  // set_age follows links, and this one leads nowhere.
  const Case cases[] = {
      {"stale folder",
       [&] {
         std::filesystem::create_directories(lock_path);
         set_age(lock_path, 3600);
       }},
      {"dangling link", [&] { std::filesystem::create_symlink(home.path() / "nowhere", lock_path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    std::atomic<bool> done{false};
    // The taker writes this and the test reads it after join, so it needs no lock of its own; done
    // is the part polled meanwhile.
    std::optional<auth::RefreshLock> lock;
    testing::internal::CaptureStderr();
    std::thread taker([&] {
      lock = auth::acquire_refresh_lock(300ms);
      done = true;
    });
    // 5 s is far above the 300 ms limit, so a slow machine passes, while a taker that spins is
    // noticed instead of hanging the test.
    bool ended = qvtest::wait_for([&] { return done.load(); }, 5s);
    std::string err = testing::internal::GetCapturedStderr();
    // Unblock a taker that never gave up, so that the test can end.
    if (!ended) std::filesystem::remove(lock_path);
    taker.join();
    // Asserted after the join, because leaving the test with a joinable std::thread would
    // terminate the whole process.
    ASSERT_TRUE(ended) << "the waiter never gave up";
    EXPECT_FALSE(lock);
    EXPECT_EQ(err, "quorvane-sync: token refresh lock busy for 300ms; refreshing without it\n");
    std::error_code ec;
    // symlink_status looks at the entry itself. exists() would follow the dangling link and call
    // it absent although it is still there.
    EXPECT_TRUE(std::filesystem::symlink_status(lock_path, ec).type() != std::filesystem::file_type::not_found);
    // Clears the place for the next row; the folder is empty, so a plain remove is enough.
    std::filesystem::remove(lock_path);
  }
}

TEST_F(LockTest, CompetingProcessesNeverHoldItTogether) {
  // Start from an abandoned lock, so that the racers also compete to take it over.
  plant("1 quorvane-sync abandoned", 120);
  // The helper creates this file exclusively while it holds the lock and exits with 3 if it is
  // already there, so one overlap among the racers is enough to show in the codes.
  const std::string marker = (home.path() / "holder").string();
  std::vector<std::thread> racers;
  // -1 means the thread left no result and -2 that the helper could not be run, which keeps both
  // apart from the helper's own exit codes. Each thread writes its own element, so no mutex is
  // needed.
  std::vector<int> codes(6, -1);
  for (size_t i = 0; i < codes.size(); ++i)
    racers.emplace_back([&, i] {
      // Twelve rounds of 3 ms in six processes make 72 holds, at least 216 ms of holding in a row,
      // with a new race at each handover.
      auto r = proc::run({helper().string(), "lock", "12", "3", marker}, {});
      codes[i] = r ? r->exit_code : -2;
    });
  for (auto& t : racers) t.join();
  EXPECT_EQ(codes, std::vector<int>(6, 0));
  EXPECT_FALSE(std::filesystem::exists(lock_path));
}

// Each test gets its own home and its own local service. svc answers what a test queued and
// records the requests, so tests can compare what was sent, what was stored and what the caller
// got back.
class RefreshTest : public ::testing::Test {
 protected:
  // Retry delays are recorded instead of waited through.
  void SetUp() override {
    // The hook is global to the process and captures this fixture, and the mutex allows it to be
    // called from another thread than the one that reads the list.
    auth::set_pause_hook([this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      pauses.push_back(d);
    });
  }
  // Must be cleared before the fixture is destroyed; a later refresh in this process would
  // otherwise call into a dead object.
  void TearDown() override { auth::set_pause_hook({}); }
  // Returns a copy taken under the mutex, so the caller can compare it without holding the lock.
  std::vector<std::chrono::milliseconds> paused() {
    std::lock_guard lock(mu);
    return pauses;
  }

  qvtest::TempHome home;
  FakeService svc;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  net::Agent agent() { return std::move(net::agent_for(svc.url(), 15s).value()); }
};

TEST_F(RefreshTest, RequestOutcomes) {
  struct Case {
    std::vector<Reply> replies;
    std::string expect;  // the new access token, or the outcome
    size_t requests;
  };
  // 400, 401, 403 and 404 are final: one request is made and the queued "never" token stays
  // unused. 408, 429, 5xx, a dropped connection and a 200 without a string access_token are tried
  // again. The t3 row, for example, gets 429, then 502, then the token on its third request.
  const Case cases[] = {
      {{Reply::json(400, {{"error", "invalid_grant"}})}, "Rejected", 1},
      {{Reply::text(401, "")}, "Rejected", 1},
      {{Reply::text(403, ""), token_reply("never")}, "Rejected", 1},
      {{Reply::text(404, ""), token_reply("never")}, "Rejected", 1},
      {{Reply::text(408, ""), token_reply("t2")}, "t2", 2},
      {{Reply::text(429, ""), Reply::text(502, "<html>"), token_reply("t3")}, "t3", 3},
      {{Reply::text(500, ""), Reply::close(), token_reply("t6")}, "t6", 3},
      {{Reply::json(200, {{"token_type", "Bearer"}}), token_reply("t4")}, "t4", 2},
      {{Reply::json(200, {{"access_token", 7}}), token_reply("t7")}, "t7", 2},
      {{Reply::text(200, "not json"), token_reply("t5")}, "t5", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    // Final rows leave a queued reply behind; without this the next row would be served the former
    // row's "never".
    svc.clear_routes();
    svc.clear_requests();
    for (const auto& r : c.replies) svc.push("POST", "/oauth/token", r);
    auto a = agent();
    auto got = auth::refresh_token_request(a, svc.url(), "ref-1", "client-1");
    // Folds both alternatives of the result into one text, so that a single column of the table
    // can name either the token or the outcome.
    std::string seen = std::holds_alternative<auth::NewTokens>(got) ? std::get<auth::NewTokens>(got).access_token
                                                                     : auth::to_string(std::get<RefreshOutcome>(got));
    EXPECT_EQ(seen, c.expect);
    auto reqs = svc.requests("POST", "/oauth/token");
    ASSERT_EQ(reqs.size(), c.requests);
    // Compared as exact text, so the order of the form fields is fixed as well.
    EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=ref-1&client_id=client-1");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(reqs[0].header("Authorization"));
  }
}

TEST_F(RefreshTest, ThreeUnhelpfulRepliesAreUnreachable) {
  // A default reply serves any number of requests, so the count of three below is the client's own
  // limit and not the end of a queue.
  svc.set_default("POST", "/oauth/token", Reply::text(503, "down"));
  auto a = agent();
  auto got = auth::refresh_token_request(a, svc.url(), "r", "c");
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome>(got));
  EXPECT_EQ(std::get<RefreshOutcome>(got), RefreshOutcome::Unreachable);
  EXPECT_EQ(svc.count("POST", "/oauth/token"), 3u);
  // Attempts 0, 0.5 and 2.5 s after the start.
  EXPECT_EQ(paused(), (std::vector<std::chrono::milliseconds>{500ms, 2000ms}));
}

TEST_F(RefreshTest, AnAgentThatCannotBeBuiltSkipsTheRefresh) {
  // The extra-roots setting is read once per process: a process of its own.
  const std::string missing = (home.path() / "no-such-roots.pem").string();
  proc::Options o;
  o.env = {"QUORVANE_CA_BUNDLE=" + missing};
  auto r = proc::run({helper().string(), "refresh", svc.url(), "old", "r1", "c"}, o);
  // The helper exits with 0 whatever the outcome is. This checks that it ran; the outcome itself
  // is in the printed JSON.
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().to_string());
  auto doc = json::parse(r->out);
  ASSERT_TRUE(doc) << r->out;
  EXPECT_EQ((*doc)["outcome"], "Unreachable");
  EXPECT_EQ((*doc)["access_token"], "old");
  EXPECT_EQ(r->err, "quorvane-sync: token refresh skipped: invalid network configuration: QUORVANE_CA_BUNDLE=" +
                        missing + " cannot be read: No such file or directory\n");
  // The agent is built before anything else is touched: no request went out, nothing was stored
  // and no lock file is left.
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(config::credentials_path()));
  EXPECT_FALSE(std::filesystem::exists(auth::refresh_lock_path()));
}

TEST_F(RefreshTest, RefreshStoresTheSignInAndKeepsEverythingElse) {
  // The stored address has a trailing slash on purpose: it must still match, and it is written
  // back without the slash.
  write_creds({{"gateway_url", svc.url() + "/"}, {"auth_token", "old"}, {"refresh_token", "r1"},
               {"oauth_client_id", "c"}, {"api_key", "qv_ak_machine"}, {"org_id", "o"}, {"user_id", "u"}});
  svc.push("POST", "/oauth/token", token_reply("new", "r2"));
  // The access token equals the stored one, so there is nothing to adopt and the service has to be
  // asked.
  Tokens t{"old", "r1", "c"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(auth::try_refresh(svc.url() + "/", t), RefreshOutcome::Refreshed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "quorvane-sync: access token refreshed\n");
  // try_refresh updates the caller's tokens in place; the client id is not part of the reply and
  // stays.
  EXPECT_EQ(t, (Tokens{"new", "r2", "c"}));
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_EQ(svc.requests()[0].target, "/oauth/token");
  EXPECT_EQ(stored(), qv::Json({{"gateway_url", svc.url()}, {"auth_token", "new"}, {"refresh_token", "r2"},
                                {"oauth_client_id", "c"}, {"api_key", "qv_ak_machine"}, {"org_id", "o"},
                                {"user_id", "u"}}));
  EXPECT_FALSE(std::filesystem::exists(auth::refresh_lock_path()));

  // A reply without a new refresh token keeps the one in use.
  svc.push("POST", "/oauth/token", token_reply("newer"));
  // These must match what the first refresh stored; with an older token the stored one would be
  // adopted and the queued reply left unused.
  Tokens t2{"new", "r2", "c"};
  EXPECT_EQ(auth::try_refresh(svc.url(), t2), RefreshOutcome::Refreshed);
  EXPECT_EQ(t2, (Tokens{"newer", "r2", "c"}));
  EXPECT_EQ(stored()["refresh_token"], "r2");
}

TEST_F(RefreshTest, RefreshWithoutAFileStillStores) {
  svc.push("POST", "/oauth/token", token_reply("new"));
  Tokens t{"old", "r1", "c"};
  EXPECT_EQ(auth::try_refresh(svc.url(), t), RefreshOutcome::Refreshed);
  // With no file to start from, the address and client id come from the caller, and r1 is kept
  // because the reply brings no new refresh token.
  EXPECT_EQ(stored(), qv::Json({{"gateway_url", svc.url()}, {"auth_token", "new"}, {"refresh_token", "r1"},
                                {"oauth_client_id", "c"}}));
}

TEST_F(RefreshTest, AdoptsATokenRotatedByAnotherProcessForTheSameGateway) {
  // The stored token differs from the caller's "old" and the address is equal apart from its
  // slashes: the sign that another process has refreshed already. The file has no client id, so
  // the caller's "c" survives.
  write_creds({{"gateway_url", svc.url() + "//"}, {"auth_token", "rotated"}, {"refresh_token", "r9"}});
  Tokens t{"old", "r1", "c"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(auth::try_refresh(svc.url(), t), RefreshOutcome::Refreshed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvane-sync: adopted rotated token from ~/.quorvane/credentials.json\n");
  EXPECT_EQ(t, (Tokens{"rotated", "r9", "c"}));
  EXPECT_EQ(svc.requests().size(), 0u);

  // Never from another gateway.
  write_creds({{"gateway_url", "https://elsewhere.test"}, {"auth_token", "foreign"}});
  svc.push("POST", "/oauth/token", token_reply("mine"));
  // The stored token differs here too, but it belongs to another address, so the refresh goes to
  // the service.
  Tokens t2{"old", "r1", "c"};
  EXPECT_EQ(auth::try_refresh(svc.url(), t2), RefreshOutcome::Refreshed);
  EXPECT_EQ(t2.access_token, "mine");
  EXPECT_EQ(svc.count("POST", "/oauth/token"), 1u);
}

TEST_F(RefreshTest, RejectedCasesTouchNothing) {
  write_creds({{"gateway_url", svc.url()}, {"auth_token", "old"}, {"refresh_token", "r1"}});
  // Kept as raw text, so that even a rewrite with equal content but other formatting would be
  // noticed.
  const std::string before = *files::read_file(config::credentials_path());
  svc.set_default("POST", "/oauth/token", Reply::json(401, {{"error", "invalid_grant"}}));
  struct Case {
    Tokens tokens;
    size_t requests;
  };
  // The first three rows are settled without a request. The API key also differs from the stored
  // "old" and is still not swapped for it, so the check for keys comes before adoption.
  const Case cases[] = {
      {{"qv_ak_someapikey", "r1", "c"}, 0},  // API keys are never refreshed
      {{"old", std::nullopt, "c"}, 0},
      {{"old", "r1", std::nullopt}, 0},
      {{"old", "r1", "c"}, 1},  // the service refuses the refresh token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens.access_token.value_or("") + "/" + c.tokens.refresh_token.value_or("-"));
    svc.clear_requests();
    // A copy, because try_refresh may change its argument and the original is needed for the
    // comparison.
    Tokens t = c.tokens;
    EXPECT_EQ(auth::try_refresh(svc.url(), t), RefreshOutcome::Rejected);
    EXPECT_EQ(t, c.tokens);
    EXPECT_EQ(svc.requests().size(), c.requests);
    EXPECT_EQ(*files::read_file(config::credentials_path()), before);
  }
}

TEST_F(RefreshTest, CompetingProcessesSpendTheRefreshTokenOnce) {
  write_creds({{"gateway_url", svc.url()}, {"auth_token", "old"}, {"refresh_token", "r1"}, {"oauth_client_id", "c"}});
  std::atomic<int> issued{0};
  // The delay of 300 ms keeps the first process inside the lock while the others arrive. The
  // counter gives each issued token its own name, so a second request would show up as tok-2.
  svc.handle("POST", "/oauth/token", [&](const qvtest::Recorded&) {
    return token_reply("tok-" + std::to_string(++issued), "r-next").after(300ms);
  });
  std::vector<std::string> outs(5);
  std::vector<std::thread> racers;
  for (size_t i = 0; i < outs.size(); ++i)
    racers.emplace_back([&, i] {
      auto r = proc::run({helper().string(), "refresh", svc.url(), "old", "r1", "c"}, {});
      if (r) outs[i] = r->out;
    });
  for (auto& t : racers) t.join();
  // One process spends r1. The others wait for the lock, find tok-1 stored in place of their "old"
  // and adopt it without a request.
  EXPECT_EQ(svc.count("POST", "/oauth/token"), 1u);
  for (const auto& out : outs) {
    auto doc = json::parse(out);
    // A helper that could not be run leaves its text empty, which fails to parse and is reported
    // here.
    ASSERT_TRUE(doc) << out;
    EXPECT_EQ((*doc)["outcome"], "Refreshed");
    EXPECT_EQ((*doc)["access_token"], "tok-1");
    EXPECT_EQ((*doc)["refresh_token"], "r-next");
  }
}

TEST_F(RefreshTest, NearExpiryRefreshOfTheStoredSignIn) {
  // 100 s is well inside the range that counts as near expiry, and the 7200 s of its successor
  // well outside, so the second call has nothing to do.
  const std::string soon = qvtest::make_jwt({{"exp", now_secs() + 100}});
  write_creds({{"gateway_url", svc.url()}, {"auth_token", soon}, {"refresh_token", "r1"}, {"oauth_client_id", "c"},
               {"api_key", "qv_ak_k"}, {"api_keys", {{"o", "qv_ak_o"}}}});
  const std::string later = qvtest::make_jwt({{"exp", now_secs() + 7200}});
  svc.push("POST", "/oauth/token", token_reply(later));
  testing::internal::CaptureStderr();
  auth::refresh_machine_creds_if_near_expiry();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvane-sync: proactively refreshed OAuth access token (near expiry)\n");
  // The nested api_keys survive as well: the refresh changes the sign-in fields and carries the
  // rest over.
  EXPECT_EQ(stored(), qv::Json({{"gateway_url", svc.url()}, {"auth_token", later}, {"refresh_token", "r1"},
                                {"oauth_client_id", "c"}, {"api_key", "qv_ak_k"}, {"api_keys", {{"o", "qv_ak_o"}}}}));
  // Fresh now: nothing more is asked.
  auth::refresh_machine_creds_if_near_expiry();
  EXPECT_EQ(svc.count("POST", "/oauth/token"), 1u);

  // A token that is not a JWT is never near expiry.
  write_creds({{"gateway_url", svc.url()}, {"auth_token", "opaque"}, {"refresh_token", "r1"}, {"oauth_client_id", "c"}});
  auth::refresh_machine_creds_if_near_expiry();
  EXPECT_EQ(svc.count("POST", "/oauth/token"), 1u);
}

TEST_F(RefreshTest, MachineSessionRefreshIsForItsOwnServiceOnly) {
  write_creds({{"gateway_url", svc.url()}, {"auth_token", "old"}, {"refresh_token", "r1"}, {"oauth_client_id", "c"}});
  svc.push("POST", "/oauth/token", token_reply("fresh"));
  // Refused for the address alone, before any request: the single queued reply is still there for
  // the call that follows.
  auto other = auth::refresh_machine_session("https://other.test", "old");
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome>(other));
  EXPECT_EQ(std::get<RefreshOutcome>(other), RefreshOutcome::Rejected);
  auto mine = auth::refresh_machine_session(svc.url() + "/", "old");
  // Success is returned as the token itself and failure as an outcome, so callers have to check
  // which alternative they hold.
  ASSERT_TRUE(std::holds_alternative<std::string>(mine));
  EXPECT_EQ(std::get<std::string>(mine), "fresh");
  EXPECT_EQ(stored()["auth_token"], "fresh");

  // Unreachable service: the caller learns it may retry later.
  FakeService down_svc;
  // A default, because the client tries more than once and each attempt has to lose its
  // connection.
  down_svc.set_default("POST", "/oauth/token", Reply::close());
  write_creds({{"gateway_url", down_svc.url()}, {"auth_token", "old"}, {"refresh_token", "r1"}, {"oauth_client_id", "c"}});
  auto down = auth::refresh_machine_session(down_svc.url(), "old");
  ASSERT_TRUE(std::holds_alternative<RefreshOutcome>(down));
  EXPECT_EQ(std::get<RefreshOutcome>(down), RefreshOutcome::Unreachable);
}

// A refreshed sign-in that cannot be stored (a full disk, here a file-size limit the process
// cannot write past) is reported as needing the user, not as refreshed; the file keeps its
// tokens, and this process goes on with the new ones instead of spending the old refresh token.
TEST_F(RefreshTest, ARefreshThatCannotBeStoredNeedsTheUserAndStaysInMemory) {
  // The padding makes the document longer than the limit of 2000 bytes set below. Since a refresh
  // keeps unknown keys, the rewritten file cannot fit either.
  write_creds({{"gateway_url", svc.url()}, {"auth_token", "old"}, {"refresh_token", "r1"},
               {"oauth_client_id", "c"}, {"padding", std::string(4000, 'p')}});
  svc.push("POST", "/oauth/token", token_reply("new", "r2"));
  Tokens t{"old", "r1", "c"};
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // The hard limit is left alone: a process without privileges may raise its soft limit back up to
  // it, but could not undo a lowered hard one.
  small.rlim_cur = 2000;
  // The captured output goes to a file too, so it falls under the same limit; the message is short
  // enough to fit.
  testing::internal::CaptureStderr();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Nothing but the refresh runs under the lowered limit, and the outcome is checked after it is
  // restored, so that a failed check cannot leave the limit in force for later tests.
  const RefreshOutcome outcome = auth::try_refresh(svc.url(), t);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, RefreshOutcome::Rejected);
  EXPECT_NE(err.find("the access token was refreshed but could not be stored"), std::string::npos) << err;
  EXPECT_EQ(err.find("access token refreshed\n"), std::string::npos) << err;
  EXPECT_EQ(stored()["refresh_token"], "r1");
  // The reply had already replaced r1 by r2 at the service, so the process memory is the one place
  // that still holds the usable pair.
  auto kept = auth::unstored_sign_in();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->auth_token, std::optional<std::string>("new"));
  EXPECT_EQ(kept->refresh_token, std::optional<std::string>("r2"));

  // The next refusal in this process takes the kept tokens; the spent one is never sent again.
  Tokens again{"old", "r1", "c"};
  // The file still says "old", the same as the caller, so these tokens can come from memory alone.
  EXPECT_EQ(auth::try_refresh(svc.url(), again), RefreshOutcome::Refreshed);
  EXPECT_EQ(again, (Tokens{"new", "r2", "c"}));
  EXPECT_EQ(svc.count("POST", "/oauth/token"), 1u);

  // Once a refresh can be stored again, the file is the truth once more.
  svc.push("POST", "/oauth/token", token_reply("newest", "r3"));
  // These equal the tokens kept in memory, so there is nothing newer to take and a real request is
  // made.
  Tokens next{"new", "r2", "c"};
  EXPECT_EQ(auth::try_refresh(svc.url(), next), RefreshOutcome::Refreshed);
  EXPECT_EQ(svc.requests("POST", "/oauth/token").back().form()["refresh_token"], "r2");
  EXPECT_EQ(stored()["refresh_token"], "r3");
  // The kept pair is dropped once storing succeeds; otherwise it would compete with the newer
  // tokens in the file.
  EXPECT_FALSE(auth::unstored_sign_in());
}
