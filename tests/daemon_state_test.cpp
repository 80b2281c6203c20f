// The daemon's repository records, the queue operations, account holds and service waits, the
// routing table and the status object, called in-process with an injected clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/daemon/holds.hpp"
#include "bin/quorvane-sync/daemon/repo_state.hpp"
#include "bin/quorvane-sync/daemon/router.hpp"
#include "bin/quorvane-sync/daemon/status.hpp"
#include "identity/repo_key.hpp"
#include "qv_version.hpp"
#include "support/temp_home.hpp"

namespace {

namespace sd = sync_daemon;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // Starts at the real time and then changes only when a test assigns to it or adds to it, so two
  // readings with no step between them are equal and stamps can be compared exactly.
  sd::Instant t = sd::Clock::now();
  FakeClock() {
    // The hook keeps a pointer to this object, so the clock has to stay at one address for as long
    // as the hook is set. A copy or a move would leave the hook reading the old object.
    sd::set_now_hook([this] { return t; });
  }
  // An empty hook replaces the lambda before its target goes away. Without this, the next reading
  // of the daemon's clock would go through a dangling pointer.
  ~FakeClock() { sd::set_now_hook({}); }
};

// A temporary HOME with one registered repository folder.
struct World {
  // The order of these members matters: the folder is made inside this home and the key is
  // computed from the folder. Destruction runs in reverse, so the temporary home outlives
  // everything that was built from it.
  qvtest::TempHome home;
  FakeClock clock;
  std::filesystem::path repo = home.make_dir("repo");
  std::string key = repo_key::canonical_key(repo);
  // Held by shared pointer because the router takes it in that form, while the queue functions are
  // handed the map itself.
  sd::SharedState state = std::make_shared<sd::StateMap>();
  sd::WatcherMap watchers;

  World() {
    // The hold table belongs to the process and not to a World. It is emptied here and again in
    // the destructor, so that a hold made by one test cannot stop or free a repository in the
    // next.
    sd::hold_table::ACCOUNT_HOLDS().lock()->clear();
    register_repo(repo);
  }
  ~World() { sd::hold_table::ACCOUNT_HOLDS().lock()->clear(); }
  // Writes a settings entry under the folder's canonical key, with an id built from the folder
  // name: "repo" becomes "r-repo", which the fingerprint test expects to read back. It makes no
  // daemon record. A failed assertion here ends this helper but not the test that called it.
  void register_repo(const std::filesystem::path& dir, bool disabled = false, bool git_state = false) {
    config::SyncConfig c;
    c.repo_id = "r-" + dir.filename().string();
    c.api_url = "http://127.0.0.1:9";
    c.sync_disabled = disabled;
    c.sync_git_state = git_state;
    ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(dir), c).ok());
  }
  // Returns a copy taken under the lock, so a test can look at it while later calls take the lock
  // themselves. A missing record comes back as a default one; use has_record where that difference
  // matters.
  sd::RepoState record(const std::string& path) {
    auto locked = state->lock();
    auto* s = locked.find(path);
    return s ? *s : sd::RepoState{};
  }
  bool has_record(const std::string& path) { return state->lock().find(path) != nullptr; }
  // Calls the router directly, with no socket or HTTP parsing in between, so the body arrives
  // exactly as the test wrote it.
  sd::Reply post(const char* target, const std::string& body) { return sd::route(state, watchers, "POST", target, body); }
};

