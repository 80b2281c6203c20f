#pragma once
// The worker: the one thread that runs sync work. Every 100 ms it refreshes a sign-in near its
// expiry (every 60 s), queues a safety recheck of every repository (every 1800 s), applies and
// lifts account holds, takes at most one due repository and runs its sync pass, git history sync
// and live git state sync without the state lock, then records the outcome: holds, service
// waits, automatic retries, the breaker and re-registration of a repository the service forgot
// (the decisions of outcome.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/daemon/holds.hpp"
#include "bin/quorvane-sync/daemon/outcome.hpp"
#include "bin/quorvane-sync/daemon/repo_state.hpp"
#include "util/result.hpp"

namespace sync_daemon {

inline constexpr std::chrono::milliseconds TICK{100};
inline constexpr std::chrono::milliseconds QUIET{300};
inline constexpr std::chrono::milliseconds BURST_LIMIT{2000};
inline constexpr std::chrono::seconds REFRESH_EVERY{60};
inline constexpr std::chrono::seconds RECHECK_EVERY{1800};

// How much nicer than the rest of the daemon sync work runs: a pass over a large tree keeps every
// core busy, and the local interface (health probes, hooks) must still answer at once.
inline constexpr int NICE_STEP = 10;

// Makes the calling thread NICE_STEP nicer (at most 19); threads it starts later inherit that,
// the process's other threads keep their priority. False when the system refused.
bool lower_thread_priority();

// Whether pending work is due at `at`: urgent, 300 ms quiet, 2 s past its first event, or its
// retry time reached.
bool is_due(const RepoState& s, Instant at);
// The earliest instant after `at` at which a repository that is neither running nor held becomes
// due; none when none will by itself. Repositories already due do not count: they wait for the
// next tick like before (one whose settings turn sync off stays due for ever).
std::optional<Instant> next_due(const StateMap::Records& records, Instant at);

// What a tick reads from files before it takes the state lock, so that nothing waits on a disk
// (or a slow home folder) while holding it.
struct TickFiles {
  AccountNow account;
  // The settings of every record the tick may cover with a hold or take, by record key; none
  // when they cannot be loaded. A record missing here arrived after the reading and waits for
  // the next tick.
  std::map<std::string, std::optional<config::SyncConfig>> settings;
};
// Reads them for the records of `map` at `at`: every record while holds exist or apply,
// otherwise only the due ones. Takes the state lock and the hold table's lock briefly, one at a
// time, and reads the files without either.
TickFiles read_tick_files(StateMap& map, Instant at);

// Applies the account-hold table to every record and lifts what has lifted; `log` receives a
// line per resumed repository. Called with the state lock held; takes the hold table's lock
// inside.
void hold_pass(StateMap::Records& records, Instant at, const TickFiles& files, LogLines& log);

// Takes the first due repository's work (in the map's order), marking it running; a repository
// whose settings turn sync off keeps its work.
std::optional<Job> take_due(StateMap::Records& records, Instant at, const TickFiles& files);

// Runs the job's three parts without any lock; `progress_state` receives upload progress.
Outcome run_job(const SharedState& state, const Job& job);

class Worker {
 public:
  explicit Worker(SharedState state);
  // One pass at the daemon clock's present; true when it ran a job.
  bool tick();
  // A tick; the first tick that runs no job after some did gives the heap memory those jobs
  // freed back to the system. True when it ran a job.
  bool step();
  // Ticks every TICK, or sooner when a repository becomes due before the next tick, until a stop
  // is requested; a job under way runs to its end first.
  void run(std::stop_token stop);
  // How long the loop waits after a step: TICK, or the time until the next due instant when
  // that comes sooner and the step ran no job.
  std::chrono::nanoseconds wait_after(bool ran, Instant at) const;

  // The sign-in refresh of the periodic duty (replaced by tests).
  std::function<void()> refresh_sign_in;
  // Drops the extraction threads' parsers, gives freed heap memory back to the system and lets
  // the grammars' pages go from the resident set, once a burst of jobs is over (replaced by tests).
  std::function<void()> release_memory;

 private:
  SharedState state_;
  Instant last_refresh_;
  Instant last_recheck_;
  bool ran_since_release_ = false;
  std::optional<Instant> next_due_;
};

// Stops the worker for good: no job is taken from the next tick on (a job running now goes on to
// its end). For a process about to end or to remove its own state.
void stop_work();
bool work_stopped();

// The worker thread's body, until a stop is requested.
void worker_loop(std::stop_token stop, SharedState state);

}  // namespace sync_daemon
