/*
 * Runs one sync from start to end: it loads the config and git state, extracts the elements that
 * changed, uploads them with their deletes, and then records the outcome locally. Whether a
 * manifest file exists at the start decides the kind of sync, the extra deletes and the stored
 * total. The manifest and sync state are written only after a successful upload, while the history
 * gets a record for a failed upload as well.
 */
#include "bin/quorvane-sync/upload/syncjob.hpp"

#include <chrono>

#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/upload/history.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "config/config.hpp"
#include "config/sync_state.hpp"
#include "extract/manifest.hpp"
#include "extract/stat_cache.hpp"
#include "util/text.hpp"

namespace syncjob {

namespace fs = std::filesystem;

const char* kind_for(bool manifest_existed) { return manifest_existed ? "files" : "initial"; }

// Without a manifest, each code file node adds a children_only entry to the deleted paths: 2
// deleted paths and 3 file nodes give 5 deletes, against 2 when the manifest existed.
std::vector<qv::Json> deletes_for(const extract::ExtractResult& result, bool manifest_existed) {
  std::vector<qv::Json> out;
  out.reserve(result.deleted.size());
  for (const auto& path : result.deleted) {
    out.push_back(qv::Json{{"cascade_prefix", true}, {"row_pk", result.repo_id + ":" + path}});
  }
  if (!manifest_existed) return out;
  for (const auto& e : result.elements) {
    if (e.is_node() && std::string_view(e.node().label) == model::CODE_FILE) {
      out.push_back(qv::Json{{"children_only", true}, {"row_pk", e.node().id}});
    }
  }
  return out;
}

qv::Result<SyncSummary> run_sync(const config::RepoIdentity& repo, const std::optional<std::vector<fs::path>>& paths,
                                 const push_router::Progress& progress) {
  const config::SyncConfig cfg = QV_TRY(config::SyncConfig::load(repo.root));
  const gitstate::GitSnapshot snap = gitstate::snapshot(repo.root);
  const auto start = std::chrono::steady_clock::now();
  const std::string started_at = text::now_rfc3339();
  const fs::path manifest_path = repo.state_file(manifest::FILE_NAME);
  std::error_code ec;
  // Read before the upload, since the manifest is written further down. With the error code, a
  // failed file check does not throw but counts as no manifest.
  const bool manifest_existed = fs::is_regular_file(manifest_path, ec);
  const config::SyncState stored = config::SyncState::load(repo);

  extract::ExtractOptions opts;
  opts.root = repo.root;
  opts.state_dir = repo.state_dir;
  opts.repo_id = cfg.repo_id;
  opts.only_paths = paths;
  opts.branch = snap.branch;
  opts.commit_sha = snap.head;
  opts.synced_at = started_at;
  opts.working_tree_dirty = snap.dirty;
  opts.ignore_manifest = false;
  opts.include_ignored = cfg.include_ignored;
  const extract::ExtractResult result = QV_TRY(extract::extract_repo(opts));

  // One element alone still counts as nothing to upload. The branch and commit must also match the
  // stored state, so a new commit without file changes still goes through the upload.
  if (stored.branch == snap.branch && stored.commit_sha == snap.head && manifest_existed &&
      result.elements.size() <= 1 && result.deleted.empty()) {
    (void)stat_cache::store(repo.state_dir, result.stats);  // a shortcut only: a failed write costs reads
    return SyncSummary{snap.branch, snap.head, stored.synced_at, stored.last_elements, stored.last_deletes, 0, true};
  }

  const std::vector<qv::Json> deletes = deletes_for(result, manifest_existed);
  const std::string kind = kind_for(manifest_existed);
  // Only a pass over the whole repository knows its full size; a run limited to `paths` sends no
  // byte total.
  std::optional<uint64_t> bytes_total;
  if (!paths) bytes_total = result.bytes_total;

  const uint64_t queued = result.elements.size();
  if (progress) progress(queued, 0, 0);
  auto totals = push_router::push_reporting(cfg, result.elements, deletes, &result.manifest, bytes_total, progress, queued);
  if (!totals.ok()) {
    auto rec = history::HistoryRecord::push_err(kind, started_at, start, totals.error().message());
    rec.branch = snap.branch;
    rec.commit_sha = snap.head;
    history::append(repo, std::move(rec));
    return std::move(totals).error();
  }

  // Written only once the upload has succeeded, so after a failure the next run still extracts
  // against the old manifest and finds the same changes again.
  QV_TRY(manifest::write_atomic(manifest_path, result.manifest));
  (void)stat_cache::store(repo.state_dir, result.stats);

  const uint64_t nodes = push_router::node_count(result.elements);
  config::SyncState next;
  next.branch = snap.branch;
  next.commit_sha = snap.head;
  // The start time, not the end.
  next.synced_at = started_at;
  next.last_elements = nodes;
  next.last_deletes = deletes.size();
  next.total_elements = manifest_existed ? stored.total_elements : std::optional<uint64_t>(nodes);
  (void)next.store(repo);

  auto rec = history::HistoryRecord::push_ok(kind, started_at, start, *totals);
  rec.branch = snap.branch;
  rec.commit_sha = snap.head;
  history::append(repo, history::HistoryRecord::with_files(std::move(rec), result.changed));

  return SyncSummary{snap.branch, snap.head, started_at, nodes, deletes.size(), totals->chunks, false};
}

}  // namespace syncjob
