/*
 * Runs the sync work of the registered repositories on one low-priority thread, one job at a time.
 * The loop waits, then a tick reads the settings files without a lock, applies the account holds
 * and takes one due job under the state lock, and runs that job after releasing it. The same
 * instant serves the file reading, the hold pass and the choice of the job, so the three agree on
 * what is due. The due rules and the computed next due instant decide how long the loop sleeps,
 * and heap memory goes back to the system when a burst of jobs has ended.
 */
#include "bin/quorvane-sync/daemon/worker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/config/repo_lock.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "bin/quorvane-sync/upload/history.hpp"
#include "extract/pool.hpp"
#include "extract/repo.hpp"
#include "extract/tooling.hpp"
#include "util/heap.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"

namespace sync_daemon {

namespace fs = std::filesystem;

namespace {

// The newline is joined to the text first, so that a single write call carries the whole line.
void log(const std::string& line) {
  std::string out = line + "\n";
  std::fputs(out.c_str(), stderr);
}

// Process-wide and apart from the loop's stop token: once it is set, a tick returns without work,
// but the loop goes on waiting and stepping until its own token asks it to end.
std::atomic<bool> STOPPED{false};

// Elapsed time, where a clock reading that went backwards counts as not yet passed.
bool passed(Instant from, Instant at, std::chrono::milliseconds d) { return at >= from && at - from >= d; }

// Runs one git part of a job and turns its result into an outcome. `kind` is compared with
// "git-sync" to choose the wording and the history record's kind ("git" or "git-state"); `what`
// serves only the message for a job that is not set.
GitOutcome run_git_job(const std::string& repo, const GitJob& job, const char* kind, const char* what) {
  GitOutcome out;
  if (!job) {
    // Not a failure of the repository and not a success either: nothing is recorded.
    log("quorvane-sync: " + repo + " " + kind + " skipped: " + what + " is not built into this program");
    return out;
  }
  // A folder without git history has nothing to send, which counts as success with no elements.
  if (extract::is_plain_folder(repo)) {
    out.kind = GitOutcome::Succeeded;
    return out;
  }
  const config::RepoIdentity identity = config::RepoIdentity::resolve(repo);
  const auto& cfg = identity.config;
  if (!cfg.ok()) {
    out.kind = GitOutcome::Failed;
    out.error = cfg.error();
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string started_at = text::now_rfc3339();
  auto r = job(repo, *cfg);
  const bool history_kind = std::string_view(kind) == "git-sync";
  const char* record_kind = history_kind ? "git" : "git-state";
  // Tested before the failure branch: a busy repository lock only postpones the work, so it leaves
  // neither a log line nor a history record. It also has to come before the error is moved out of
  // `r`.
  if (!r.ok() && config::RepoLock::is_busy(r.error())) {
    out.kind = GitOutcome::Deferred;
    return out;
  }
  if (!r.ok()) {
    out.kind = GitOutcome::Failed;
    out.error = std::move(r).error();
    const std::string& message = out.error->message();
    log("quorvane-sync: " + repo + " " + (history_kind ? "git-sync" : "git-state") + " failed: " + message);
    history::append(identity, history::HistoryRecord::push_err(record_kind, started_at, start, message));
    return out;
  }
  const auto& t = r->totals;
  out.kind = GitOutcome::Succeeded;
  if (history_kind) {
    log("quorvane-sync: " + repo + " git-sync elements=" + std::to_string(t.elements) +
        " batches=" + std::to_string(t.chunks) + " ");
  }
  // A run that changed nothing succeeds without a history record. Deletes count as a change too: 0
  // elements and 3 deletes are still recorded.
  if (t.elements == 0 && t.deletes == 0) return out;
  if (!history_kind) {
    log("quorvane-sync: " + repo + " git-state elements=" + std::to_string(t.elements) +
        " deletes=" + std::to_string(t.deletes));
  }
  auto rec = history::HistoryRecord::push_ok(record_kind, started_at, start, t);
  if (history_kind) rec = history::HistoryRecord::with_files(std::move(rec), r->files);
  history::append(identity, std::move(rec));
  out.elements = t.elements;
  return out;
}

}  // namespace

bool lower_thread_priority() {
  // The nice value belongs to each thread on Linux.
  const pid_t self = ::gettid();
  // -1 is also a valid nice value, so only errno tells a failure from a result, and it must be
  // cleared before the call.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  if (errno != 0) return false;
  // From nice 0 the thread goes to 10; from 12 it stops at 19 instead of reaching 22.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), std::min(19, now + NICE_STEP)) == 0;
}

// Urgency and the two time limits count only while an event is stamped; a retry time works without
// one. The burst limit keeps steady edits from postponing a sync for ever: with an event every 200
// ms the quiet time never passes, yet the work is due 2000 ms after the first.
bool is_due(const RepoState& s, Instant at) {
  if (s.last_event) {
    if (s.urgent || passed(*s.last_event, at, QUIET)) return true;
    if (s.first_event && passed(*s.first_event, at, BURST_LIMIT)) return true;
  }
  return s.not_before && at >= *s.not_before;
}

std::optional<Instant> next_due(const StateMap::Records& records, Instant at) {
  std::optional<Instant> best;
  auto consider = [&](Instant t) {
    // Instants already reached are dropped, otherwise the loop would be told to wake for a moment
    // in the past.
    if (t > at && (!best || t < *best)) best = t;
  };
  for (const auto& [key, entry] : records) {
    const RepoState& s = entry.state;
    if (s.running || s.held || is_due(s, at)) continue;
    if (s.last_event) {
      // Both limits are offered and the earlier wins: with a first event at 0 ms and the last at
      // 1900 ms, quiet ends at 2200 ms but the burst limit is reached at 2000 ms.
      consider(*s.last_event + QUIET);
      if (s.first_event) consider(*s.first_event + BURST_LIMIT);
    }
    if (s.not_before) consider(*s.not_before);
  }
  return best;
}

TickFiles read_tick_files(StateMap& map, Instant at) {
  TickFiles files;
  std::vector<std::string> stamped;
  bool any_holds = false;
  {
    // The hold table's lock is released before the state lock is taken. The hold pass nests them
    // the other way round, state first, so holding both here could deadlock.
    auto holds = hold_table::ACCOUNT_HOLDS().lock();
    any_holds = !holds->empty();
    stamped = stamped_repos(*holds);
  }
  std::vector<std::pair<std::string, std::string>> wanted;  // record key, path
  {
    auto locked = map.lock();
    for (const auto& [key, entry] : locked.records()) {
      const RepoState& s = entry.state;
      // An existing hold may concern any record through its server address, so then even running
      // records and those not due need their settings. A record still marked held needs them as
      // well, or its hold could not be lifted.
      if (any_holds || s.held || (!s.running && is_due(s, at))) wanted.emplace_back(key, entry.path);
    }
  }
  files.account = read_account_now(stamped);
  for (const auto& [key, path] : wanted) {
    auto cfg = config::SyncConfig::load(path);
    // A failed load is stored as an empty entry, which differs from no entry: the record is still
    // handled this tick, only without a server address or a sync switch to look at.
    files.settings.emplace(key, cfg.ok() ? std::optional<config::SyncConfig>(std::move(cfg).value()) : std::nullopt);
  }
  return files;
}

void hold_pass(StateMap::Records& records, Instant at, const TickFiles& files, LogLines& log) {
  auto holds = hold_table::ACCOUNT_HOLDS().lock();
  // Lifted holds leave the table before the records are matched, so that a record can resume in
  // this same pass.
  std::erase_if(*holds, [&](const auto& kv) { return hold_lifted(kv.second, files.account, at); });
  const bool any_held = std::any_of(records.begin(), records.end(), [](const auto& kv) { return kv.second.state.held; });
  if (holds->empty() && !any_held) return;
  for (auto& [key, entry] : records) {
    RepoState& s = entry.state;
    auto settings = files.settings.find(key);
    // Read after the files were: left as it is until the next tick.
    if (settings == files.settings.end()) continue;
    const AccountHold* hold = nullptr;
    // A hold on the repository itself takes precedence over one on its server.
    if (auto it = holds->find("repo:" + entry.path); it != holds->end()) {
      hold = &it->second;
    } else if (!holds->empty() && settings->second) {
      if (auto srv = holds->find("srv:" + settings->second->api_url); srv != holds->end()) hold = &srv->second;
    }
    if (hold) {
      // The reason is written only when the hold's text changes, so a waiting reason set by
      // something else meanwhile is not overwritten on each tick.
      if (s.hold_text != hold->text) {
        s.waiting_reason = hold->text;
        s.hold_text = hold->text;
      }
      s.action = hold->action;
      s.held = true;
    } else if (s.held) {
      // Resuming asks for a full pass with a retry time of `at`. Because the job is chosen
      // afterwards with the same instant, the repository can already be taken in this tick.
      s.held = false;
      s.full = true;
      s.not_before = at;
      // Only a reason that came from the hold is cleared; another one stays.
      if (s.waiting_reason == s.hold_text) s.waiting_reason.reset();
      s.hold_text.reset();
      s.action.reset();
      s.last_failure_class.reset();
      s.failures_in_a_row = 0;
      log.push_back("quorvane-sync: " + entry.path + " hold lifted; resuming");
    }
  }
}

std::optional<Job> take_due(StateMap::Records& records, Instant at, const TickFiles& files) {
  for (auto& [key, entry] : records) {
    RepoState& s = entry.state;
    if (s.running || s.held || !is_due(s, at)) continue;
    auto settings = files.settings.find(key);
    if (settings == files.settings.end()) continue;
    // Skipped before anything is changed, so the record keeps its pending work. Settings that
    // could not be loaded do not stop the job here.
    if (settings->second && settings->second->sync_disabled) continue;
    Job job;
    job.repo = entry.path;
    // Taking the work and marking the record as running happen under one lock, so no other holder
    // of the lock sees it half taken.
    s.last_event.reset();
    s.first_event.reset();
    s.not_before.reset();
    job.git = std::exchange(s.git, false);
    job.git_state = std::exchange(s.git_state, false);
    s.urgent = false;
    s.running = true;
    // A full pass leaves `job.paths` unset and drops the pending paths, which it covers. Without
    // it the set is present even when empty, so a job taken for git work alone does not turn into
    // a full pass.
    if (std::exchange(s.full, false)) {
      s.pending.clear();
    } else {
      job.paths.emplace(s.pending.begin(), s.pending.end());
      s.pending.clear();
    }
    return job;
  }
  return std::nullopt;
}

// The parts run in a fixed order, and a failed sync pass does not keep the git parts from running;
// each result is stored separately.
Outcome run_job(const SharedState& state, const Job& job) {
  Outcome out;
  std::optional<std::vector<fs::path>> paths;
  if (job.paths) paths.emplace(job.paths->begin(), job.paths->end());
  const std::string repo = job.repo;
  push_router::Progress progress = [state, repo](uint64_t queued, uint64_t nodes, uint64_t rels) {
    // The lock is held for one update at a time, and the record is looked up again on each call
    // because it may have been removed while the job ran.
    auto locked = state->lock();
    if (RepoState* s = locked.find(repo)) s->push_progress = std::make_tuple(queued, nodes, rels);
  };
  if (seams().sync_pass) out.sync = seams().sync_pass(repo, paths, progress);
  else out.sync = qv::fail("the sync pass is not built into this program");
  if (job.git) out.git = run_git_job(repo, seams().git_history, "git-sync", "git history sync");
  if (job.git_state) out.git_state = run_git_job(repo, seams().git_state, "git-state", "live git state sync");
  return out;
}

Worker::Worker(SharedState state)
    : refresh_sign_in(auth::refresh_machine_creds_if_near_expiry),
      release_memory([] {
        // The parsers and the extraction threads first: what they held, their allocator caches
        // included, is then free for the trim to give back.
        extract::release_tools();
        pool::end_threads();
        heap::release_free_memory();
        heap::release_program_pages();
      }),
      state_(std::move(state)) {
  // Both periods count from construction, so the first refresh comes after 60 s and the first
  // safety recheck after 1800 s, not at startup.
  last_refresh_ = last_recheck_ = now();
}

void stop_work() { STOPPED.store(true); }
bool work_stopped() { return STOPPED.load(); }

bool Worker::tick() {
  if (work_stopped()) return false;
  Instant at = now();
  if (passed(last_refresh_, at, REFRESH_EVERY)) {
    last_refresh_ = at;
    if (refresh_sign_in) refresh_sign_in();
    // The refresh may take a while, so the clock is read again before anything is judged due.
    at = now();
  }
  if (passed(last_recheck_, at, RECHECK_EVERY)) {
    last_recheck_ = at;
    size_t count = 0;
    {
      auto locked = state_->lock();
      for (auto& [key, entry] : locked.records()) {
        RepoState& s = entry.state;
        if (s.held || s.running) continue;
        s.full = true;
        stamp_event(s, at);
        ++count;
      }
    }
    if (count) log("quorvane-sync: safety recheck queued for " + std::to_string(count) + " repo(s)");
  }
  const TickFiles files = read_tick_files(*state_, at);
  std::optional<Job> job;
  LogLines lines;
  {
    auto locked = state_->lock();
    hold_pass(locked.records(), at, files, lines);
    job = take_due(locked.records(), at, files);
    // Kept for the wait that follows; after a job it is cleared and the loop waits a plain tick.
    next_due_ = job ? std::nullopt : next_due(locked.records(), at);
  }
  // Written only after the state lock is released, so that a slow stderr holds up no other thread.
  for (const auto& line : lines) log(line);
  if (!job) return false;
  Outcome outcome = run_job(state_, *job);
  record_outcome(*state_, *job, std::move(outcome));
  return true;
}

bool Worker::step() {
  if (tick()) {
    ran_since_release_ = true;
    return true;
  }
  // Not between the jobs of a burst, which would take the memory again at once, and never under
  // a lock: trimming walks every arena while other threads wait for the allocator.
  if (std::exchange(ran_since_release_, false) && release_memory) release_memory();
  return false;
}

std::chrono::nanoseconds Worker::wait_after(bool ran, Instant at) const {
  // An edit must not wait for the next tick once its quiet time is over.
  if (ran || !next_due_ || *next_due_ <= at) return TICK;
  return std::min<std::chrono::nanoseconds>(TICK, *next_due_ - at);
}

void Worker::run(std::stop_token stop) {
  std::chrono::nanoseconds wait = TICK;
  // The wait comes first, so a stop requested during it ends the loop without another step.
  while (!qv::stopped_within(stop, wait)) {
    bool ran = step();
    wait = wait_after(ran, now());
  }
}

void worker_loop(std::stop_token stop, SharedState state) {
  heap::keep_limits();
  // Before the first pass starts the extraction threads, so that they inherit it.
  if (!lower_thread_priority())
    log("quorvane-sync: could not lower the sync worker's priority: " + std::string(std::strerror(errno)));
  Worker w(std::move(state));
  w.run(std::move(stop));
}

}  // namespace sync_daemon
