/*
 * Turns the outcome of one finished sync job into the repository's next state: what is queued,
 * when it may run again, which errors are shown and which holds block further work. record_outcome
 * drives it all. It first gathers failures, hold plans and a possible new registration, using
 * files and the registration call without the state lock. It then takes that lock and applies the
 * breaker, the holds, the sync result and the git results in turn. The helpers share one
 * RepoState, whose not_before is a single earliest start time for full and git work alike.
 */
#include "bin/quorvane-sync/daemon/outcome.hpp"

#include <algorithm>
#include <cstdio>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/repo_lock.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "bin/quorvane-sync/upload/breaker.hpp"
#include "extract/manifest.hpp"
#include "identity/repo_key.hpp"
#include "util/chars.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace sync_daemon {

namespace fs = std::filesystem;

namespace {

// The registry's reason not to register a repository again, if any.
std::optional<std::string> rebind_refusal(const std::string& canonical) {
  // A repository without a registry entry has nothing to refuse, so registration may go ahead.
  auto entry = config::registry_entry(canonical);
  if (!entry) return std::nullopt;
  if (json::get_bool(*entry, "sync_disabled") == true) return "sync is turned off for this repository";
  if (auto p = entry->find("pending_deletion_at"); p != entry->end() && !p->is_null())
    return "this repository is scheduled for deletion";
  return std::nullopt;
}

std::string canonical_or_same(const std::string& repo) {
  // The error-code overload does not throw when the path cannot be resolved, for instance a
  // deleted folder; the path is then used as given.
  std::error_code ec;
  auto c = fs::canonical(repo, ec);
  return ec ? repo : c.string();
}

}  // namespace

// Doubles from 30 s and stops at 600 s: n = 1 gives 30, 2 gives 60, 5 gives 480, and 6 would give
// 960, so 600. n = 0 counts as 1, and capping the shift at 6 keeps a large n from overflowing.
std::chrono::seconds retry_delay(uint32_t n) {
  const uint32_t k = std::min<uint32_t>(n > 0 ? n - 1 : 0, 6);
  return std::chrono::seconds(std::min<uint64_t>(30ull << k, 600));
}

// The pointers point into `outcome`, which must stay alive and unmoved while they are used. The
// sync error comes first, and a failed git pass without an error object adds nothing.
std::vector<const qv::Error*> failures_of(const Outcome& outcome) {
  std::vector<const qv::Error*> out;
  if (!outcome.sync.ok()) out.push_back(&outcome.sync.error());
  for (const GitOutcome* g : {&outcome.git, &outcome.git_state}) {
    if (g->kind == GitOutcome::Failed && g->error) out.push_back(&*g->error);
  }
  return out;
}

std::vector<HoldPlan> plans_for(const std::vector<const qv::Error*>& failures) {
  std::vector<HoldPlan> plans;
  for (const qv::Error* f : failures) {
    if (auto p = hold_for(*f)) plans.push_back(std::move(*p));
  }
  return plans;
}

// Returns true only when the repository got a new id and its registry entry was rewritten; the
// "register" plan is then dropped so that it places no hold. On every false return the plan stays
// in `plans`, so the hold still follows.
bool try_rebind(const std::string& repo, std::vector<HoldPlan>& plans, LogLines& log) {
  auto plan = std::find_if(plans.begin(), plans.end(), [](const HoldPlan& p) { return p.action == "register"; });
  if (plan == plans.end()) return false;
  const std::string canonical = canonical_or_same(repo);
  if (auto reason = rebind_refusal(canonical)) {
    log.push_back("quorvane-sync: " + repo + " refused as unknown, not registering it again: " + *reason);
    return false;
  }
  // The insert fails when this repository and account fingerprint were tried before, which stops a
  // loop of registrations. The mark is set before the attempt, so a failed one uses it up too;
  // another fingerprint allows a new try.
  if (!rebind_tried::TRIED().lock()->emplace(repo, account_fingerprint(repo)).second) return false;
  auto cfg = config::SyncConfig::load(repo);
  if (!cfg.ok()) return false;
  if (!seams().register_repo) {
    log.push_back("quorvane-sync: " + repo + " cannot be registered again: registration is not built into this program");
    return false;
  }
  auto attempt = [&]() -> qv::Result<std::optional<std::string>> {
    Registration reg = QV_TRY(seams().register_repo(cfg->api_url, repo));
    // Getting the same id back means registering changed nothing, so the empty result leaves the
    // hold in place.
    if (reg.repo_id == cfg->repo_id) return std::optional<std::string>();
    const std::string again = canonical_or_same(repo);
    QV_TRY(config::edit_repo_entry(repo_key::canonical_key(again), [&](qv::Json& entry) -> qv::Result<void> {
      // The old id must be read here, before the next assignment overwrites it.
      if (auto old = json::get_string(entry, "repo_id"); old && *old != reg.repo_id)
        manifest::adopt_legacy_state(again, *old);
      entry["repo_id"] = reg.repo_id;
      if (reg.org_id && !reg.org_id->empty()) entry["org_id"] = *reg.org_id;
      else entry.erase("org_id");
      // Values of the earlier registration must not stay beside the new id, which is also why
      // org_id is erased when the reply has none.
      entry.erase("connector_id");
      return {};
    }));
    return std::optional<std::string>(reg.repo_id);
  };
  auto r = attempt();
  if (!r.ok()) {
    // The plan is kept but its text replaced, so the hold tells the user why registering failed.
    plan->text = "This repository is registered to another Quorvane account, and registering it under this one did "
                 "not work: " +
                 r.error().to_string();
    return false;
  }
  if (!*r) return false;
  log.push_back("quorvane-sync: " + repo + " was not registered to the signed-in account; registered it again as " +
                **r + ", syncing it from scratch");
  plans.erase(plan);
  return true;
}

