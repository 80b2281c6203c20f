#pragma once
// The worker: the one thread that runs sync work. Every 100 ms it refreshes a sign-in near its
// expiry (every 60 s), queues a safety recheck of every repository (every 1800 s), applies and
// lifts account holds, takes at most one due repository and runs its sync pass, git history sync
// and live git state sync without the state lock, then records the outcome: holds, service
// waits, automatic retries, the breaker and re-registration of a repository the service forgot.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bin/quorvane-sync/daemon/holds.hpp"
#include "bin/quorvane-sync/daemon/repo_state.hpp"
#include "util/result.hpp"

namespace sync_daemon {

inline constexpr std::chrono::milliseconds TICK{100};
inline constexpr std::chrono::milliseconds QUIET{300};
inline constexpr std::chrono::milliseconds BURST_LIMIT{2000};
inline constexpr std::chrono::seconds REFRESH_EVERY{60};
inline constexpr std::chrono::seconds RECHECK_EVERY{1800};
inline constexpr uint32_t BREAKER_LIMIT = 5;

// How much nicer than the rest of the daemon sync work runs: a pass over a large tree keeps every
// core busy, and the local interface (health probes, hooks) must still answer at once.
inline constexpr int NICE_STEP = 10;

// Makes the calling thread NICE_STEP nicer (at most 19); threads it starts later inherit that,
// the process's other threads keep their priority. False when the system refused.
bool lower_thread_priority();

// The work taken for one repository.
struct Job {
  std::string repo;
  std::optional<std::vector<std::string>> paths;  // none: a full pass
  bool git = false;
  bool git_state = false;
};

// One git job's outcome.
struct GitOutcome {
  enum Kind { NotQueued, Succeeded, Failed } kind = NotQueued;
  uint64_t elements = 0;
  std::string error;
};

struct Outcome {
  qv::Result<syncjob::SyncSummary> sync = qv::fail("not run");
  GitOutcome git;
  GitOutcome git_state;
};

// Whether pending work is due at `at`: urgent, 300 ms quiet, 2 s past its first event, or its
// retry time reached.
bool is_due(const RepoState& s, Instant at);

// Applies the account-hold table to every record and lifts what has lifted. Called with the
// state lock held; takes the hold table's lock inside.
void hold_pass(StateMap::Records& records, Instant at, const std::optional<CredsStamp>& creds);

// Takes the first due repository's work (in the map's order), marking it running.
std::optional<Job> take_due(StateMap::Records& records, Instant at);

// Runs the job's three parts without any lock; `progress_state` receives upload progress.
Outcome run_job(const SharedState& state, const Job& job);

// Records a run's outcome: plans, re-registration, breaker, holds, git results, and the sync
// pass's success, service wait, retry or manual-action failure.
void record_outcome(StateMap& map, const Job& job, Outcome outcome);

// The automatic retry delay after the n-th consecutive failure: 30 s doubling to 600 s.
std::chrono::seconds retry_delay(uint32_t n);

class Worker {
 public:
  explicit Worker(SharedState state);
  // One pass at the daemon clock's present; true when it ran a job.
  bool tick();
  // A tick; the first tick that runs no job after some did gives the heap memory those jobs
  // freed back to the system. True when it ran a job.
  bool step();
  [[noreturn]] void run();

  // The sign-in refresh of the periodic duty (replaced by tests).
  std::function<void()> refresh_sign_in;
  // Gives freed heap memory back to the system (replaced by tests).
  std::function<void()> release_memory;

 private:
  SharedState state_;
  Instant last_refresh_;
  Instant last_recheck_;
  bool ran_since_release_ = false;
};

// Stops the worker for good: no job is taken from the next tick on (a job running now goes on to
// its end). For a process about to end or to remove its own state.
void stop_work();
bool work_stopped();

// The worker thread's body. Never returns.
[[noreturn]] void worker_loop(SharedState state);

}  // namespace sync_daemon