TEST(Queue, StampsAndMarksNeverClear) {
  World w;
  const auto t0 = w.clock.t;
  sd::enqueue_git(*w.state, "/x");
  auto s = w.record("/x");
  EXPECT_TRUE(s.git);
  EXPECT_EQ(s.first_event, t0);
  EXPECT_EQ(s.last_event, t0);
  // Comparing the whole record with a default one that has just these fields set also shows that
  // enqueue_git touched nothing else.
  sd::RepoState expect;
  expect.git = true;
  expect.first_event = expect.last_event = t0;
  EXPECT_EQ(s, expect);

  w.clock.t += 100ms;
  // Two kinds of path follow different rules here. The repository path is matched by components,
  // so "/x//" finds the record of "/x". The pending paths are plain strings in a set: the second
  // "b" folds into the first, but "./b" stays an entry of its own, which leaves three.
  sd::enqueue_paths(*w.state, "/x//", {"b", "./b", "a", "b"}, true);
  w.clock.t += 100ms;
  sd::enqueue_full(*w.state, "/x/.", false);
  s = w.record("/x");
  EXPECT_EQ(s.first_event, t0);
  // Two steps of 100 ms have passed since t0. The latest enqueue moves last_event, while
  // first_event keeps the time of the one that opened the batch.
  EXPECT_EQ(s.last_event, t0 + 200ms);
  EXPECT_TRUE(s.urgent) << "a later enqueue without urgency keeps it";
  EXPECT_TRUE(s.full);
  EXPECT_EQ(s.pending, (std::set<std::string>{"./b", "a", "b"}));
  EXPECT_EQ(w.state->lock().records().size(), 1u) << "paths compare by components";

  // An empty list is not read as "everything": the call leaves its time stamp but asks for no full
  // pass.
  sd::enqueue_paths(*w.state, "/y", {}, false);
  s = w.record("/y");
  EXPECT_FALSE(s.full);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.last_event.has_value());
}

TEST(Queue, PathsAreCappedPerCallAndPerRepositoryPastWhichAFullPassIsQueued) {
  World w;
  // Builds n different names, "p0", "p1" and so on. They must differ, because pending is a set and
  // repeated names would not raise its size.
  const auto many = [](size_t n, const std::string& prefix) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  // One call with too many paths queues a full pass and keeps none of them.
  sd::enqueue_paths(*w.state, "/a", many(sd::MAX_PATHS_PER_CALL + 1, "p"), false);
  auto s = w.record("/a");
  EXPECT_TRUE(s.full);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.last_event.has_value());

  // Calls within the cap add up until the repository's cap, then the set goes for a full pass.
  size_t added = 0;
  // Adds whole calls for as long as another one still fits. If the caps were 3 per call and 10 per
  // repository, it would stop at 9, and the extra call below would reach 12. The number in each
  // prefix keeps the paths of one call apart from those of the others.
  for (int i = 0; added + sd::MAX_PATHS_PER_CALL <= sd::MAX_PENDING_PATHS; ++i, added += sd::MAX_PATHS_PER_CALL)
    sd::enqueue_paths(*w.state, "/b", many(sd::MAX_PATHS_PER_CALL, "c" + std::to_string(i) + "/"), false);
  s = w.record("/b");
  EXPECT_FALSE(s.full);
  EXPECT_EQ(s.pending.size(), added);
  // The loop ended because one more full call no longer fits, so this one must cross the
  // repository's cap whatever the two constants are.
  sd::enqueue_paths(*w.state, "/b", many(sd::MAX_PATHS_PER_CALL, "last/"), false);
  s = w.record("/b");
  EXPECT_TRUE(s.full);
  EXPECT_TRUE(s.pending.empty());
  // While the full pass is pending, later paths are not kept: it covers them.
  sd::enqueue_paths(*w.state, "/b", {"x.py"}, true);
  s = w.record("/b");
  EXPECT_TRUE(s.pending.empty());
  // The path is dropped, but the urgency that came with it still reaches the pending full pass.
  EXPECT_TRUE(s.urgent);

  // Within the caps nothing changes.
  sd::enqueue_paths(*w.state, "/c", many(sd::MAX_PATHS_PER_CALL, "q"), false);
  // The cap itself is allowed: exactly that many paths are kept one by one.
  EXPECT_EQ(w.record("/c").pending.size(), sd::MAX_PATHS_PER_CALL);
  EXPECT_FALSE(w.record("/c").full);
}

TEST(Queue, LongPathsAreCappedByTheirBytes) {
  // Requests of one long path each: a few of them held gigabytes before.
  struct Case {
    const char* name;
    // The last two cases rest on integer division. The quotient is the number of longest paths
    // that fit in the total, and one more goes past it: with 10 bytes in all and 4 per path, two
    // paths take 8 and three would take 12.
    std::vector<size_t> lengths;  // one call per path
    bool full;
  } cases[] = {
      {"the longest path a file can have", {sd::MAX_PATH_BYTES}, false},
      {"a path no file can have", {sd::MAX_PATH_BYTES + 1}, true},
      {"paths within the bytes", std::vector<size_t>(sd::MAX_PENDING_BYTES / sd::MAX_PATH_BYTES, sd::MAX_PATH_BYTES), false},
      {"paths past the bytes", std::vector<size_t>(sd::MAX_PENDING_BYTES / sd::MAX_PATH_BYTES + 1, sd::MAX_PATH_BYTES), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case, so that the record of "/a" starts empty and no bytes carry over.
    World w;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      // The index keeps the paths distinct once they are padded to their exact length: index 3
      // with length 10 gives "3/aaaaaaaa". Equal paths would fold into one set entry and the byte
      // total would not grow.
      std::string path = std::to_string(i) + "/";
      path.resize(c.lengths[i], 'a');
      sd::enqueue_paths(*w.state, "/a", {path}, false);
    }
    const auto s = w.record("/a");
    EXPECT_EQ(s.full, c.full);
    EXPECT_EQ(s.pending.size(), c.full ? 0 : c.lengths.size());
  }
}