// Queues a full pass, since the new registration starts from scratch, and ends the breaker's
// streak, which belonged to the old one.
void record_rebound(RepoState& s, bool git_state, Instant at) {
  s.full = true;
  s.git = true;
  s.git_state = git_state;
  s.not_before = at;
  s.last_failure_class.reset();
  s.failures_in_a_row = 0;
}

HoldPlan breaker_plan(const std::string& cls, const qv::Error& failure) {
  const std::string whole = failure.to_string();
  std::string_view reason = whole;
  // `reason` is a view into `whole`, so `whole` has to outlive it. The response body is cut off to
  // keep it out of the text shown to the user.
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

// Counts runs in a row that fail with the same class and gives a plan once the count reaches
// BREAKER_LIMIT. Another class restarts at 1: failures A, A, B leave the count at 1. Only the
// first counted failure of a run matters.
std::optional<HoldPlan> breaker_step(RepoState& s, const std::vector<const qv::Error*>& failures, bool have_plans) {
  auto counted = std::find_if(failures.begin(), failures.end(), [](const qv::Error* f) { return counts_towards_breaker(*f); });
  // A run without a counted failure ends the streak, even if it has plans; a run with both leaves
  // the streak as it was.
  if (counted == failures.end()) {
    s.last_failure_class.reset();
    s.failures_in_a_row = 0;
    return std::nullopt;
  }
  // A run that makes a hold anyway is not counted: the hold says more than the breaker would.
  if (have_plans) return std::nullopt;
  const std::string cls = breaker::failure_class(**counted);
  if (s.last_failure_class == cls) {
    ++s.failures_in_a_row;
  } else {
    s.last_failure_class = cls;
    s.failures_in_a_row = 1;
  }
  if (s.failures_in_a_row < BREAKER_LIMIT) return std::nullopt;
  return breaker_plan(cls, **counted);
}

HoldContext read_hold_context(const std::string& repo) {
  HoldContext ctx;
  ctx.server = server_of(repo);
  ctx.creds = creds_stamp();
  ctx.fingerprint = account_fingerprint(repo);
  return ctx;
}

void place_holds(HoldMap& holds, const std::string& repo, const std::vector<HoldPlan>& plans,
                 const HoldContext& ctx, Instant at, LogLines& log) {
  for (const auto& plan : plans) {
    // A plan that is not per repository is keyed by server, so one hold covers all repositories on
    // it. With no known server there is no key and the plan is skipped.
    std::string key;
    if (plan.per_repo) key = "repo:" + repo;
    else if (ctx.server) key = "srv:" + *ctx.server;
    else continue;
    // The first hold under a key wins; a later plan changes neither its text nor its end time.
    if (holds.count(key)) continue;
    log.push_back("quorvane-sync: holding " + key + " until " +
                  (plan.until_registration ? "the signed-in account or this repo's registration changes"
                                           : "the credentials change") +
                  ": " + plan.text);
    AccountHold hold;
    hold.text = plan.text;
    hold.action = plan.action;
    // The stamp records the state the hold was made under: the registration with its account
    // fingerprint, or the credentials.
    hold.stamp = plan.until_registration ? HoldStamp(RegistrationStamp{repo, ctx.fingerprint}) : HoldStamp(ctx.creds);
    if (plan.retry_after) hold.until = at + *plan.retry_after;
    holds.emplace(std::move(key), std::move(hold));
  }
}

void record_git(const GitOutcome& g, std::optional<uint64_t>& elements, std::optional<std::string>& error) {
  if (g.kind == GitOutcome::Succeeded) {
    elements = g.elements;
    error.reset();
  } else if (g.kind == GitOutcome::Failed) {
    // A failure without an error object still stores an empty string, so the field is set. The
    // element count of the last success is kept.
    error = g.error ? g.error->message() : std::string();
  }
}

// Must run after record_sync, which assigns not_before outright, while this function only fills it
// in or moves it earlier.
void requeue_git_jobs(RepoState& s, const Outcome& outcome, Instant at) {
  std::optional<Instant> again;
  auto sooner = [&](Instant t) {
    if (!again || t < *again) again = t;
  };
  bool failed = false, ran = false;
  for (auto [g, queued] : {std::pair{&outcome.git, &s.git}, std::pair{&outcome.git_state, &s.git_state}}) {
    if (g->kind == GitOutcome::Deferred) {
      *queued = true;
      sooner(at + config::RepoLock::BUSY_WAIT);
    } else if (g->kind == GitOutcome::Failed) {
      // What the failed pass did not send is still unsent: without this only the repository's
      // next git change would send it.
      *queued = true;
      // Two failed passes in one run count once: from 0 the count becomes 1 and both wait 30 s,
      // not 60.
      if (!failed) ++s.git_retry_count;
      failed = true;
      // An error that needs the user sets no retry time, though the pass stays queued.
      if (!g->error || !needs_manual_action(*g->error)) sooner(at + retry_delay(s.git_retry_count));
    } else if (g->kind == GitOutcome::Succeeded) {
      ran = true;
    }
  }
  // One success beside a failure does not reset the count, nor does a run where both passes were
  // deferred.
  if (ran && !failed) s.git_retry_count = 0;
  // If a third sync failure set 120 s and a first git failure asks for 30 s, the result is 30 s.
  if (again && (!s.not_before || *s.not_before > *again)) s.not_before = again;
}

void record_sync(RepoState& s, const Job& job, const qv::Result<syncjob::SyncSummary>& sync, Instant at,
                 LogLines& log) {
  const std::string& repo = job.repo;
  if (sync.ok()) {
    const auto& sum = *sync;
    if (!sum.unchanged) {
      log.push_back("quorvane-sync: " + repo + " synced elements=" + std::to_string(sum.elements) +
                    " deletes=" + std::to_string(sum.deletes) + " batches=" + std::to_string(sum.batches) +
                    " branch=" + sum.branch.value_or("-"));
    }
    s.last_error.reset();
    s.waiting_reason.reset();
    s.last_summary = sum;
    s.retry_count = 0;
    return;
  }
  const qv::Error& failure = sync.error();
  if (auto wait = waiting_from(failure)) {
    log.push_back("quorvane-sync: " + repo + " waiting " + std::to_string(wait->first) + "s: " + wait->second);
    // Waiting is not counted as a failure: retry_count stays, and the last error gives way to the
    // waiting reason.
    s.full = true;
    s.not_before = at + std::chrono::seconds(wait->first);
    s.waiting_reason = wait->second;
    s.last_error.reset();
    return;
  }
  const std::string& t = failure.message();
  log.push_back("quorvane-sync: " + repo + " sync failed: " + t);
  const uint32_t n = ++s.retry_count;
  if (!needs_manual_action(failure)) {
    const auto delay = retry_delay(n);
    s.full = true;
    s.not_before = at + delay;
    log.push_back("quorvane-sync: " + repo + " auto-retry #" + std::to_string(n) + " scheduled in " +
                  std::to_string(delay.count()) + "s");
  } else {
    log.push_back("quorvane-sync: " + repo + " error needs manual action — not auto-retrying");
    // The changes of the failed pass are kept, so they are sent once the user acts (a hold
    // lift, a retry request or the next change), not only at the next safety recheck.
    if (job.paths) add_pending(s, *job.paths);
    else s.full = true;
  }
  s.last_error = t;
}

void record_outcome(StateMap& map, const Job& job, Outcome outcome) {
  const std::string& repo = job.repo;
  LogLines log;
  const std::vector<const qv::Error*> failures = failures_of(outcome);
  std::vector<HoldPlan> plans = plans_for(failures);
  // Done before the state lock is taken, because it may call the registration service and rewrite
  // the registry.
  const bool rebound = try_rebind(repo, plans, log);
  // Read before the locks: the registry and the credentials are files.
  const auto cfg = config::SyncConfig::load(repo);
  const bool git_state = cfg.ok() && cfg->sync_git_state;
  // Only a run with plans, or one the breaker may turn into a plan, can place a hold.
  const bool may_hold = !plans.empty() || (!rebound && std::any_of(failures.begin(), failures.end(), [](const qv::Error* f) {
                          return counts_towards_breaker(*f);
                        }));
  std::optional<HoldContext> ctx;
  if (may_hold) ctx = read_hold_context(repo);
  {
    auto locked = map.lock();
    RepoState& s = locked.at(repo);
    const Instant at = now();
    if (rebound) {
      record_rebound(s, git_state, at);
    } else if (auto plan = breaker_step(s, failures, !plans.empty())) {
      plans.push_back(std::move(*plan));
    }
    // The hold table is locked while the state map is locked; code that needs both must take them
    // in this order to avoid a deadlock.
    if (!plans.empty() && ctx) place_holds(*hold_table::ACCOUNT_HOLDS().lock(), repo, plans, *ctx, at, log);
    record_git(outcome.git, s.last_git_elements, s.last_git_error);
    record_git(outcome.git_state, s.last_state_elements, s.last_state_error);
    s.running = false;
    s.push_progress.reset();
    record_sync(s, job, outcome.sync, at, log);
    requeue_git_jobs(s, outcome, at);
  }
  // Written after the lock is released, so a slow standard error does not hold up other users of
  // the state map.
  for (const auto& line : log) std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace sync_daemon
