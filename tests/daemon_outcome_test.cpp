// The decisions the worker records after a run, each alone: the breaker, the holds placed from
// plans, the git jobs' bookkeeping and the sync pass's wait, retry or manual-action failure,
// all from typed errors.
#include <gtest/gtest.h>

#include "bin/quorvane-sync/daemon/outcome.hpp"

namespace {

namespace sd = sync_daemon;
using namespace std::chrono_literals;
using qv::ErrorKind;

// The context becomes the outer message, yet the class is still formed from the status and code
// beneath it, as "http 401 invalid_token".
const qv::Error REFUSED = qv::Error::http(401, "invalid_token", "(401) invalid_token").context("POST /api/v1/ingest");
const qv::Error FORBIDDEN = qv::Error::http(403, "forbidden", "(403) forbidden");
// Has an empty code and is not counted by the breaker; the sync pass below retries it.
const qv::Error BOOM = qv::Error::http(500, "", "(500) boom");
// Typed but without an HTTP status. The breaker does not count it, and the sync pass treats it as
// needing the user.
const qv::Error SIGNED_OUT = qv::fail(ErrorKind::SignedOut, "not signed in");

// The breaker keeps one class and one count per repository. The first failure of a kind it counts
// decides the class; the same class adds one, another class starts again at 1, and a run with no
// counted failure clears both. Coming from 4, one more failure of the same class makes 5 and
// yields a hold plan.
TEST(Breaker, CountsLikeFailuresAndHoldsAtTheLimit) {
  struct Case {
    const char* what;
    std::optional<std::string> cls_before;
    uint32_t in_a_row_before;
    // Pointers only; the errors are constants at namespace scope and outlive the table.
    std::vector<const qv::Error*> failures;
    // True when the run already brought plans of its own. The count then stays as it is: 4 remains
    // 4 and no plan is added by the breaker.
    bool have_plans;
    std::optional<std::string> cls_after;
    uint32_t in_a_row_after;
    const char* plan_action;  // nullptr: no plan
  };
  const Case cases[] = {
      {"a run without failures resets", "http 401 invalid_token", 3, {}, false, std::nullopt, 0, nullptr},
      {"only uncounted failures reset", "http 401 invalid_token", 3, {&BOOM, &SIGNED_OUT}, false, std::nullopt, 0,
       nullptr},
      {"a first counted failure", std::nullopt, 0, {&REFUSED}, false, "http 401 invalid_token", 1, nullptr},
      {"the same class again", "http 401 invalid_token", 2, {&REFUSED}, false, "http 401 invalid_token", 3, nullptr},
      {"another class starts at 1", "http 401 invalid_token", 4, {&FORBIDDEN}, false, "http 403 forbidden", 1,
       nullptr},
      {"the first counted failure decides", std::nullopt, 0, {&BOOM, &FORBIDDEN, &REFUSED}, false,
       "http 403 forbidden", 1, nullptr},
      {"plans leave the count", "http 401 invalid_token", 4, {&REFUSED}, true, "http 401 invalid_token", 4, nullptr},
      {"the fifth in a row holds", "http 401 invalid_token", 4, {&REFUSED}, false, "http 401 invalid_token", 5,
       "sign_in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sd::RepoState s;
    s.last_failure_class = c.cls_before;
    s.failures_in_a_row = c.in_a_row_before;
    // Changes the state in place and returns a plan only at the limit, so the state and the return
    // value are both checked.
    auto plan = sd::breaker_step(s, c.failures, c.have_plans);
    EXPECT_EQ(s.last_failure_class, c.cls_after);
    EXPECT_EQ(s.failures_in_a_row, c.in_a_row_after);
    ASSERT_EQ(plan.has_value(), c.plan_action != nullptr);
    if (plan) {
      EXPECT_EQ(plan->action, c.plan_action);
      // The breaker's hold covers this repository alone and has no time after which it ends.
      EXPECT_TRUE(plan->per_repo);
      EXPECT_FALSE(plan->retry_after.has_value());
    }
  }
}

// The quoted text joins the error with its context, as in "push: (403) forbidden", and stops
// before " | body:", so what the server sent back does not reach the user. Blanks around it are
// removed.
TEST(Breaker, PlanTextsQuoteTheFailureUpToItsBody) {
  struct Case {
    std::string cls;
    qv::Error failure;
    std::string text;
    const char* action;
  };
  // Longer than the 240 characters the quote may have: of the 300 the first 240 stay, and an
  // ellipsis marks the cut.
  const std::string long_words(300, 'w');
  const Case cases[] = {
      {"config", qv::fail(ErrorKind::Config, "invalid network configuration: HTTPS_PROXY has no host"),
       "Quorvane cannot connect because of this machine's certificate or proxy settings: invalid network "
       "configuration: HTTPS_PROXY has no host Fix the setting, then restart the editor.",
       "details"},
      {"http 403 forbidden", qv::Error::http(403, "forbidden", "(403) forbidden | body: {\"secret\":1}").context("push"),
       "Quorvane refused this machine's credentials 5 times in a row (push: (403) forbidden). Sign in again to resume "
       "syncing. Changes made meanwhile are kept.",
       "sign_in"},
      {"http 400 bad_chunk", qv::Error::http(400, "bad_chunk", "  " + long_words + "  "),
       "This version of Quorvane sends data the server no longer accepts (" + std::string(240, 'w') +
           "…). Update the Quorvane extension or CLI to resume syncing.",
       "update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    // Class and failure are separate arguments: the class chooses the sentence and the action, the
    // failure only supplies the quoted words.
    auto plan = sd::breaker_plan(c.cls, c.failure);
    EXPECT_EQ(plan.text, c.text);
    EXPECT_EQ(plan.action, c.action);
  }
}

TEST(PlaceHolds, KeysStampsAndTheFirstHoldWins) {
  // Passed into the call, so the end of a hold can be compared exactly as this instant plus its
  // delay.
  const sd::Instant at = sd::Clock::now();
  const sd::HoldPlan per_repo{"mine", std::nullopt, "sign_in", true, false};
  const sd::HoldPlan per_server{"server", std::nullopt, "sign_in", false, false};
  // The last flag makes the hold wait for the registration: its stamp is built from the folder and
  // the fingerprint, where the plan for the server is stamped with the credentials.
  const sd::HoldPlan registration{"unknown", 60s, "register", true, true};
  sd::HoldContext ctx{std::string("https://api"), sd::CredsStamp{1, 2, 3}, "fp"};

  sd::HoldMap holds;
  sd::LogLines log;
  // Three plans but two keys: the registration plan and the last one both map to repo:/r. The
  // order in the list matters, because the earlier plan keeps the key.
  sd::place_holds(holds, "/r", {per_server, registration, per_repo}, ctx, at, log);
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_EQ(holds.at("srv:https://api").text, "server");
  EXPECT_EQ(holds.at("srv:https://api").stamp, sd::HoldStamp(std::optional<sd::CredsStamp>(sd::CredsStamp{1, 2, 3})));
  const auto& reg = holds.at("repo:/r");
  EXPECT_EQ(reg.text, "unknown") << "the first plan for a key wins";
  EXPECT_EQ(reg.stamp, sd::HoldStamp(sd::RegistrationStamp{"/r", "fp"}));
  // The plan's delay becomes a point in time counted from the instant given.
  EXPECT_EQ(reg.until, at + 60s);
  // One line for each hold placed, in plan order, and none for the plan that lost its key. What
  // the line says the hold waits for matches the kind of stamp.
  EXPECT_EQ(log, (sd::LogLines{"quorvane-sync: holding srv:https://api until the credentials change: server",
                               "quorvane-sync: holding repo:/r until the signed-in account or this repo's registration "
                               "changes: unknown"}));

  // Held already: nothing replaced, nothing logged; no server: no server hold.
  log.clear();
  sd::place_holds(holds, "/r", {per_repo}, ctx, at, log);
  EXPECT_EQ(holds.at("repo:/r").text, "unknown");
  // The key of a server hold is built from the server, so without one the plan for the server is
  // dropped.
  ctx.server.reset();
  sd::place_holds(holds, "/other", {per_server}, ctx, at, log);
  // Covers both calls above: neither the repeated key nor the plan without a server added an
  // entry.
  EXPECT_EQ(holds.size(), 2u);
  EXPECT_TRUE(log.empty());
}

// Success stores the new count and clears the error; a failure stores its error but keeps the last
// known count; a job that was not queued touches neither.
TEST(GitBookkeeping, SuccessFailureAndNotQueued) {
  struct Case {
    const char* what;
    sd::GitOutcome outcome;
    std::optional<uint64_t> elements;
    std::optional<std::string> error;
  };
  sd::GitOutcome ok{sd::GitOutcome::Succeeded, 7, std::nullopt};
  // The recorded error is the outer message alone, "git-sync", not the 403 beneath it.
  sd::GitOutcome failed{sd::GitOutcome::Failed, 0, qv::Error::http(403, "x", "(403) x").context("git-sync")};
  const Case cases[] = {
      {"success", ok, 7, std::nullopt},
      {"failure keeps the last count", failed, 2, std::string("git-sync")},
      {"not queued changes nothing", sd::GitOutcome{}, 2, std::string("before")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both start out filled, so a value that was cleared can be told from one that was left alone.
    std::optional<uint64_t> elements = 2;
    std::optional<std::string> error = "before";
    sd::record_git(c.outcome, elements, error);
    EXPECT_EQ(elements, c.elements);
    EXPECT_EQ(error, c.error);
  }
  sd::Outcome outcome;
  outcome.sync = syncjob::SyncSummary{};
  outcome.git = failed;
  outcome.git_state = ok;
  // Only the failed git job is listed; the successful sync and the successful live state add
  // nothing.
  auto failures = sd::failures_of(outcome);
  ASSERT_EQ(failures.size(), 1u);
  // The status is still found under the context added above it.
  EXPECT_EQ(failures[0]->status(), 403);
}

// A run whose files' pass succeeded, with these git jobs.
sd::Outcome git_outcome(const sd::GitOutcome& git, const sd::GitOutcome& git_state) {
  // The sync must hold a success here, or its own failure would appear in failures_of next to
  // those of the git jobs.
  sd::Outcome outcome;
  outcome.sync = syncjob::SyncSummary{};
  outcome.git = git;
  outcome.git_state = git_state;
  return outcome;
}

// A git job that found another process on the repository's lock is no failure and is not lost:
// it is queued again, due after the lock's wait unless the repository is due earlier anyway.
TEST(GitBookkeeping, DeferredJobsAreQueuedAgain) {
  const sd::Instant at = sd::Clock::now();
  const sd::GitOutcome deferred{sd::GitOutcome::Deferred, 0, std::nullopt};
  const sd::GitOutcome ok{sd::GitOutcome::Succeeded, 3, std::nullopt};
  struct Case {
    const char* what;
    sd::GitOutcome git, git_state;
    std::optional<sd::Instant> due_before, due_after;
    bool git_queued, state_queued;
  };
  // The due time is the earlier of the one already set and the end of the 5 s wait: 1 s stays 1 s,
  // while 60 s is brought forward to 5 s. Only the job that was deferred gets its flag.
  const Case cases[] = {
      {"history deferred", deferred, ok, std::nullopt, at + 5s, true, false},
      {"live state deferred", sd::GitOutcome{}, deferred, std::nullopt, at + 5s, false, true},
      {"both, due earlier anyway", deferred, deferred, at + 1s, at + 1s, true, true},
      {"both, due later", deferred, deferred, at + 60s, at + 5s, true, true},
      {"nothing deferred", ok, sd::GitOutcome{}, std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sd::Outcome outcome = git_outcome(c.git, c.git_state);
    // An empty list means that a busy lock cannot count towards the breaker's limit.
    EXPECT_TRUE(sd::failures_of(outcome).empty());
    sd::RepoState s;
    s.not_before = c.due_before;
    // Acts on a new state whose flags are unset, so each flag seen below was set by this call.
    sd::requeue_git_jobs(s, outcome, at);
    EXPECT_EQ(s.git, c.git_queued);
    EXPECT_EQ(s.git_state, c.state_queued);
    EXPECT_EQ(s.not_before, c.due_after);
    std::optional<uint64_t> elements = 2;
    std::optional<std::string> error = "before";
    // A deferred job leaves count and error as they were, just like one that was not queued.
    sd::record_git(deferred, elements, error);
    EXPECT_EQ(elements, 2u);
    EXPECT_EQ(error, "before");
  }
}

// A failed git job is queued again, so that what it did not send goes with the next pass of the
// repository; unless the failure waits for the user, the repository is due after the retry delay
// of the git failures in a row, which a run without a git failure clears.
TEST(GitBookkeeping, FailedJobsAreQueuedAgainAndRetried) {
  const sd::Instant at = sd::Clock::now();
  // An error without a kind, which is retried after a delay.
  const sd::GitOutcome failed{sd::GitOutcome::Failed, 0, qv::Error("ingest failed (500) internal")};
  // The Config kind marks a failure that waits for the user: the job is queued and counted, but no
  // due time is set.
  const sd::GitOutcome manual{sd::GitOutcome::Failed, 0, qv::Error(qv::ErrorKind::Config, "bad proxy settings")};
  const sd::GitOutcome ok{sd::GitOutcome::Succeeded, 3, std::nullopt};
  struct Case {
    const char* what;
    sd::GitOutcome git, git_state;
    uint32_t retries_before, retries_after;
    std::optional<sd::Instant> due_after;
    bool git_queued, state_queued;
  };
  // Two jobs failing in one run raise the count by one, not two: from 2 it goes to 3, with a delay
  // of 120 s, where a first failure waits 30 s. The count is cleared only when git jobs ran
  // without failing; with neither job run, 4 stays 4.
  const Case cases[] = {
      {"history failed", failed, ok, 0, 1, at + 30s, true, false},
      {"both failed, third time in a row", failed, failed, 2, 3, at + 120s, true, true},
      {"live state failed, waiting for the user", sd::GitOutcome{}, manual, 0, 1, std::nullopt, false, true},
      {"both ran", ok, ok, 4, 0, std::nullopt, false, false},
      {"neither ran", sd::GitOutcome{}, sd::GitOutcome{}, 4, 4, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sd::Outcome outcome = git_outcome(c.git, c.git_state);
    sd::RepoState s;
    s.git_retry_count = c.retries_before;
    sd::requeue_git_jobs(s, outcome, at);
    EXPECT_EQ(s.git, c.git_queued);
    EXPECT_EQ(s.git_state, c.state_queued);
    EXPECT_EQ(s.git_retry_count, c.retries_after);
    EXPECT_EQ(s.not_before, c.due_after);
  }
}

TEST(SyncOutcome, WaitsRetriesAndManualAction) {
  const sd::Instant at = sd::Clock::now();
  struct Case {
    const char* what;
    // Holds the summary of a successful pass or its error, the same value the worker hands to
    // record_sync.
    qv::Result<syncjob::SyncSummary> sync;
    bool with_paths;
    uint32_t retries_before;
    uint32_t retries_after;
    std::optional<std::chrono::seconds> not_before;  // after `at`
    std::optional<std::string> last_error;
    std::optional<std::string> waiting;
    // Whether the next pass must cover the whole repository; the paths of the job are then not
    // kept in pending, as the full pass includes them.
    bool full;
    size_t pending;
    std::string log;
  };
  // A wait asked for by the service is held between 5 s and 600 s, so 2 s becomes 5 s and 900 s
  // becomes 600 s. It is not a failure: the retry count stays and no error is recorded. For real
  // failures the kind decides, not the words, so an untyped "not signed in" is retried.
  const Case cases[] = {
      {"success", syncjob::SyncSummary{std::string("main"), "c", "t", 3, 1, 2, false}, true, 4, 0, std::nullopt,
       std::nullopt, std::nullopt, false, 0, "quorvane-sync: /r synced elements=3 deletes=1 batches=2 branch=main\n"},
      {"unchanged success says nothing", syncjob::SyncSummary{std::nullopt, "c", "t", 0, 0, 0, true}, false, 1, 0,
       std::nullopt, std::nullopt, std::nullopt, false, 0, ""},
      {"service wait below the floor", qv::Error::service_wait(2s, " Moving. ").context("upload"), true, 2, 2, 5s,
       std::nullopt, "Moving.", true, 0, "quorvane-sync: /r waiting 5s: Moving.\n"},
      {"service wait above the ceiling", qv::Error::service_wait(900s, "Moving."), false, 0, 0, 600s, std::nullopt,
       "Moving.", true, 0, "quorvane-sync: /r waiting 600s: Moving.\n"},
      {"a sixth failure retries after 600 s", BOOM, true, 5, 6, 600s, "(500) boom", std::nullopt, true, 0,
       "quorvane-sync: /r sync failed: (500) boom\nquorvane-sync: /r auto-retry #6 scheduled in 600s\n"},
      {"signed out keeps the paths", qv::Error(SIGNED_OUT).context("upload"), true, 0, 1, std::nullopt,
       "upload", std::nullopt, false, 2,
       "quorvane-sync: /r sync failed: upload\nquorvane-sync: /r error needs manual action — not auto-retrying\n"},
      {"a full pass that needs the user stays full", qv::fail(ErrorKind::TooLarge, "too large"), false, 0, 1,
       std::nullopt, "too large", std::nullopt, true, 0,
       "quorvane-sync: /r sync failed: too large\nquorvane-sync: /r error needs manual action — not auto-retrying\n"},
      {"words of a manual failure in an untyped one are retried", qv::fail("not signed in"), false, 0, 1, 30s,
       "not signed in", std::nullopt, true, 0,
       "quorvane-sync: /r sync failed: not signed in\nquorvane-sync: /r auto-retry #1 scheduled in 30s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sd::Job job;
    job.repo = "/r";
    // Without paths the job stands for a full pass. That is why a manual failure leaves two
    // pending paths in one row and the full flag in another.
    if (c.with_paths) job.paths = std::vector<std::string>{"a.py", "b.py"};
    sd::RepoState s;
    s.retry_count = c.retries_before;
    // An old error is present at the start, so the rows that expect none show that a success or a
    // wait clears it.
    s.last_error = "earlier";
    sd::LogLines log;
    sd::record_sync(s, job, c.sync, at, log);
    std::string joined;
    // Joined into one text, so the number of lines and their order are compared together with the
    // wording.
    for (const auto& line : log) joined += line + "\n";
    EXPECT_EQ(joined, c.log);
    EXPECT_EQ(s.retry_count, c.retries_after);
    // The table holds delays; they are added to the instant given to the call, and a row without
    // one expects no due time at all.
    EXPECT_EQ(s.not_before, c.not_before ? std::optional<sd::Instant>(at + *c.not_before) : std::nullopt);
    EXPECT_EQ(s.last_error, c.last_error);
    EXPECT_EQ(s.waiting_reason, c.waiting);
    EXPECT_EQ(s.full, c.full);
    EXPECT_EQ(s.pending.size(), c.pending);
  }
}

// A rebound drops the failures counted so far, so those from before it do not bring the repository
// closer to a hold.
TEST(Rebound, RunsEverythingAgainAtOnce) {
  const sd::Instant at = sd::Clock::now();
  sd::RepoState s;
  s.last_failure_class = "http 404 unknown_repo";
  s.failures_in_a_row = 2;
  sd::record_rebound(s, true, at);
  // All three were unset in the new state: the full sync and both git jobs are queued together.
  EXPECT_TRUE(s.full && s.git && s.git_state);
  // Due at the given instant itself, with no delay added.
  EXPECT_EQ(s.not_before, at);
  EXPECT_FALSE(s.last_failure_class.has_value());
  EXPECT_EQ(s.failures_in_a_row, 0u);
}

}  // namespace