TEST(Queue, GitStateOnlyWhereTheSettingsTurnItOn) {
  World w;
  auto on = w.home.make_dir("on");
  w.register_repo(on, false, true);
  // This repository is registered with the setting off and the next path has no entry at all. Both
  // calls must leave no record behind, not even an empty one.
  sd::enqueue_git_state(*w.state, w.key);
  sd::enqueue_git_state(*w.state, "/not/registered");
  EXPECT_FALSE(w.has_record(w.key));
  EXPECT_FALSE(w.has_record("/not/registered"));
  sd::enqueue_git_state(*w.state, repo_key::canonical_key(on));
  EXPECT_TRUE(w.record(repo_key::canonical_key(on)).git_state);

  // The return value is the head stored before the call: nothing the first time, then "abc" when
  // the second call puts an empty value in its place.
  EXPECT_EQ(sd::swap_last_head(*w.state, "/z", std::string("abc")), std::nullopt);
  EXPECT_EQ(sd::swap_last_head(*w.state, "/z", std::nullopt), std::optional<std::string>("abc"));
}

// Every decision of the failure policy reads the error's kind and status. Words that would have
// meant something else (a service quoting "sign in again", a path named like a status) change
// nothing.
TEST(Holds, PolicyForEachKindOfFailure) {
  using qv::ErrorKind;
  const std::string sign_in(sd::SIGN_IN_HOLD_TEXT);
  const std::string unknown(sd::UNKNOWN_REPO_HOLD_TEXT);
  // This hold shows the error's own message, trimmed and without the "push" context wrapped around
  // it. The sign-in and unknown-repository holds show fixed texts instead, whatever the error
  // said.
  const std::string workspace = "this repo belongs to another workspace (org o2) than the one signed in (org o1)";
  struct Case {
    const char* what;
    qv::Error error;
    // Empty where no hold is expected. The action, per_repo and until_registration values of such
    // a case are then not checked.
    std::optional<std::string> plan_text;
    const char* action;
    bool per_repo;
    // Doubles as the expectation for the plan's retry_after: a hold that lasts until registration
    // must carry a time limit too, and the other holds must not.
    bool until_registration;
    bool counts;  // towards the breaker
    bool manual;  // no automatic retry
  };
  // Read neighbouring cases against each other. Reason "unknown_repo" makes a hold on a 404, but
  // on a 400 it makes none and counts towards the breaker. "Unknown_repo" with a capital does not
  // match, so the reason is compared with its case. "rate_limited" keeps even a 400 from counting,
  // though other 400s count.
  const Case cases[] = {
      {"other workspace, under context", qv::fail(ErrorKind::OtherWorkspace, "  " + workspace + " ").context("push"),
       workspace, "sign_in", true, false, false, false},
      {"signed out", qv::fail(ErrorKind::SignedOut, "not signed in").context("upload"), sign_in, "sign_in", false,
       false, false, true},
      {"sign-in ended on a 401",
       qv::fail(ErrorKind::SignedOut, "ingest denied (401): ended").with_status(401, "the sign-in has ended"), sign_in,
       "sign_in", false, false, false, true},
      {"unknown repository", qv::Error::http(404, "unknown_repo", "ingest failed (404) unknown_repo"), unknown,
       "register", true, true, false, true},
      {"unknown_repo on another status", qv::Error::http(400, "unknown_repo", "ingest failed (400) unknown_repo"),
       std::nullopt, "", false, false, true, true},
      {"404 of another reason", qv::Error::http(404, "Unknown_repo", "ingest failed (404) unknown_repo"), std::nullopt,
       "", false, false, false, false},
      {"a service quoting the words of a sign-in",
       qv::Error::http(400, "bad_chunk", "ingest failed (400) bad_chunk: please sign in again"), std::nullopt, "",
       false, false, true, false},
      {"refused credential", qv::Error::http(401, "invalid_token", "(401) invalid_token"), std::nullopt, "", false,
       false, true, false},
      {"forbidden", qv::Error::http(403, "forbidden", "(403) forbidden"), std::nullopt, "", false, false, true, false},
      {"rate limited by status", qv::Error::http(429, "slow_down", "(429) slow_down"), std::nullopt, "", false, false,
       false, false},
      {"rate limited by reason", qv::Error::http(400, "rate_limited", "(400) rate_limited"), std::nullopt, "", false,
       false, false, false},
      {"network settings", qv::fail(ErrorKind::Config, "invalid network configuration: proxy"), std::nullopt, "",
       false, false, true, true},
      {"too large alone", qv::fail(ErrorKind::TooLarge, "chunk 3 rejected"), std::nullopt, "", false, false, false,
       true},
      {"service wait", qv::Error::service_wait(std::chrono::seconds(5), "(401) moving"), std::nullopt, "", false, false,
       false, false},
      {"server error", qv::Error::http(500, "", "(500) oops"), std::nullopt, "", false, false, false, false},
      {"words of a refusal in an untyped failure", qv::fail("(401) not signed in: sign in again, unknown_repo"),
       std::nullopt, "", false, false, false, false},
      {"transport", qv::fail(ErrorKind::Transport, "connection refused"), std::nullopt, "", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = sd::hold_for(c.error);
    // Fatal on a mismatch, because the checks below dereference plan_text whenever a plan exists.
    ASSERT_EQ(plan.has_value(), c.plan_text.has_value());
    if (plan) {
      EXPECT_EQ(plan->text, *c.plan_text);
      EXPECT_EQ(plan->action, c.action);
      EXPECT_EQ(plan->per_repo, c.per_repo);
      EXPECT_EQ(plan->until_registration, c.until_registration);
      EXPECT_EQ(plan->retry_after.has_value(), c.until_registration);
    }
    EXPECT_EQ(sd::counts_towards_breaker(c.error), c.counts);
    EXPECT_EQ(sd::needs_manual_action(c.error), c.manual);
    EXPECT_EQ(sd::waiting_from(c.error).has_value(), c.error.kind() == ErrorKind::ServiceWait);
  }
}

TEST(Holds, ServiceWaits) {
  struct Case {
    // The wait is kept within bounds: 0 and -3 come out as 5 seconds and 9999 as 600, while 30, 45
    // and 600 pass unchanged.
    int64_t asked;
    std::string message;
    uint64_t secs;
    std::string shown;
  };
  const std::string fallback(sd::DEFAULT_WAIT_MESSAGE);
  const Case cases[] = {
      {0, "moving", 5, "moving"},       {9999, "moving", 600, "moving"},   {45, " moving ", 45, "moving"},
      {-3, "moving", 5, "moving"},      {30, "   ", 30, fallback},          {600, "a: b", 600, "a: b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.asked) + " " + c.message);
    // The added context must not reach the user: the message shown is the service's own, trimmed,
    // or the default text when it is blank.
    auto w = sd::waiting_from(qv::Error::service_wait(std::chrono::seconds(c.asked), c.message).context("upload"));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->first, c.secs);
    EXPECT_EQ(w->second, c.shown);
  }
  // A wait is recognised by the error's kind, so a refusal whose words mention one yields nothing.
  EXPECT_FALSE(sd::waiting_from(qv::fail(qv::ErrorKind::Refusal, "wait 30s")).has_value());
}

TEST(Holds, CredentialsStampLiftsOnAppearTouchAndDelete) {
  World w;
  const auto creds = w.home.path() / ".quorvane" / "credentials.json";
  const auto none = sd::creds_stamp();
  EXPECT_FALSE(none.has_value());
  // Reads the account afresh on each call, so that a change to the credentials file made between
  // two checks is seen.
  auto account = [] { return sd::read_account_now({}); };
  // Made while there is no credentials file, so its stamp is empty. It stays in force while the
  // file is still absent, and with no time limit the file's appearance is what can lift it.
  sd::AccountHold made_without{"t", sd::HoldStamp(none), std::nullopt, "sign_in"};
  EXPECT_FALSE(sd::hold_lifted(made_without, account(), w.clock.t));
  qvtest::write_file(creds, "{}");
  EXPECT_TRUE(sd::hold_lifted(made_without, account(), w.clock.t)) << "the file appeared";

  sd::AccountHold made_with{"t", sd::HoldStamp(sd::creds_stamp()), w.clock.t + 10s, "sign_in"};
  EXPECT_FALSE(sd::hold_lifted(made_with, account(), w.clock.t));
  // The limit is inclusive: the hold lifts at exactly ten seconds, not just after. The file is
  // unchanged here, so time alone does it.
  EXPECT_TRUE(sd::hold_lifted(made_with, account(), w.clock.t + 10s)) << "its time limit passed";
  qvtest::write_file(creds, "{\"a\":1}");
  // Checked at the present time, well before the limit, so the changed stamp has to be what lifts
  // the hold.
  EXPECT_TRUE(sd::hold_lifted(made_with, account(), w.clock.t)) << "rewritten";
}

TEST(Holds, FingerprintFollowsAccountAndRegistration) {
  World w;
  // The fingerprint joins its parts with bars: gateway, user, organisation, repository id and a
  // last part that is empty in this test. With no credentials file the first three are empty, and
  // the bars stay so that a value cannot shift into another part's place.
  EXPECT_EQ(sd::account_fingerprint(w.repo), "|||r-repo|");
  qvtest::write_file(w.home.path() / ".quorvane" / "credentials.json",
                     R"({"gateway_url":"https://g","user_id":"u1","org_id":"o1"})");
  const std::string before = sd::account_fingerprint(w.repo);
  EXPECT_EQ(before, "https://g|u1|o1|r-repo|");
  sd::AccountHold hold{"t", sd::HoldStamp(sd::RegistrationStamp{w.key, before}), std::nullopt, "register"};
  // Lists the repositories whose fingerprints the holds depend on. read_account_now needs that
  // list, as it compares nothing for a repository it was not given.
  EXPECT_EQ(sd::stamped_repos({{"repo:" + w.key, hold}}), std::vector<std::string>{w.key});
  EXPECT_FALSE(sd::hold_lifted(hold, sd::read_account_now({w.key}), w.clock.t));
  // Registering the same key again with another id turns "r-repo" into "r-new" in the fingerprint.
  // The credentials are untouched, so a new registration is enough to lift the hold.
  config::SyncConfig c;
  c.repo_id = "r-new";
  c.api_url = "http://127.0.0.1:9";
  ASSERT_TRUE(config::put_repo_entry(w.key, c).ok());
  EXPECT_TRUE(sd::hold_lifted(hold, sd::read_account_now({w.key}), w.clock.t));
  // No fingerprint was read for this repository, and a missing one does not count as a change.
  // Otherwise a hold added after the account was read would be lifted at once.
  EXPECT_FALSE(sd::hold_lifted(hold, sd::read_account_now({}), w.clock.t)) << "a stamp read after the account";
  EXPECT_EQ(sd::server_of(w.repo), std::optional<std::string>("http://127.0.0.1:9"));
  EXPECT_EQ(sd::server_of(w.home.path() / "nowhere"), std::nullopt);
}

TEST(Holds, RetryNowDropsOnlyTheRepositorysOwnHold) {
  World w;
  auto& table = sd::hold_table::ACCOUNT_HOLDS();
  // The key's prefix tells the scope: "repo:" covers one repository, "srv:" a server address that
  // other repositories may share. The address is the one World registers, so this second hold does
  // apply to the repository being retried.
  table.lock()->emplace("repo:" + w.key, sd::AccountHold{"a", sd::HoldStamp(std::nullopt), std::nullopt, "sign_in"});
  table.lock()->emplace("srv:http://127.0.0.1:9", sd::AccountHold{"b", sd::HoldStamp(std::nullopt), std::nullopt, "sign_in"});
  {
    // The inner block gives the lock back before retry_now works on the same state. The at call
    // makes the record here, since registration alone creates none.
    auto locked = w.state->lock();
    auto& s = locked.at(w.key);
    s.last_failure_class = "http 401";
    s.failures_in_a_row = 3;
  }
  sd::retry_now(*w.state, w.key);
  EXPECT_EQ(table.lock()->count("repo:" + w.key), 0u);
  EXPECT_EQ(table.lock()->count("srv:http://127.0.0.1:9"), 1u);
  auto s = w.record(w.key);
  // The streak and its failure class are cleared together, so the next failure starts a new count.
  EXPECT_EQ(s.failures_in_a_row, 0u);
  EXPECT_FALSE(s.last_failure_class.has_value());
  sd::retry_now(*w.state, "/unknown");
  EXPECT_FALSE(w.has_record("/unknown")) << "no record is created";
}

TEST(Route, MatchingTable) {
  World w;
  struct Case {
    const char* method;
    const char* target;
    uint16_t status;
  };
  // The target is matched as a whole: a query string or a trailing slash turns a known route into
  // an unknown one, and the method has to fit as well.
  const Case cases[] = {
      {"GET", "/healthz", 200},        {"GET", "/status", 200},          {"GET", "/status?verbose=1", 404},
      {"GET", "/healthz/", 404},       {"POST", "/notify?x=1", 404},     {"GET", "/notify", 404},
      {"POST", "/status", 404},        {"PUT", "/notify", 404},          {"POST", "/remote/ask/done", 404},
      {"POST", "/remote/sessions/stop", 404}, {"GET", "/recommendations?repo=/a", 404},
      {"POST", "/credentials-changed", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ::testing::internal::CaptureStderr();
    // Standard error is captured around the call to keep the daemon's messages out of the test
    // output.
    auto r = sd::route(w.state, w.watchers, c.method, c.target, "");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      // A wrong method on a known path gets the same answer as a path that does not exist; there
      // is no separate status for it.
      EXPECT_EQ(json::compact(r.body), R"({"error":"unknown route"})");
    }
  }
  auto health = sd::route(w.state, w.watchers, "GET", "/healthz", "");
  EXPECT_EQ(json::compact(health.body),
            R"({"ok":true,"pid":)" + std::to_string(::getpid()) + R"(,"version":")" QV_VERSION R"("})");
  // World has registered a repository, yet the list is empty: status reports the daemon's records,
  // and none of the requests above made one.
  EXPECT_EQ(json::compact(sd::route(w.state, w.watchers, "GET", "/status", "").body), R"({"ok":true,"repos":[]})");
}

TEST(Route, RepositoryRoutesQueueTheirWork) {
  World w;
  ::testing::internal::CaptureStderr();
  // Left without its closing brace so that each request below can add its own members or simply
  // close the object.
  const std::string repo = "{\"repo\":\"" + w.repo.string() + "\"";
  EXPECT_EQ(w.post("/notify", repo + ",\"paths\":[\"a.py\"]}").status, 200);
  auto s = w.record(w.key);
  EXPECT_EQ(s.pending, (std::set<std::string>{"a.py"}));
  EXPECT_FALSE(s.full);
  EXPECT_FALSE(s.urgent);
  // With no "paths" member the notice means the whole repository, unlike an empty list given to
  // enqueue_paths.
  EXPECT_EQ(w.post("/notify", repo + "}").status, 200);
  EXPECT_TRUE(w.record(w.key).full);
  EXPECT_EQ(w.post("/git-sync", repo + "}").status, 200);
  EXPECT_TRUE(w.record(w.key).git);
  // Both branches are the same here, and the request is still accepted and marked urgent.
  EXPECT_EQ(w.post("/branch-switch", repo + ",\"from\":\"a\",\"to\":\"a\"}").status, 200);
  EXPECT_TRUE(w.record(w.key).urgent);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("quorvane-sync: watching " + w.key + "\n") != std::string::npos, true) << err;
  // Four requests named this repository, and they share a single watcher.
  EXPECT_EQ(w.watchers.lock()->size(), 1u);
}

TEST(Route, RefusedRequestsQueueNothing) {
  World w;
  // Registered but switched off, while the other folder exists on disk with no entry at all. Each
  // must be refused with its own message.
  auto off = w.home.make_dir("off");
  w.register_repo(off, true);
  auto stray = w.home.make_dir("stray");
  struct Case {
    const char* target;
    std::string body;
    std::string error;
  };
  const std::string off_key = repo_key::canonical_key(off);
  const std::string stray_key = repo_key::canonical_key(stray);
  // The cases fail at successive stages: reading the body, finding the folder, then checking its
  // settings. The column in a missing-field message is the length of the body: 2 for "{}" and 10
  // for the branch-switch one.
  const Case cases[] = {
      {"/notify", "{}", "invalid body: missing field `repo` at line 1 column 2"},
      {"/notify", "", "invalid body: EOF while parsing a value at line 1 column 0"},
      {"/notify", R"({"repo":"/no/such/folder"})", "repo path /no/such/folder: No such file or directory"},
      {"/register", "{\"repo\":\"" + off.string() + "\"}", "sync is disabled for " + off_key},
      {"/notify", "{\"repo\":\"" + stray.string() + "\"}", "repo not registered for sync (" + stray_key + ")"},
      {"/branch-switch", R"({"to":"x"})", "invalid body: missing field `repo` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = w.post(c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (qv::Json{{"error", c.error}}));
  }
  // The checks come before any change, so a refused request leaves neither a record nor a watcher.
  EXPECT_TRUE(w.state->lock().records().empty());
  EXPECT_TRUE(w.watchers.lock()->empty()) << "an unregistered folder is never watched";
}

TEST(Status, MembersInOrderForAFreshAndAHeldRepository) {
  World w;
  sd::RepoState s;
  s.git = true;
  auto fresh = sd::status_json(w.key, s, w.clock.t);
  // Comparing the whole text pins the names, their order and how absence is shown: unknown values
  // are null and do not drop out, while counts and flags start at 0 and false.
  EXPECT_EQ(json::compact(fresh),
            "{\"action\":null,\"failures_in_a_row\":0,\"git_dirty\":true,\"git_state_dirty\":false,\"held\":false,"
            "\"history\":[],\"last_error\":null,\"last_git_elements\":null,\"last_git_error\":null,"
            "\"last_state_elements\":null,\"last_state_error\":null,\"last_sync\":null,\"next_retry_secs\":null,"
            "\"pending\":0,\"push_progress\":null,\"repo\":\"" +
                w.key +
                "\",\"retry_count\":0,\"sign_in_required\":false,\"syncing\":false,\"total_elements\":null,"
                "\"waiting\":false,\"waiting_reason\":null}");

  s.held = true;
  s.hold_text = std::string(sd::SIGN_IN_HOLD_TEXT);
  s.waiting_reason = s.hold_text;
  s.action = "sign_in";
  // The remaining 90.7 seconds are reported as 90, because the fraction is cut off and not
  // rounded.
  s.not_before = w.clock.t + 90700ms;
  s.running = true;
  // The tuple has no names of its own, so its order matters: queued elements, then nodes written,
  // then relationships written.
  s.push_progress = std::make_tuple(10, 4, 2);
  s.last_summary = syncjob::SyncSummary{"main", "abc", std::nullopt, 7, 1, 2, false};
  auto held = sd::status_json(w.key, s, w.clock.t);
  EXPECT_EQ(held["sign_in_required"], true);
  EXPECT_EQ(held["action"], "sign_in");
  EXPECT_EQ(held["waiting"], true);
  EXPECT_EQ(held["next_retry_secs"], 90);
  EXPECT_EQ(held["last_sync"], nullptr) << "neither candidate has a time";
  EXPECT_EQ(json::compact(held["push_progress"]), R"({"elements_queued":10,"nodes_written":4,"relationships_written":2})");
  // The action is still "sign_in", so sign_in_required follows the hold's text and not its action.
  s.hold_text = "another hold";
  EXPECT_EQ(sd::status_json(w.key, s, w.clock.t)["sign_in_required"], false);
  // A time already past is reported as 0, not as a negative number.
  s.not_before = w.clock.t - 1s;
  EXPECT_EQ(sd::status_json(w.key, s, w.clock.t)["next_retry_secs"], 0);
  // Once the summary has a time it is shown as the last sync, with six members.
  s.last_summary->synced_at = "2026-01-01T00:00:00Z";
  EXPECT_EQ(sd::status_json(w.key, s, w.clock.t)["last_sync"].size(), 6u);
  // The byte 0xFF is not valid UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD, so a
  // folder with such a name can still be written as JSON.
  EXPECT_EQ(sd::status_json("/a/\xff", s, w.clock.t)["repo"], "/a/\xEF\xBF\xBD");
}

}  // namespace
