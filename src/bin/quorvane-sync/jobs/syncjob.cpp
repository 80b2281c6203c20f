#include "bin/quorvane-sync/jobs/syncjob.hpp"

#include <chrono>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/repo_lock.hpp"
#include "bin/quorvane-sync/config/sync_state.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/upload/history.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "extract/manifest.hpp"
#include "extract/stat_cache.hpp"
#include "extract/stream.hpp"
#include "util/text.hpp"

namespace syncjob {

namespace fs = std::filesystem;

const char* kind_for(bool manifest_existed) { return manifest_existed ? "files" : "initial"; }

std::vector<qv::Json> deletes_for(const extract::ExtractResult& result, bool manifest_existed) {
  std::vector<qv::Json> out;
  out.reserve(result.deleted.size() + (manifest_existed ? result.changed.size() : 0));
  for (const auto& path : result.deleted) {
    out.push_back(qv::Json{{"cascade_prefix", true}, {"row_pk", result.repo_id + ":" + path}});
  }
  if (!manifest_existed) return out;
  // Every extracted file yields one file node, whose id is known from its path before its
  // elements exist; a streamed pass sends these deletes ahead of the first element.
  for (const auto& rel : result.changed) {
    out.push_back(qv::Json{{"children_only", true}, {"row_pk", model::file_pk(result.repo_id, rel)}});
  }
  return out;
}

namespace {

// The upload's view of a streamed pass.
class PassSource : public ingest::ElementSource {
 public:
  explicit PassSource(extract::PassStream& pass) : pass_(pass) {}
  qv::Result<std::span<const model::Element>> next_batch() override { return pass_.next_batch(); }

 private:
  extract::PassStream& pass_;
};

}  // namespace

qv::Result<SyncSummary> run_sync(const config::RepoIdentity& repo, const std::optional<std::vector<fs::path>>& paths,
                                 const push_router::Progress& progress,
                                 std::optional<std::chrono::milliseconds> lock_wait) {
  const config::SyncConfig cfg = QV_TRY(config::SyncConfig::load(repo.root));
  // Everything from here to the commit sees one version of the state files and leaves one: a job
  // of another process that read the same manifest could otherwise upload older content after
  // this one and commit before it, and the manifest would name what the service never kept.
  const config::RepoLock lock = QV_TRY(lock_wait ? config::RepoLock::acquire_within(repo.state_dir, *lock_wait)
                                                 : config::RepoLock::acquire(repo.state_dir));
  const gitstate::GitSnapshot snap = gitstate::snapshot(repo.root);
  const auto start = std::chrono::steady_clock::now();
  const std::string started_at = text::now_rfc3339();
  const fs::path manifest_path = repo.state_file(manifest::FILE_NAME);
  std::error_code ec;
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
  // The elements flow from the extraction to the upload as the chunks go out; everything the
  // upload needs ahead of them (deletes, universe, counts) is known once the pass has hashed.
  const std::unique_ptr<extract::PassStream> pass = QV_TRY(extract::PassStream::open(opts));
  const extract::ExtractResult& result = pass->plan();

  // Nothing changed: no file to extract (which would yield the Repository node alone) and
  // nothing to delete.
  if (stored.branch == snap.branch && stored.commit_sha == snap.head && manifest_existed &&
      result.files_changed == 0 && result.deleted.empty()) {
    (void)stat_cache::store(repo.state_dir, result.stats);  // a shortcut only: a failed write costs reads
    return SyncSummary{snap.branch, snap.head, stored.synced_at, stored.last_elements, stored.last_deletes, 0, true};
  }

  const std::vector<qv::Json> deletes = deletes_for(result, manifest_existed);
  const std::string kind = kind_for(manifest_existed);
  std::optional<uint64_t> bytes_total;
  if (!paths) bytes_total = result.bytes_total;

  if (progress) progress(0, 0, 0);
  PassSource source(*pass);
  auto totals = push_router::push_source(cfg, source, deletes, &result.manifest, bytes_total, progress);
  if (!totals.ok()) {
    auto rec = history::HistoryRecord::push_err(kind, started_at, start, totals.error().message());
    rec.branch = snap.branch;
    rec.commit_sha = snap.head;
    history::append(repo, std::move(rec));
    return std::move(totals).error();
  }

  QV_TRY(manifest::write_atomic(manifest_path, pass->final_manifest()));
  (void)stat_cache::store(repo.state_dir, pass->final_stats());

  const uint64_t nodes = totals->elements;
  config::SyncState next;
  next.branch = snap.branch;
  next.commit_sha = snap.head;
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
