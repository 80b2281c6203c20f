#pragma once
// What the worker records after a run, one decision at a time: the hold plans the failures ask
// for, the re-registration of a repository the service forgot, the breaker of like failures in a
// row, the holds placed from the plans, the git jobs' bookkeeping, and the sync pass's success,
// service wait, retry or manual-action failure. Every decision reads the failures' kinds, never
// their words. The ones that change a record are functions of that record and what was read
// before the lock; they return the lines to log, which `record_outcome` prints once the lock is
// released.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bin/quorvane-sync/daemon/holds.hpp"
#include "bin/quorvane-sync/daemon/repo_state.hpp"
#include "util/result.hpp"

namespace sync_daemon {

inline constexpr uint32_t BREAKER_LIMIT = 5;

// The work taken for one repository.
struct Job {
  std::string repo;
  std::optional<std::vector<std::string>> paths;  // none: a full pass
  bool git = false;
  bool git_state = false;
};

// One git job's outcome; `error` is present exactly when it failed. Deferred: another process
// held the repository's lock, so the job did not run and is queued again, neither a success nor
// a failure.
struct GitOutcome {
  enum Kind { NotQueued, Succeeded, Failed, Deferred } kind = NotQueued;
  uint64_t elements = 0;
  std::optional<qv::Error> error;
};

struct Outcome {
  qv::Result<syncjob::SyncSummary> sync = qv::fail("not run");
  GitOutcome git;
  GitOutcome git_state;
};

// Lines for standard error, printed in order once no lock is held.
using LogLines = std::vector<std::string>;

// The automatic retry delay after the n-th consecutive failure: 30 s doubling to 600 s.
std::chrono::seconds retry_delay(uint32_t n);

// The failures of a run in the order they are weighed: the sync pass, the git history sync, the
// live git state sync. The pointers refer into `outcome`.
std::vector<const qv::Error*> failures_of(const Outcome& outcome);

// The plans `hold_for` proposes for the failures, in their order.
std::vector<HoldPlan> plans_for(const std::vector<const qv::Error*>& failures);

// When a plan asks for re-registration (the first "register" plan): registers the repository
// again under the signed-in account, once per path and account, and rewrites its registry entry.
// On success the plan is removed and true returned; when the service or the rewrite fails the
// plan's text says why. Reads files and asks the service: call it without any lock.
bool try_rebind(const std::string& repo, std::vector<HoldPlan>& plans, LogLines& log);

// After a re-registration: a full pass, a git history sync and (`git_state`) a live git state
// sync at once, with the breaker reset.
void record_rebound(RepoState& s, bool git_state, Instant at);

// The breaker. No counted failure resets it; with plans it stays as it is; otherwise the first
// counted failure's class is counted (from 1 when the class changed). At BREAKER_LIMIT in a row
// it gives the per-repository hold to place.
std::optional<HoldPlan> breaker_step(RepoState& s, const std::vector<const qv::Error*>& failures, bool have_plans);

// The breaker's hold for a class, quoting the counted failure (cut to 240 characters).
HoldPlan breaker_plan(const std::string& cls, const qv::Error& failure);

// What a hold placed now is stamped and keyed with, read before the locks.
struct HoldContext {
  std::optional<std::string> server;  // the repository's `api_url`; none: no server hold
  std::optional<CredsStamp> creds;
  std::string fingerprint;  // the repository's account fingerprint
};
HoldContext read_hold_context(const std::string& repo);

// Places a hold for each plan under "repo:<path>" or "srv:<api_url>"; a key already held keeps
// its hold, and a server plan without a server is dropped.
void place_holds(HoldMap& holds, const std::string& repo, const std::vector<HoldPlan>& plans,
                 const HoldContext& ctx, Instant at, LogLines& log);

// A git job's bookkeeping: the element count of a success, the message of a failure, nothing
// for a job that did not run.
void record_git(const GitOutcome& g, std::optional<uint64_t>& elements, std::optional<std::string>& error);

// Git jobs that found another process on the repository's lock are queued again, due after the
// lock's wait (or earlier, when the repository is due earlier anyway). Failed ones are queued
// again too, so that the next pass of the repository runs them; unless the failure waits for
// the user, the repository is then due after the retry delay of the git failures in a row
// (counted in `git_retry_count`, cleared by a run with no git failure).
void requeue_git_jobs(RepoState& s, const Outcome& outcome, Instant at);

// The sync pass: a success clears the error and the retry count; a service wait postpones a full
// pass without counting; another failure counts a retry and schedules it, unless it needs the
// user, in which case the failed pass's paths are kept for the next run.
void record_sync(RepoState& s, const Job& job, const qv::Result<syncjob::SyncSummary>& sync, Instant at,
                 LogLines& log);

// Records a run's outcome with the decisions above: those that read files or ask the service
// first, then the record and the hold table under their locks, then the log.
void record_outcome(StateMap& map, const Job& job, Outcome outcome);

}  // namespace sync_daemon
