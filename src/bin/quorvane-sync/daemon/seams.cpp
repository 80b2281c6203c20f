#include "bin/quorvane-sync/daemon/seams.hpp"

#include "bin/quorvane-sync/daemon/recommendations.hpp"
#include "bin/quorvane-sync/daemon/watch_start.hpp"
#include "bin/quorvane-sync/jobs/git_graph.hpp"
#include "bin/quorvane-sync/jobs/git_state.hpp"
#include "bin/quorvane-sync/register/registration.hpp"

namespace sync_daemon {

namespace {

// How long the worker waits for a repository's lock that another process holds before it takes
// other work; the job then comes back as a short wait (the git jobs run again after it).
constexpr std::chrono::milliseconds REPO_LOCK_WAIT{2000};

}  // namespace

Seams& seams() {
  static Seams s;
  return s;
}

void install_default_seams() {
  Seams& s = seams();
  s.sync_pass = [](const std::filesystem::path& repo, const std::optional<std::vector<std::filesystem::path>>& paths,
                   const push_router::Progress& progress) {
    // The worker serves every repository: it waits a little for another process's job on this
    // one, then the job ends as a short wait and comes back as a full pass.
    return syncjob::run_sync(config::RepoIdentity::resolve(repo), paths, progress, REPO_LOCK_WAIT);
  };
  // The worker's history job is incremental: from the tips synced last time.
  s.git_history = [](const std::filesystem::path& repo, const config::SyncConfig& cfg) -> qv::Result<GitJobResult> {
    git_graph::GitSyncResult r = QV_TRY(git_graph::sync_repo(repo, cfg, false, REPO_LOCK_WAIT));
    return GitJobResult{r.totals, std::move(r.changed_paths)};
  };
  s.git_state = [](const std::filesystem::path& repo, const config::SyncConfig& cfg) -> qv::Result<GitJobResult> {
    return GitJobResult{QV_TRY(git_state::reconcile(repo, cfg, REPO_LOCK_WAIT)), {}};
  };
  s.start_watcher = [](const std::filesystem::path& repo, const SharedState& state) {
    return start_repo_watcher(repo, state);
  };
  s.recommendations = recommendations_json;
  s.register_repo = [](const std::string& api_url, const std::filesystem::path& repo) -> qv::Result<Registration> {
    // The registration request takes the service address without trailing "/".
    std::string base = api_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto r = QV_TRY(registration::register_repo(base, repo));
    return Registration{r.repo_id, r.org_id};
  };
}

}  // namespace sync_daemon
