#include "bin/quorvane-sync/daemon/worker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "bin/quorvane-sync/upload/breaker.hpp"
#include "bin/quorvane-sync/upload/history.hpp"
#include "config/config.hpp"
#include "config/repo_identity.hpp"
#include "extract/manifest.hpp"
#include "extract/repo.hpp"
#include "identity/repo_key.hpp"
#include "util/chars.hpp"
#include "util/files.hpp"
#include "util/heap.hpp"
#include "util/text.hpp"

namespace sync_daemon {

namespace fs = std::filesystem;

namespace {

void log(const std::string& line) {
  std::string out = line + "\n";
  std::fputs(out.c_str(), stderr);
}

std::atomic<bool> STOPPED{false};

// Elapsed time, where a clock reading that went backwards counts as not yet passed.
bool passed(Instant from, Instant at, std::chrono::milliseconds d) { return at >= from && at - from >= d; }

GitOutcome run_git_job(const std::string& repo, const GitJob& job, const char* kind, const char* what) {
  GitOutcome out;
  if (!job) {
    // Not a failure of the repository and not a success either: nothing is recorded.
    log("quorvane-sync: " + repo + " " + kind + " skipped: " + what + " is not built into this program");
    return out;
  }
  if (extract::is_plain_folder(repo)) {
    out.kind = GitOutcome::Succeeded;
    return out;
  }
  auto cfg = config::SyncConfig::load(repo);
  if (!cfg.ok()) {
    out.kind = GitOutcome::Failed;
    out.error = cfg.error().message();
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string started_at = text::now_rfc3339();
  auto r = job(repo, *cfg);
  const bool history_kind = std::string_view(kind) == "git-sync";
  const char* record_kind = history_kind ? "git" : "git-state";
  if (!r.ok()) {
    out.kind = GitOutcome::Failed;
    out.error = r.error().message();
    log("quorvane-sync: " + repo + " " + (history_kind ? "git-sync" : "git-state") + " failed: " + out.error);
    history::append(config::RepoIdentity::resolve(repo), history::HistoryRecord::push_err(record_kind, started_at, start, out.error));
    return out;
  }
  const auto& t = r->totals;
  out.kind = GitOutcome::Succeeded;
  if (history_kind) {
    log("quorvane-sync: " + repo + " git-sync elements=" + std::to_string(t.elements) +
        " batches=" + std::to_string(t.chunks) + " ");
  }
  if (t.elements == 0 && t.deletes == 0) return out;
  if (!history_kind) {
    log("quorvane-sync: " + repo + " git-state elements=" + std::to_string(t.elements) +
        " deletes=" + std::to_string(t.deletes));
  }
  auto rec = history::HistoryRecord::push_ok(record_kind, started_at, start, t);
  if (history_kind) rec = history::HistoryRecord::with_files(std::move(rec), r->files);
  history::append(config::RepoIdentity::resolve(repo), std::move(rec));
  out.elements = t.elements;
  return out;
}

// The registry's reason not to register a repository again, if any.
std::optional<std::string> rebind_refusal(const std::string& canonical) {
  auto text = files::read_file(repo_key::repos_registry_path());
  if (!text.ok()) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto it = doc->find(repo_key::canonical_key(canonical));
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  if (json::get_bool(*it, "sync_disabled") == true) return "sync is turned off for this repository";
  if (auto p = it->find("pending_deletion_at"); p != it->end() && !p->is_null())
    return "this repository is scheduled for deletion";
  return std::nullopt;
}

std::string canonical_or_same(const std::string& repo) {
  std::error_code ec;
  auto c = fs::canonical(repo, ec);
  return ec ? repo : c.string();
}

// Registers the repository again under the signed-in account and rewrites its registry entry.
// The plan of the "register" hold is removed on success and re-worded on failure.
bool try_rebind(const std::string& repo, std::vector<HoldPlan>& plans) {
  auto plan = std::find_if(plans.begin(), plans.end(), [](const HoldPlan& p) { return p.action == "register"; });
  if (plan == plans.end()) return false;
  const std::string canonical = canonical_or_same(repo);
  if (auto reason = rebind_refusal(canonical)) {
    log("quorvane-sync: " + repo + " refused as unknown, not registering it again: " + *reason);
    return false;
  }
  {
    auto& tried = rebind_tried::TRIED();
    std::lock_guard lock(tried.mu);
    if (!tried.tried.emplace(repo, account_fingerprint(repo)).second) return false;
  }
  auto cfg = config::SyncConfig::load(repo);
  if (!cfg.ok()) return false;
  if (!seams().register_repo) {
    log("quorvane-sync: " + repo + " cannot be registered again: registration is not built into this program");
    return false;
  }
  auto attempt = [&]() -> qv::Result<std::optional<std::string>> {
    Registration reg = QV_TRY(seams().register_repo(cfg->api_url, repo));
    if (reg.repo_id == cfg->repo_id) return std::optional<std::string>();
    const std::string again = canonical_or_same(repo);
    QV_TRY(config::edit_repo_entry(repo_key::canonical_key(again), [&](qv::Json& entry) -> qv::Result<void> {
      if (auto old = json::get_string(entry, "repo_id"); old && *old != reg.repo_id)
        manifest::adopt_legacy_state(again, *old);
      entry["repo_id"] = reg.repo_id;
      if (reg.org_id && !reg.org_id->empty()) entry["org_id"] = *reg.org_id;
      else entry.erase("org_id");
      entry.erase("connector_id");
      return {};
    }));
    return std::optional<std::string>(reg.repo_id);
  };
  auto r = attempt();
  if (!r.ok()) {
    plan->text = "This repository is registered to another Quorvane account, and registering it under this one did "
                 "not work: " +
                 r.error().to_string();
    return false;
  }
  if (!*r) return false;
  log("quorvane-sync: " + repo + " was not registered to the signed-in account; registered it again as " + **r +
      ", syncing it from scratch");
  plans.erase(plan);
  return true;
}

// The breaker's hold after five like failures in a row.
HoldPlan breaker_plan(const std::string& cls, std::string_view failure) {
  std::string_view reason = failure;
  if (auto bar = reason.find(" | body:"); bar != std::string_view::npos) reason = reason.substr(0, bar);
  reason = text::trim(reason);
  std::string cut(chars::take(reason, 240));
  if (cut.size() < reason.size()) cut += "…";
  HoldPlan p;
  p.per_repo = true;
  if (cls == "config") {
    p.text = "Quorvane cannot connect because of this machine's certificate or proxy settings: " + cut +
             " Fix the setting, then restart the editor.";
    p.action = "details";
  } else if (cls.starts_with("http 401") || cls.starts_with("http 403")) {
    p.text = "Quorvane refused this machine's credentials " + std::to_string(BREAKER_LIMIT) + " times in a row (" + cut +
             "). Sign in again to resume syncing. Changes made meanwhile are kept.";
    p.action = "sign_in";
  } else {
    p.text = "This version of Quorvane sends data the server no longer accepts (" + cut +
             "). Update the Quorvane extension or CLI to resume syncing.";
    p.action = "update";
  }
  return p;
}

}  // namespace

bool lower_thread_priority() {
  // The nice value belongs to each thread on Linux.
  const pid_t self = ::gettid();
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  if (errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), std::min(19, now + NICE_STEP)) == 0;
}

bool is_due(const RepoState& s, Instant at) {
  if (s.last_event) {
    if (s.urgent || passed(*s.last_event, at, QUIET)) return true;
    if (s.first_event && passed(*s.first_event, at, BURST_LIMIT)) return true;
  }
  return s.not_before && at >= *s.not_before;
}

void hold_pass(StateMap::Records& records, Instant at, const std::optional<CredsStamp>& creds) {
  auto& table = hold_table::ACCOUNT_HOLDS();
  std::lock_guard lock(table.mu);
  std::erase_if(table.holds, [&](const auto& kv) { return hold_lifted(kv.second, creds, at); });
  const bool any_held = std::any_of(records.begin(), records.end(), [](const auto& kv) { return kv.second.state.held; });
  if (table.holds.empty() && !any_held) return;
  for (auto& [key, entry] : records) {
    RepoState& s = entry.state;
    const AccountHold* hold = nullptr;
    if (auto it = table.holds.find("repo:" + entry.path); it != table.holds.end()) {
      hold = &it->second;
    } else if (!table.holds.empty()) {
      if (auto server = server_of(entry.path)) {
        if (auto srv = table.holds.find("srv:" + *server); srv != table.holds.end()) hold = &srv->second;
      }
    }
    if (hold) {
      if (s.hold_text != hold->text) {
        s.waiting_reason = hold->text;
        s.hold_text = hold->text;
      }
      s.action = hold->action;
      s.held = true;
    } else if (s.held) {
      s.held = false;
      s.full = true;
      s.not_before = at;
      if (s.waiting_reason == s.hold_text) s.waiting_reason.reset();
      s.hold_text.reset();
      s.action.reset();
      s.last_failure_class.reset();
      s.failures_in_a_row = 0;
      log("quorvane-sync: " + entry.path + " hold lifted; resuming");
    }
  }
}

std::optional<Job> take_due(StateMap::Records& records, Instant at) {
  for (auto& [key, entry] : records) {
    RepoState& s = entry.state;
    if (s.running || s.held || !is_due(s, at)) continue;
    if (auto cfg = config::SyncConfig::load(entry.path); cfg.ok() && cfg->sync_disabled) continue;
    Job job;
    job.repo = entry.path;
    s.last_event.reset();
    s.first_event.reset();
    s.not_before.reset();
    job.git = std::exchange(s.git, false);
    job.git_state = std::exchange(s.git_state, false);
    s.urgent = false;
    s.running = true;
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

Outcome run_job(const SharedState& state, const Job& job) {
  Outcome out;
  std::optional<std::vector<fs::path>> paths;
  if (job.paths) paths.emplace(job.paths->begin(), job.paths->end());
  const std::string repo = job.repo;
  push_router::Progress progress = [state, repo](uint64_t queued, uint64_t nodes, uint64_t rels) {
    auto locked = state->lock();
    if (RepoState* s = locked.find(repo)) s->push_progress = std::make_tuple(queued, nodes, rels);
  };
  if (seams().sync_pass) out.sync = seams().sync_pass(repo, paths, progress);
  else out.sync = qv::fail("the sync pass is not built into this program");
  if (job.git) out.git = run_git_job(repo, seams().git_history, "git-sync", "git history sync");
  if (job.git_state) out.git_state = run_git_job(repo, seams().git_state, "git-state", "live git state sync");
  return out;
}

std::chrono::seconds retry_delay(uint32_t n) {
  const uint32_t k = std::min<uint32_t>(n > 0 ? n - 1 : 0, 6);
  return std::chrono::seconds(std::min<uint64_t>(30ull << k, 600));
}

void record_outcome(StateMap& map, const Job& job, Outcome outcome) {
  const std::string& repo = job.repo;
  std::vector<std::string> failures;
  if (!outcome.sync.ok()) failures.push_back(outcome.sync.error().to_string());
  if (outcome.git.kind == GitOutcome::Failed) failures.push_back(outcome.git.error);
  if (outcome.git_state.kind == GitOutcome::Failed) failures.push_back(outcome.git_state.error);

  std::vector<HoldPlan> plans;
  for (const auto& f : failures) {
    if (auto p = hold_for(f)) plans.push_back(std::move(*p));
  }
  const bool rebound = try_rebind(repo, plans);
  // Read before the state lock: the registry is a file.
  const auto cfg = config::SyncConfig::load(repo);

  auto locked = map.lock();
  RepoState& s = locked.at(repo);
  const Instant at = now();

  if (rebound) {
    s.full = true;
    s.git = true;
    s.git_state = cfg.ok() && cfg->sync_git_state;
    s.not_before = at;
    s.last_failure_class.reset();
    s.failures_in_a_row = 0;
  } else {
    auto counted = std::find_if(failures.begin(), failures.end(), [](const std::string& f) { return counts_towards_breaker(f); });
    if (counted == failures.end()) {
      s.last_failure_class.reset();
      s.failures_in_a_row = 0;
    } else if (plans.empty()) {
      const std::string cls = breaker::failure_class(*counted);
      if (s.last_failure_class == cls) {
        ++s.failures_in_a_row;
      } else {
        s.last_failure_class = cls;
        s.failures_in_a_row = 1;
      }
      if (s.failures_in_a_row >= BREAKER_LIMIT) plans.push_back(breaker_plan(cls, *counted));
    }
  }

  if (!plans.empty()) {
    auto& table = hold_table::ACCOUNT_HOLDS();
    std::lock_guard hold_lock(table.mu);
    for (const auto& plan : plans) {
      std::string key;
      if (plan.per_repo) {
        key = "repo:" + repo;
      } else if (cfg.ok()) {
        key = "srv:" + cfg->api_url;
      } else {
        continue;
      }
      if (table.holds.count(key)) continue;
      log("quorvane-sync: holding " + key + " until " +
          (plan.until_registration ? "the signed-in account or this repo's registration changes" : "the credentials change") +
          ": " + plan.text);
      AccountHold hold;
      hold.text = plan.text;
      hold.action = plan.action;
      hold.stamp = plan.until_registration ? HoldStamp(RegistrationStamp{repo, account_fingerprint(repo)})
                                           : HoldStamp(creds_stamp());
      if (plan.retry_after) hold.until = at + *plan.retry_after;
      table.holds.emplace(std::move(key), std::move(hold));
    }
  }

  auto record_git = [](const GitOutcome& g, std::optional<uint64_t>& elements, std::optional<std::string>& error) {
    if (g.kind == GitOutcome::Succeeded) {
      elements = g.elements;
      error.reset();
    } else if (g.kind == GitOutcome::Failed) {
      error = g.error;
    }
  };
  record_git(outcome.git, s.last_git_elements, s.last_git_error);
  record_git(outcome.git_state, s.last_state_elements, s.last_state_error);

  s.running = false;
  s.push_progress.reset();
  if (outcome.sync.ok()) {
    const auto& sum = *outcome.sync;
    if (!sum.unchanged) {
      log("quorvane-sync: " + repo + " synced elements=" + std::to_string(sum.elements) +
          " deletes=" + std::to_string(sum.deletes) + " batches=" + std::to_string(sum.batches) +
          " branch=" + sum.branch.value_or("-"));
    }
    s.last_error.reset();
    s.waiting_reason.reset();
    s.last_summary = sum;
    s.retry_count = 0;
    return;
  }
  const std::string t = outcome.sync.error().message();
  if (auto wait = waiting_from(t)) {
    log("quorvane-sync: " + repo + " waiting " + std::to_string(wait->first) + "s: " + wait->second);
    s.full = true;
    s.not_before = at + std::chrono::seconds(wait->first);
    s.waiting_reason = wait->second;
    s.last_error.reset();
    return;
  }
  log("quorvane-sync: " + repo + " sync failed: " + t);
  const uint32_t n = ++s.retry_count;
  const std::string lower = text::ascii_lower(t);
  bool manual = false;
  for (std::string_view phrase : {"sign in again", "not signed in", "rejected as too large even after chunking",
                                  "unknown_repo", "invalid network configuration"}) {
    manual = manual || text::contains(lower, phrase);
  }
  if (!manual) {
    const auto delay = retry_delay(n);
    s.full = true;
    s.not_before = at + delay;
    log("quorvane-sync: " + repo + " auto-retry #" + std::to_string(n) + " scheduled in " +
        std::to_string(delay.count()) + "s");
  } else {
    log("quorvane-sync: " + repo + " error needs manual action — not auto-retrying");
    // The changes of the failed pass are kept, so they are sent once the user acts (a hold
    // lift, a retry request or the next change), not only at the next safety recheck.
    if (job.paths) s.pending.insert(job.paths->begin(), job.paths->end());
    else s.full = true;
  }
  s.last_error = t;
}

Worker::Worker(SharedState state)
    : refresh_sign_in(auth::refresh_machine_creds_if_near_expiry),
      release_memory(heap::release_free_memory),
      state_(std::move(state)) {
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
  std::optional<Job> job;
  {
    auto locked = state_->lock();
    hold_pass(locked.records(), at, creds_stamp());
    job = take_due(locked.records(), at);
  }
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

void Worker::run() {
  for (;;) {
    std::this_thread::sleep_for(TICK);
    step();
  }
}

void worker_loop(SharedState state) {
  heap::keep_limits();
  // Before the first pass starts the extraction threads, so that they inherit it.
  if (!lower_thread_priority())
    log("quorvane-sync: could not lower the sync worker's priority: " + std::string(std::strerror(errno)));
  Worker w(std::move(state));
  w.run();
}

}  // namespace sync_daemon
