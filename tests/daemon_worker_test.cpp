// The worker's schedule, due selection, holds, waits, retries, breaker and re-registration,
// driven tick by tick with an injected clock and stand-in jobs: nothing sleeps through a delay.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/daemon/holds.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "bin/quorvane-sync/daemon/worker.hpp"
#include "identity/repo_key.hpp"
#include "support/temp_home.hpp"
#include "util/heap.hpp"

namespace {

namespace sd = sync_daemon;
using namespace std::chrono_literals;

// Checks is_due on records built around one fixed instant, so the limits are tested to the
// millisecond without any time passing.
TEST(Due, Table) {
  const sd::Instant t0 = sd::Clock::now();
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> first, last;  // before now
    bool urgent;
    std::optional<std::chrono::milliseconds> not_before;  // relative to now
    bool due;
  };
  // Both limits are inclusive: 299 ms of quiet is too short, 300 ms is enough. In the 2 s burst
  // row the last event is only 100 ms old, but the first is 2000 ms old and that alone makes it
  // due. Negative ages put the events after now, as when the clock steps back, and must count as
  // not due.
  const Case cases[] = {
      {"nothing pending", std::nullopt, std::nullopt, false, std::nullopt, false},
      {"urgent at once", 0ms, 0ms, true, std::nullopt, true},
      {"quiet 299 ms", 299ms, 299ms, false, std::nullopt, false},
      {"quiet 300 ms", 300ms, 300ms, false, std::nullopt, true},
      {"burst under 2 s", 1999ms, 100ms, false, std::nullopt, false},
      {"burst 2 s after its first event", 2000ms, 100ms, false, std::nullopt, true},
      {"retry time ahead", std::nullopt, std::nullopt, false, 1ms, false},
      {"retry time reached", std::nullopt, std::nullopt, false, 0ms, true},
      {"clock went backwards", -500ms, -500ms, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sd::RepoState s;
    if (c.first) s.first_event = t0 - *c.first;
    if (c.last) s.last_event = t0 - *c.last;
    s.urgent = c.urgent;
    if (c.not_before) s.not_before = t0 + *c.not_before;
    EXPECT_EQ(sd::is_due(s, t0), c.due);
  }
  // The delay is 30 s doubled for each further failure: the fifth gives 30 * 16 = 480 s, the sixth
  // would give 960 s and is cut to 600 s. Count 40 checks that the cap still holds where plain
  // doubling would no longer fit in 32 bits.
  const std::pair<uint32_t, int64_t> delays[] = {{1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {6, 600}, {7, 600}, {40, 600}};
  for (auto [n, secs] : delays) EXPECT_EQ(sd::retry_delay(n).count(), secs) << n;
}

// A world with a temporary HOME, registered repositories, a hand-moved clock and stand-in jobs
// whose outcomes the test scripts.
struct WorkerWorld {
  qvtest::TempHome home;
  // The time the worker sees. It moves only when a test adds to it, so any number of ticks can
  // happen at the same instant.
  sd::Instant t = sd::Clock::now();
  sd::SharedState state = std::make_shared<sd::StateMap>();
  // Outcomes for the coming passes, taken from the front; once the queue is empty, passes succeed.
  std::deque<qv::Result<syncjob::SyncSummary>> sync_results;
  // One entry per pass, in order: the repository and its paths, where no path list means a full
  // pass.
  std::vector<std::pair<std::string, std::optional<std::vector<std::filesystem::path>>>> runs;
  std::vector<std::string> registrations;
  std::string new_id = "r-new";
  sd::Seams saved = sd::seams();
  // Created at the end of the constructor, when the clock and the seams are in place.
  std::unique_ptr<sd::Worker> worker;

  WorkerWorld() {
    sd::set_now_hook([this] { return t; });
    // The hold table and the table of tried registrations belong to the process, not to a worker.
    // Left filled, they would carry a hold or a used-up attempt from one test into the next.
    sd::hold_table::ACCOUNT_HOLDS().lock()->clear();
    sd::rebind_tried::TRIED().lock()->clear();
    // Empties every seam first, so the only jobs the worker can reach are the two set below.
    sd::seams() = {};
    sd::seams().sync_pass = [this](const std::filesystem::path& repo,
                                   const std::optional<std::vector<std::filesystem::path>>& paths,
                                   const push_router::Progress&) -> qv::Result<syncjob::SyncSummary> {
      runs.emplace_back(repo.string(), paths);
      // The 3 is the element count that the debounce test later reads back from last_summary.
      if (sync_results.empty()) return syncjob::SyncSummary{"main", "abc", "2026-01-01T00:00:00Z", 3, 0, 1, false};
      auto r = std::move(sync_results.front());
      sync_results.pop_front();
      return r;
    };
    // Hands out the same new_id each time, so a second registration returns the id the entry
    // already has.
    sd::seams().register_repo = [this](const std::string&, const std::filesystem::path& repo) -> qv::Result<sd::Registration> {
      registrations.push_back(repo.string());
      return sd::Registration{new_id, std::string("org-2")};
    };
    worker = std::make_unique<sd::Worker>(state);
    worker->refresh_sign_in = [] {};
  }
  ~WorkerWorld() {
    sd::set_now_hook({});
    sd::seams() = saved;
    sd::hold_table::ACCOUNT_HOLDS().lock()->clear();
    sd::rebind_tried::TRIED().lock()->clear();
  }
  // Repositories added with the default address share one server, which is what lets a single
  // sign-in hold cover both of them. It uses EXPECT because an ASSERT cannot be used in a function
  // that returns a value.
  std::string add_repo(const std::string& name, const std::string& api = "http://127.0.0.1:9") {
    auto dir = home.make_dir(name);
    config::SyncConfig c;
    c.repo_id = "r-" + name;
    c.api_url = api;
    EXPECT_TRUE(config::put_repo_entry(repo_key::canonical_key(dir), c).ok());
    return repo_key::canonical_key(dir);
  }
  // Returns a copy made under the lock, or an empty record for an unknown repository. The copy
  // does not follow later ticks, so tests fetch it again after each step.
  sd::RepoState record(const std::string& repo) {
    auto locked = state->lock();
    auto* s = locked.find(repo);
    return s ? *s : sd::RepoState{};
  }
  // Ticks until the worker runs a job or `limit` passes (on the injected clock).
  bool tick_until_run(std::chrono::milliseconds limit = 3000ms) {
    for (auto waited = 0ms; waited <= limit; waited += sd::TICK) {
      if (worker->tick()) return true;
      t += sd::TICK;
    }
    return false;
  }
  // Runs n ticks at the same instant and returns what they wrote to stderr. A tick runs at most
  // one job, so n also bounds the jobs. Google Test allows one stderr capture at a time, so a
  // caller must not have its own capture open.
  std::string ticks(int n) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) worker->tick();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST(Worker, DebounceUrgencyAndOneJobPerTick) {
  WorkerWorld w;
  const auto a = w.add_repo("a");
  const auto b = w.add_repo("b");
  ::testing::internal::CaptureStderr();
  // The change comes at 0 ms; ticks at 0 and 200 ms find it too fresh, and the tick at 300 ms runs
  // it.
  sd::enqueue_paths(*w.state, a, {"x.py"}, false);
  EXPECT_FALSE(w.worker->tick()) << "a single change waits for 300 ms of quiet";
  w.t += 200ms;
  EXPECT_FALSE(w.worker->tick());
  w.t += 100ms;
  EXPECT_TRUE(w.worker->tick());
  ASSERT_EQ(w.runs.size(), 1u);
  EXPECT_EQ(w.runs[0].second, (std::vector<std::filesystem::path>{"x.py"}));

  // Changes every 200 ms run 2 s after the first of them.
  const auto burst_start = w.t;
  sd::enqueue_paths(*w.state, a, {"y.py"}, false);
  // Each new change restarts the 300 ms of quiet, which 200 ms steps never reach. Only the age of
  // the first change can end the loop, at the tenth step: 10 * 200 = 2000 ms.
  while (!w.worker->tick()) {
    w.t += 200ms;
    sd::enqueue_paths(*w.state, a, {"y.py"}, false);
  }
  EXPECT_EQ(w.t - burst_start, 2000ms);

  // Urgent work runs at the next tick; two due repositories run one per tick.
  sd::enqueue_full(*w.state, a, true);
  sd::enqueue_full(*w.state, b, true);
  EXPECT_TRUE(w.worker->tick());
  EXPECT_TRUE(w.worker->tick());
  EXPECT_FALSE(w.worker->tick());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.runs.size(), 4u);
  // Entries 0 and 1 are the two path passes from above, so entry 2 is the first of the full ones.
  EXPECT_FALSE(w.runs[2].second.has_value()) << "a full pass";
  EXPECT_EQ(w.record(a).last_summary->elements, 3u);
}

TEST(Worker, WakesWhenWorkBecomesDueInsteadOfAtTheNextTick) {
  WorkerWorld w;
  const auto a = w.add_repo("a");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(w.worker->wait_after(false, w.t), sd::TICK) << "nothing pending: the plain tick";
  sd::enqueue_paths(*w.state, a, {"x.py"}, false);
  w.t += 250ms;
  EXPECT_FALSE(w.worker->tick());
  // The change is 250 ms old and needs 300 ms of quiet, so the wait is the remaining 50 ms rather
  // than a whole tick.
  EXPECT_EQ(w.worker->wait_after(false, w.t), 50ms) << "the change's quiet time ends in 50 ms";
  // The first argument says whether the tick just ran a job. The same pending change that gave 50
  // ms is then ignored.
  EXPECT_EQ(w.worker->wait_after(true, w.t), sd::TICK) << "after a job the next tick is plain";
  w.t += 50ms;
  EXPECT_TRUE(w.worker->tick()) << "due at the instant the loop wakes";

  // A burst: the 2 s limit of its first event comes before the quiet time of its last one.
  sd::enqueue_paths(*w.state, a, {"y.py"}, false);
  const auto first = w.t;
  // Thirteen steps of 150 ms end the loop at 1950 ms. The last change would be quiet only 300 ms
  // later, but the first one reaches the 2 s limit in 50 ms, and the earlier moment decides the
  // wait.
  while (w.t - first < 1950ms) {
    w.t += 150ms;
    sd::enqueue_paths(*w.state, a, {"y.py"}, false);
    ASSERT_FALSE(w.worker->tick());
  }
  EXPECT_EQ(w.worker->wait_after(false, w.t), first + sd::BURST_LIMIT - w.t);
  ::testing::internal::GetCapturedStderr();

  // Due already but not runnable (sync turned off): never a busy loop.
  sd::StateMap::Records records;
  // Records filled by hand, without a worker, to test next_due alone.
  records["off"].state.urgent = true;
  records["off"].state.last_event = w.t;
  EXPECT_TRUE(sd::is_due(records["off"].state, w.t));
  // next_due reports only moments still ahead. If it returned the past moment of a repository that
  // is due but cannot run, the loop would wait for nothing and spin.
  EXPECT_FALSE(sd::next_due(records, w.t)) << "already due: the loop keeps its plain tick";
  records["later"].state.not_before = w.t + 30ms;
  EXPECT_EQ(sd::next_due(records, w.t), w.t + 30ms);
}

TEST(Worker, DisabledRepositoryKeepsItsWork) {
  WorkerWorld w;
  const auto a = w.add_repo("a");
  sd::enqueue_full(*w.state, a, true);
  // Sync is turned off after the work was queued, and the next tick already honours it. The tick
  // must leave the record as it was, so that the work is still there when sync is turned on again.
  auto cfg = config::SyncConfig::load(a);
  ASSERT_TRUE(cfg.ok());
  cfg->sync_disabled = true;
  ASSERT_TRUE(config::put_repo_entry(a, *cfg).ok());
  EXPECT_FALSE(w.worker->tick());
  EXPECT_TRUE(w.record(a).full);
  EXPECT_TRUE(w.record(a).urgent);
}

TEST(Worker, RetriesDoubleAndManualActionKeepsThePaths) {
  WorkerWorld w;
  const auto a = w.add_repo("a");
  ::testing::internal::CaptureStderr();
  // A server error is retried. The third argument is the full message, which the record keeps as
  // last_error.
  w.sync_results.push_back(qv::Error::http(500, "boom", "POST /api/v1/ingest: (500) boom"));
  sd::enqueue_paths(*w.state, a, {"x.py"}, true);
  ASSERT_TRUE(w.worker->tick());
  auto s = w.record(a);
  EXPECT_EQ(s.retry_count, 1u);
  EXPECT_EQ(s.last_error, std::optional<std::string>("POST /api/v1/ingest: (500) boom"));
  // Only x.py was queued, yet the record now asks for a full pass, so the retry does not depend on
  // the failed pass's path list.
  EXPECT_TRUE(s.full) << "a retry is a full pass";
  EXPECT_EQ(s.not_before, w.t + 30s);
  // One second before the retry time nothing runs; at exactly 30 s the retry does.
  w.t += 29s;
  EXPECT_FALSE(w.worker->tick());
  w.t += 1s;
  // An element that is too large would fail the same way again, so this failure is counted, giving
  // 2, but gets no retry time.
  w.sync_results.push_back(qv::fail(qv::ErrorKind::TooLarge, "chunk 1 rejected: one element is too large"));
  ASSERT_TRUE(w.worker->tick());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("quorvane-sync: " + a + " auto-retry #1 scheduled in 30s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("quorvane-sync: " + a + " error needs manual action — not auto-retrying\n"), std::string::npos);
  s = w.record(a);
  EXPECT_EQ(s.retry_count, 2u);
  EXPECT_FALSE(s.not_before.has_value()) << "nothing is scheduled";
  EXPECT_TRUE(s.full) << "the failed pass's changes are kept for the next run";

  // A success resets the count and clears the error.
  sd::enqueue_full(*w.state, a, true);
  ASSERT_TRUE(w.worker->tick());
  s = w.record(a);
  EXPECT_EQ(s.retry_count, 0u);
  EXPECT_FALSE(s.last_error.has_value());
}

TEST(Worker, ServiceWaitPostponesWithoutCountingAsRetry) {
  WorkerWorld w;
  const auto a = w.add_repo("a");
  // The service asks for 2 s, but the log and not_before show 5 s: short waits are raised to 5 s.
  // The added "upload" context does not appear in the reason shown to the user.
  w.sync_results.push_back(qv::Error::service_wait(2s, "Moving house.").context("upload"));
  sd::enqueue_full(*w.state, a, true);
  const std::string log = w.ticks(1);
  EXPECT_NE(log.find("quorvane-sync: " + a + " waiting 5s: Moving house.\n"), std::string::npos) << log;
  auto s = w.record(a);
  EXPECT_EQ(s.waiting_reason, std::optional<std::string>("Moving house."));
  EXPECT_EQ(s.retry_count, 0u);
  EXPECT_EQ(s.not_before, w.t + 5s);
  EXPECT_FALSE(s.last_error.has_value());
}

TEST(Worker, SignInHoldCoversTheServerAndLiftsWhenCredentialsChange) {
  WorkerWorld w;
  const auto a = w.add_repo("a");
  const auto b = w.add_repo("b");
  const auto creds = w.home.path() / ".quorvane" / "credentials.json";
  // The file has to exist before the refusal, so that the later rewrite is a change from what the
  // hold saw.
  qvtest::write_file(creds, "{}");
  w.sync_results.push_back(qv::fail(qv::ErrorKind::SignedOut, "not signed in").context("upload"));
  sd::enqueue_full(*w.state, a, true);
  std::string log = w.ticks(1);
  EXPECT_NE(log.find("quorvane-sync: holding srv:http://127.0.0.1:9 until the credentials change: Sign in again"),
            std::string::npos)
      << log;
  // The next tick applies the hold to both repositories of the server; their work waits.
  sd::enqueue_paths(*w.state, b, {"z.py"}, true);
  w.ticks(3);
  EXPECT_EQ(w.runs.size(), 1u);
  for (const auto& r : {a, b}) {
    auto s = w.record(r);
    EXPECT_TRUE(s.held) << r;
    EXPECT_EQ(s.action, std::optional<std::string>("sign_in"));
    EXPECT_EQ(s.waiting_reason, std::optional<std::string>(sd::SIGN_IN_HOLD_TEXT));
  }
  EXPECT_EQ(w.record(b).pending.size(), 1u) << "changes keep accumulating";

  // Rewriting the credentials lifts it: both resume with a full pass.
  qvtest::write_file(creds, "{\"changed\":true}");
  log = w.ticks(1);
  EXPECT_NE(log.find("quorvane-sync: " + a + " hold lifted; resuming\n"), std::string::npos) << log;
  // After this one tick at least one of the two must be free; the two ticks that follow give both
  // time to run.
  EXPECT_FALSE(w.record(a).held && w.record(b).held);
  w.ticks(2);
  // One refused pass, then one resumed pass for each repository.
  EXPECT_EQ(w.runs.size(), 3u);
  EXPECT_FALSE(w.runs[1].second.has_value());
  EXPECT_FALSE(w.record(b).waiting_reason.has_value());
}

TEST(Worker, BreakerHoldsAfterFiveLikeRefusals) {
  WorkerWorld w;
  const auto a = w.add_repo("a");
  // The failure class is made of the status and the code. The part from "| body:" on is left out
  // of the hold text checked below.
  const qv::Error refusal = qv::Error::http(401, "invalid_token", "(401) invalid_token | body: {\"x\":1}")
                                .context("POST /api/v1/ingest");
  // The urgent request runs at the next tick although the clock stands still, so failures can be
  // stacked up without waiting for retry times.
  auto fail_once = [&](const qv::Error& failure) {
    w.sync_results.push_back(failure);
    sd::enqueue_full(*w.state, a, true);
    w.ticks(1);
  };
  fail_once(refusal);
  fail_once(refusal);
  EXPECT_EQ(w.record(a).failures_in_a_row, 2u);
  // Another class in between starts the count again, at 1 for that class.
  fail_once(qv::Error::http(403, "forbidden_org", "(403) forbidden_org"));
  EXPECT_EQ(w.record(a).failures_in_a_row, 1u);
  EXPECT_EQ(w.record(a).last_failure_class, std::optional<std::string>("http 403 forbidden_org"));
  // The two earlier 401 refusals no longer count after the 403. These four make six in total but
  // only four in a row, so there is still no hold; the next one is the fifth.
  for (uint32_t i = 1; i <= 4; ++i) {
    fail_once(refusal);
    EXPECT_EQ(w.record(a).failures_in_a_row, i);
  }
  EXPECT_TRUE(sd::hold_table::ACCOUNT_HOLDS().lock()->empty());
  fail_once(refusal);
  // Copies the table and drops its lock at the end of the statement, so the tick below can take
  // that lock itself.
  const sd::HoldMap holds = *sd::hold_table::ACCOUNT_HOLDS().lock();
  ASSERT_EQ(holds.count("repo:" + a), 1u);
  EXPECT_EQ(holds.at("repo:" + a).text,
            "Quorvane refused this machine's credentials 5 times in a row (POST /api/v1/ingest: (401) invalid_token). "
            "Sign in again to resume syncing. Changes made meanwhile are kept.");
  EXPECT_EQ(holds.at("repo:" + a).action, "sign_in");
  // The failing tick only fills the hold table; the next tick carries the hold over into the
  // record.
  w.ticks(1);
  EXPECT_TRUE(w.record(a).held);
}

TEST(Worker, UnknownRepositoryIsRegisteredAgainOncePerAccount) {
  WorkerWorld w;
  const auto a = w.add_repo("a");
  {
    // Members of the entry that the worker does not change survive the rewrite.
    auto edited = config::edit_repo_entry(a, [](qv::Json& e) -> qv::Result<void> {
      e["connector_id"] = "c-1";
      e["extra"] = 7;
      return {};
    });
    ASSERT_TRUE(edited.ok());
  }
  w.sync_results.push_back(qv::Error::http(404, "unknown_repo", "(404) unknown_repo").context("POST /api/v1/ingest"));
  sd::enqueue_full(*w.state, a, true);
  std::string log = w.ticks(1);
  EXPECT_NE(log.find("quorvane-sync: " + a + " was not registered to the signed-in account; registered it again as r-new"),
            std::string::npos)
      << log;
  auto entry = config::registry_entry(a);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["repo_id"], "r-new");
  EXPECT_EQ((*entry)["org_id"], "org-2");
  // The entry's connector_id is removed by the new registration, while the unrelated "extra"
  // member keeps its value.
  EXPECT_FALSE(entry->contains("connector_id"));
  EXPECT_EQ((*entry)["extra"], 7);
  auto s = w.record(a);
  // Both a full pass and a git history sync are queued, due at the current instant. That is why
  // the next refusal needs no new request and no step of the clock.
  EXPECT_TRUE(s.full && s.git);
  EXPECT_EQ(s.not_before, w.t);
  EXPECT_TRUE(sd::hold_table::ACCOUNT_HOLDS().lock()->empty()) << "no hold after a successful re-registration";

  // Refused again: the registration changed the fingerprint, so one attempt more, which gets the
  // id the entry already has; then the hold instead, and no third attempt under this account.
  w.sync_results.push_back(qv::Error::http(404, "unknown_repo", "(404) unknown_repo").context("POST /api/v1/ingest"));
  log = w.ticks(1);
  EXPECT_EQ(w.registrations.size(), 2u);
  ASSERT_EQ(sd::hold_table::ACCOUNT_HOLDS().lock()->count("repo:" + a), 1u);
  const sd::AccountHold hold = sd::hold_table::ACCOUNT_HOLDS().lock()->at("repo:" + a);
  EXPECT_EQ(hold.text, sd::UNKNOWN_REPO_HOLD_TEXT);
  // 21600 s is six hours from the injected now.
  EXPECT_EQ(hold.until, w.t + 21600s);
  // Removes the hold by hand but leaves the table of tried registrations alone, so the third
  // refusal meets the remembered attempt and the count stays at 2.
  sd::hold_table::ACCOUNT_HOLDS().lock()->clear();
  // Lets the worker notice that the hold is gone. No outcome is scripted yet, so a pass that
  // resumes here succeeds; the next refusal is queued only afterwards.
  w.ticks(1);
  w.sync_results.push_back(qv::Error::http(404, "unknown_repo", "(404) unknown_repo").context("POST /api/v1/ingest"));
  sd::enqueue_full(*w.state, a, true);
  w.ticks(1);
  EXPECT_EQ(w.registrations.size(), 2u);
}

TEST(Worker, SafetyRecheckEveryHalfHour) {
  WorkerWorld w;
  const auto a = w.add_repo("a");
  { w.state->lock().at(a); }
  // The half hour counts from the worker's creation: 1799 s is one second short and logs nothing,
  // 1800 s queues the recheck.
  w.t += 1799s;
  EXPECT_EQ(w.ticks(1), "");
  w.t += 1s;
  EXPECT_EQ(w.ticks(1), "quorvane-sync: safety recheck queued for 1 repo(s)\n");
  EXPECT_TRUE(w.record(a).full);
}

TEST(Worker, GivesFreedMemoryBackOnlyOnceIdleAfterJobs) {
  WorkerWorld w;
  const auto a = w.add_repo("a");
  const auto b = w.add_repo("b");
  int released = 0;
  // Replaces the real release with a counter. step() adds this release around the scheduling that
  // the other tests drive through tick().
  w.worker->release_memory = [&] { ++released; };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(w.worker->step());
  EXPECT_EQ(released, 0) << "nothing ran yet";

  // Two due repositories: the burst runs through without a release between its jobs.
  sd::enqueue_full(*w.state, a, true);
  sd::enqueue_full(*w.state, b, true);
  EXPECT_TRUE(w.worker->step());
  EXPECT_TRUE(w.worker->step());
  EXPECT_EQ(released, 0);
  // Nothing is left to run, so this is the first idle step after a job and the one that releases.
  EXPECT_FALSE(w.worker->step());
  EXPECT_EQ(released, 1) << "the first idle tick after the burst";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(w.worker->step());
  EXPECT_EQ(released, 1) << "once per idle spell, not every tick";

  // A debounced change: the ticks that wait for its quiet period come after a release already.
  sd::enqueue_paths(*w.state, a, {"x.py"}, false);
  // The change is waiting for its quiet time, so this step is idle as well, but no job has run
  // since the last release and the count stays at 1.
  EXPECT_FALSE(w.worker->step());
  w.t += sd::QUIET;
  EXPECT_TRUE(w.worker->step());
  EXPECT_FALSE(w.worker->step());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(released, 2);
  EXPECT_EQ(w.runs.size(), 3u);
}

TEST(Worker, SyncWorkRunsNicerThanTheRestOfTheDaemon) {
  // On Linux the nice value belongs to a thread, and getpriority accepts a thread id here, so each
  // thread can read its own.
  auto nice_of_this_thread = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  const int mine = nice_of_this_thread();
  bool lowered = false;
  int in_worker = 0, in_started = 0;
  // The lowering happens in a thread that ends right away, because an ordinary process may not be
  // allowed to raise its priority again and the remaining tests would stay slowed. The results are
  // read only after join(), so they need no lock.
  std::thread([&] {
    lowered = sd::lower_thread_priority();
    in_worker = nice_of_this_thread();
    std::thread([&] { in_started = nice_of_this_thread(); }).join();
  }).join();
  ASSERT_TRUE(lowered);
  // Linux stops at nice 19, so a test run already started at 19 stays there instead of going
  // further.
  EXPECT_EQ(in_worker, std::min(19, mine + sd::NICE_STEP));
  EXPECT_EQ(in_started, in_worker) << "the extraction threads a pass starts inherit it";
  EXPECT_EQ(nice_of_this_thread(), mine) << "the other threads keep theirs";
}

TEST(Worker, LargeBlocksStayMappedOnTheirOwnAfterALargerOneIsFreed) {
#if defined(__GLIBC__)
  // Has to come before the first large free: by default glibc raises its mapping limit when a
  // mapped block is freed.
  heap::keep_limits();
  // The volatile write keeps the compiler from dropping a malloc and free pair whose memory is
  // otherwise unused.
  auto touch = [](void* p) { static_cast<volatile char*>(p)[0] = 1; };
  // Freeing a mapped 8 MiB block would raise the limit for mapping past 1 MiB.
  void* big = std::malloc(size_t{8} << 20);
  touch(big);
  std::free(big);
  // hblks counts the blocks mapped on their own. It is read after the 8 MiB block is gone, so the
  // next block must raise it by exactly one.
  const size_t mapped = mallinfo2().hblks;
  // Had the limit followed the freed 8 MiB block, this smaller one would come from the heap and
  // the count would not move.
  void* block = std::malloc(size_t{1} << 20);
  touch(block);
  EXPECT_EQ(mallinfo2().hblks, mapped + 1) << "a 1 MiB block is mapped on its own, so freeing it gives it back";
  std::free(block);
  // Freeing unmaps the block at once, which brings the count back to where it was.
  EXPECT_EQ(mallinfo2().hblks, mapped);
#else
  GTEST_SKIP() << "the allocator's limits are set on glibc only";
#endif
}

}  // namespace
