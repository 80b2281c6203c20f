/*
 * Pushes a repository's git data after a branch switch, on request, or as a full backfill.
 * branch_switch, git_sync and git_state_sync share one path: resolve the folder, return success at
 * once if it is not set up for this sync, offer the job to the daemon, and do the work in this
 * process only when that post fails. git_backfill skips the daemon and always works here.
 */
#include "bin/quorvane-sync/cli/git_commands.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include "bin/quorvane-sync/cli/wake.hpp"
#include "bin/quorvane-sync/client/daemon_client.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/jobs/git_graph.hpp"
#include "bin/quorvane-sync/jobs/git_state.hpp"
#include "bin/quorvane-sync/jobs/syncjob.hpp"
#include "util/utf8.hpp"

namespace git_commands {

namespace fs = std::filesystem;

namespace {

// JSON text has to be UTF-8 while a path can hold other bytes, hence the lossy conversion.
qv::Json repo_body(const fs::path& canonical) { return {{"repo", utf8::lossy(canonical.native())}}; }

}  // namespace

qv::Result<void> branch_switch(const fs::path& repo, const std::string& from, const std::string& to) {
  const fs::path canonical = QV_TRY(wake::repo_path(repo));
  if (!wake::synced_entry(canonical)) return {};
  const qv::Json body = {{"from", from}, {"repo", utf8::lossy(canonical.native())}, {"to", to}};
  if (daemon_client::post_daemon("/branch-switch", body).ok()) return {};
  // Stays unset when diff_paths gives no result, which run_sync can tell apart from an empty list
  // meaning that no path differs.
  std::optional<std::vector<fs::path>> changed;
  if (auto diff = gitstate::diff_paths(canonical, from, to)) changed.emplace(diff->begin(), diff->end());
  wake::report(QV_TRY(syncjob::run_sync(config::RepoIdentity::resolve(canonical), changed)));
  return {};
}

qv::Result<void> git_sync(const fs::path& repo) {
  const fs::path canonical = QV_TRY(wake::repo_path(repo));
  if (!wake::synced_entry(canonical)) return {};
  if (daemon_client::post_daemon("/git-sync", repo_body(canonical)).ok()) return {};
  const config::SyncConfig cfg = QV_TRY(config::SyncConfig::load(canonical));
  const git_graph::GitSyncResult r = QV_TRY(git_graph::sync_repo(canonical, cfg, false));
  std::fprintf(stderr, "quorvane-sync: git-sync pushed %llu elements (%llu batches)\n",
               static_cast<unsigned long long>(r.totals.elements), static_cast<unsigned long long>(r.totals.chunks));
  return {};
}

qv::Result<void> git_state_sync(const fs::path& repo) {
  const fs::path canonical = QV_TRY(wake::repo_path(repo));
  // Kept as a result instead of being unwrapped with QV_TRY: a configuration that cannot be loaded
  // ends in quiet success here, whereas git_sync returns the error.
  auto cfg = config::SyncConfig::load(canonical);
  if (!cfg.ok() || !cfg->sync_git_state || cfg->sync_disabled) return {};
  if (daemon_client::post_daemon("/git-state-sync", repo_body(canonical)).ok()) return {};
  const auto totals = QV_TRY(git_state::reconcile(canonical, *cfg));
  std::fprintf(stderr, "quorvane-sync: git-state pushed %llu elements, %llu deletes\n",
               static_cast<unsigned long long>(totals.elements), static_cast<unsigned long long>(totals.deletes));
  return {};
}

qv::Result<void> git_backfill(const fs::path& repo) {
  const fs::path canonical = QV_TRY(wake::repo_path(repo));
  // No synced_entry check comes before this, so a folder without a loadable configuration is
  // reported as an error.
  const config::SyncConfig cfg = QV_TRY(config::SyncConfig::load(canonical));
  // The final true is what separates this call from the one in git_sync and makes it cover all
  // refs.
  const git_graph::GitSyncResult r = QV_TRY(git_graph::sync_repo(canonical, cfg, true));
  std::fprintf(stderr, "quorvane-sync: git-backfill pushed %llu elements (%llu batches, all refs)\n",
               static_cast<unsigned long long>(r.totals.elements), static_cast<unsigned long long>(r.totals.chunks));
  return {};
}

}  // namespace git_commands
