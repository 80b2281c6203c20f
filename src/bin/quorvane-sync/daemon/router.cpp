#include "bin/quorvane-sync/daemon/router.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/daemon/bodies.hpp"
#include "bin/quorvane-sync/daemon/holds.hpp"
#include "bin/quorvane-sync/daemon/remote_routes.hpp"
#include "bin/quorvane-sync/daemon/status.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "qv_version.hpp"

namespace sync_daemon {

namespace fs = std::filesystem;

namespace {

Reply ok() { return {200, {{"ok", true}}}; }
Reply refuse(uint16_t status, std::string message) { return {status, {{"error", std::move(message)}}}; }
Reply unknown() { return refuse(404, "unknown route"); }

// A watcher that watches nothing: used while no file watcher is built into the program.
struct NoWatcher : WatchHandle {};

qv::Result<std::shared_ptr<WatchHandle>> start_watcher(const fs::path& repo, const SharedState& state) {
  if (seams().start_watcher) return seams().start_watcher(repo, state);
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    std::fprintf(stderr,
                 "quorvane-sync: file watching is not built into this program; changes reach the daemon "
                 "through its local interface only\n");
  return std::shared_ptr<WatchHandle>(std::make_shared<NoWatcher>());
}

enum class RepoRoute { Notify, Register, GitSync, GitStateSync };

Reply repo_route(const SharedState& state, WatcherMap& watchers, RepoRoute which, std::string_view body) {
  auto req = read_notify_req(body);
  if (!req.ok()) return refuse(400, "invalid body: " + req.error().message());
  auto repo = resolve_repo(req->repo);
  if (!repo.ok()) return refuse(400, repo.error().message());
  auto watched = ensure_watched(state, watchers, *repo);
  StateMap& map = *state;
  switch (which) {
    case RepoRoute::Notify:
      if (req->retry) retry_now(map, *repo);
      if (req->paths.empty()) enqueue_full(map, *repo, false);
      else enqueue_paths(map, *repo, std::move(req->paths), false);
      break;
    case RepoRoute::Register:
      if (!watched.ok()) return refuse(400, watched.error().message());
      enqueue_full(map, *repo, false);
      enqueue_git(map, *repo);
      enqueue_git_state(map, *repo);
      break;
    case RepoRoute::GitSync:
      enqueue_git(map, *repo);
      break;
    case RepoRoute::GitStateSync:
      enqueue_git_state(map, *repo);
      break;
  }
  return ok();
}

Reply branch_switch(const SharedState& state, WatcherMap& watchers, std::string_view body) {
  auto req = read_branch_switch_req(body);
  if (!req.ok()) return refuse(400, "invalid body: " + req.error().message());
  auto repo = resolve_repo(req->repo);
  if (!repo.ok()) return refuse(400, repo.error().message());
  (void)ensure_watched(state, watchers, *repo);
  if (auto paths = gitstate::diff_paths(*repo, req->from, req->to)) {
    enqueue_paths(*state, *repo, std::move(*paths), true);
  } else {
    enqueue_full(*state, *repo, true);
  }
  return ok();
}

Reply status(const SharedState& state) {
  // A copy of the records taken under the lock; each status object then reads the repository's
  // history and sync state files without it, so a slow disk never stalls the worker or a queue.
  std::vector<StateMap::Entry> records;
  const Instant at = now();
  {
    auto locked = state->lock();
    records.reserve(locked.records().size());
    for (const auto& [key, entry] : locked.records()) records.push_back(entry);
  }
  qv::Json repos = qv::Json::array();
  for (const auto& entry : records) repos.push_back(status_json(entry.path, entry.state, at));
  return {200, {{"ok", true}, {"repos", std::move(repos)}}};
}

}  // namespace

qv::Result<std::string> resolve_repo(std::string_view repo) {
  const std::string given(repo);
  std::string canonical;
  if (given.find('\0') != std::string::npos) {
    return qv::fail("repo path " + given + ": " + std::strerror(EINVAL));
  }
  // realpath resolves relative texts against this process's working folder.
  char* real = ::realpath(given.c_str(), nullptr);
  if (!real) return qv::fail("repo path " + given + ": " + std::strerror(errno));
  canonical = real;
  std::free(real);
  auto cfg = config::SyncConfig::load(canonical);
  if (!cfg.ok()) return qv::fail(cfg.error().message());
  if (cfg->sync_disabled) return qv::fail("sync is disabled for " + canonical);
  return canonical;
}

qv::Result<void> ensure_watched(const SharedState& state, WatcherMap& watchers, const std::string& repo) {
  const std::string key = path_key(repo);
  if (watchers.lock()->count(key)) return {};
  // Started without the lock: reading the settings and walking the folder take time, and the
  // lock is wanted meanwhile by every other request. Of two callers that race, the first to
  // store its watcher keeps it; the other's stops as it goes out of scope.
  if (auto cfg = config::SyncConfig::load(repo); !cfg.ok())
    return qv::fail("watch " + repo + ": " + cfg.error().message());
  auto handle = start_watcher(repo, state);
  if (!handle.ok()) return qv::fail("watch " + repo + ": " + handle.error().message());
  if (!watchers.lock()->try_emplace(key, std::move(*handle)).second) return {};
  (void)swap_last_head(*state, repo, gitstate::git(repo, {"rev-parse", "HEAD"}));
  std::fprintf(stderr, "quorvane-sync: watching %s\n", repo.c_str());
  return {};
}

Reply route(const SharedState& state, WatcherMap& watchers, std::string_view method, std::string_view target,
            std::string_view body) {
  if (target.starts_with("/remote/")) return remote_route(method, target, body);
  if (method == "GET") {
    if (target == "/status") return status(state);
    if (target.starts_with("/recommendations")) {
      if (!seams().recommendations) return unknown();
      return {200, seams().recommendations(*state, target)};
    }
    if (target == "/healthz") return {200, {{"ok", true}, {"pid", static_cast<uint64_t>(::getpid())}, {"version", QV_VERSION}}};
    return unknown();
  }
  if (method != "POST") return unknown();
  if (target == "/notify") return repo_route(state, watchers, RepoRoute::Notify, body);
  if (target == "/register") return repo_route(state, watchers, RepoRoute::Register, body);
  if (target == "/git-sync") return repo_route(state, watchers, RepoRoute::GitSync, body);
  if (target == "/git-state-sync") return repo_route(state, watchers, RepoRoute::GitStateSync, body);
  if (target == "/branch-switch") return branch_switch(state, watchers, body);
  if (target == "/credentials-changed") {
    std::fprintf(stderr,
                 "quorvane-sync: machine credentials changed by an org switch; pushes use them from now on\n");
    return ok();
  }
  return unknown();
}

}  // namespace sync_daemon
