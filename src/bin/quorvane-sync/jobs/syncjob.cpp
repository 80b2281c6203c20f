#include "bin/quorvane-sync/jobs/syncjob.hpp"

#include <chrono>
#include <future>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/repo_lock.hpp"
#include "bin/quorvane-sync/config/sync_state.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/upload/history.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "extract/manifest.hpp"
#include "extract/stat_cache.hpp"
#include "extract/stream.hpp"
#include "util/beside.hpp"
#include "util/text.hpp"

namespace syncjob {

namespace fs = std::filesystem;

const char* kind_for(bool manifest_existed) { return manifest_existed ? "files" : "initial"; }

namespace {

// A cascading delete per path in `gone`, then, when `children` is set, a children-only delete
// per path in `changed`.
std::vector<qv::Json> deletes_of(const std::string& repo_id, const std::vector<std::string>& gone,
                                 const std::vector<std::string>& changed, bool children) {
  std::vector<qv::Json> out;
  out.reserve(gone.size() + (children ? changed.size() : 0));
  for (const auto& path : gone) {
    out.push_back(qv::Json{{"cascade_prefix", true}, {"row_pk", repo_id + ":" + path}});
  }
  if (!children) return out;
  // Every extracted file yields one file node, whose id is known from its path before its
  // elements exist; a streamed pass sends these deletes ahead of the first element.
  for (const auto& rel : changed) {
    out.push_back(qv::Json{{"children_only", true}, {"row_pk", model::file_pk(repo_id, rel)}});
  }
  return out;
}

}  // namespace

std::vector<qv::Json> deletes_for(const extract::ExtractResult& result, bool manifest_existed) {
  return deletes_of(result.repo_id, result.deleted, result.changed, manifest_existed);
}

namespace {

// The upload's view of a streamed pass: its batches as they come, or, once gathered, all of its
// elements in one batch.
class PassSource : public ingest::ElementSource {
 public:
  explicit PassSource(extract::PassStream& pass) : pass_(pass) {}

  // Takes every element of the pass now, for a caller that must know their number before the
  // upload starts; gives that number.
  qv::Result<uint64_t> gather() {
    for (;;) {
      const std::span<const model::Element> batch = QV_TRY(pass_.next_batch());
      if (batch.empty()) break;
      gathered_.insert(gathered_.end(), batch.begin(), batch.end());
    }
    gathered_all_ = true;
    return static_cast<uint64_t>(gathered_.size());
  }

  qv::Result<std::span<const model::Element>> next_batch() override {
    if (!gathered_all_) return pass_.next_batch();
    if (handed_) return std::span<const model::Element>();
    handed_ = true;
    return std::span<const model::Element>(gathered_);
  }

 private:
  extract::PassStream& pass_;
  std::vector<model::Element> gathered_;
  bool gathered_all_ = false;
  bool handed_ = false;
};

// What sets one caller's job apart from another's.
struct Job {
  const std::optional<std::vector<fs::path>>& paths;
  const push_router::Progress& progress;
  std::optional<std::chrono::milliseconds> lock_wait;
  const EveryFile* every_file = nullptr;  // set: every eligible file is sent again
};

qv::Result<SyncSummary> run_job(const config::RepoIdentity& repo, const Job& job) {
  const config::SyncConfig cfg = QV_TRY(repo.config);
  const bool every_file = job.every_file != nullptr;
  // Everything from here to the commit sees one version of the state files and leaves one: a job
  // of another process that read the same manifest could otherwise upload older content after
  // this one and commit before it, and the manifest would name what the service never kept.
  const config::RepoLock lock = QV_TRY(job.lock_wait ? config::RepoLock::acquire_within(repo.state_dir, *job.lock_wait)
                                                     : config::RepoLock::acquire(repo.state_dir));
  // Git answers beside the pass's own reading. The dirty flag costs a walk of the whole working
  // tree by git: a full pass asks it only once it has found something to send, a pass over given
  // paths (which nearly always sends) from the start.
  std::future<gitstate::GitSnapshot> position = beside::start([root = repo.root] { return gitstate::position(root); });
  std::future<bool> dirty;
  if (job.paths && !every_file) dirty = beside::start([root = repo.root] { return gitstate::is_dirty(root, true); });
  const auto start = std::chrono::steady_clock::now();
  const std::string started_at = text::now_rfc3339();
  const fs::path manifest_path = repo.state_file(manifest::FILE_NAME);
  std::error_code ec;
  const bool manifest_existed = fs::is_regular_file(manifest_path, ec);
  const config::SyncState stored = config::SyncState::load(repo);
  // Before the first manifest, what the service may hold is what earlier first syncs cut short
  // sent. While there is any, a pass over given paths takes the whole tree: the rest of the first
  // sync is owed too.
  const fs::path first_path = repo.state_file(manifest::FIRST_SYNC_FILE_NAME);
  const bool first_cut_short = !manifest_existed && fs::is_regular_file(first_path, ec);
  const bool scoped = job.paths && !every_file && !first_cut_short;
  // A pass over every file consults no manifest, so it finds no deletions of its own: they are
  // the files the stored manifest knows and the disk lost. A first sync after one cut short has
  // none either: its deletions are the paths sent before that the disk lost.
  manifest::Manifest old;
  if (every_file || first_cut_short)
    old = manifest::Manifest::load(repo.state_dir, manifest_existed ? manifest::FILE_NAME : manifest::FIRST_SYNC_FILE_NAME);

  extract::ExtractOptions opts;
  opts.root = repo.root;
  opts.state_dir = repo.state_dir;
  opts.repo_id = cfg.repo_id;
  if (scoped) opts.only_paths = job.paths;
  opts.synced_at = started_at;
  opts.ignore_manifest = every_file;
  opts.include_ignored = cfg.include_ignored;
  // The elements flow from the extraction to the upload as the chunks go out; everything the
  // upload needs ahead of them (deletes, universe, counts) is known once the pass has hashed.
  const std::unique_ptr<extract::PassStream> pass = QV_TRY(extract::PassStream::open(opts));
  const extract::ExtractResult& result = pass->plan();
  gitstate::GitSnapshot snap = position.get();

  // Nothing changed: no file to extract (which would yield the Repository node alone) and
  // nothing to delete.
  if (!every_file && stored.branch == snap.branch && stored.commit_sha == snap.head && manifest_existed &&
      result.files_changed == 0 && result.deleted.empty()) {
    (void)stat_cache::store(repo.state_dir, result.stats);  // a shortcut only: a failed write costs reads
    return SyncSummary{snap.branch, snap.head, stored.synced_at, stored.last_elements, stored.last_deletes, 0, true};
  }

  snap.dirty = dirty.valid() ? dirty.get() : gitstate::is_dirty(repo.root);
  opts.branch = snap.branch;
  opts.commit_sha = snap.head;
  opts.working_tree_dirty = snap.dirty;
  pass->describe_repository(opts);

  const std::vector<std::string> lost = every_file || first_cut_short ? old.tombstones(result.manifest) : std::vector<std::string>();
  std::vector<qv::Json> deletes;
  if (every_file) {
    deletes = deletes_of(result.repo_id, lost, result.changed, true);
  } else if (first_cut_short) {
    std::vector<std::string> sent_before;
    for (const auto& rel : result.changed)
      if (old.entries.count(rel)) sent_before.push_back(rel);
    deletes = deletes_of(result.repo_id, lost, sent_before, true);
  } else {
    deletes = deletes_for(result, manifest_existed);
  }
  const std::string kind = every_file ? "verify" : kind_for(manifest_existed);
  std::optional<uint64_t> bytes_total;
  if (!every_file && !scoped) bytes_total = result.bytes_total;

  PassSource source(*pass);
  // The manifest names what the service holds: the files whose deletes are not sent stay in it.
  manifest::Entries kept;
  std::optional<manifest::Entries> universe_with_kept;
  if (every_file && job.every_file->additive) {
    const uint64_t elements = QV_TRY(source.gather());
    job.every_file->additive(elements, deletes.size());
    deletes.clear();
    for (const auto& rel : lost) kept.insert_or_assign(rel, old.entries.at(rel));
    universe_with_kept = result.manifest;
    for (const auto& [rel, key] : kept) universe_with_kept->insert_or_assign(rel, key);
  }
  const ingest::Universe* universe = universe_with_kept ? &*universe_with_kept : &result.manifest;

  // Until the service has answered for the whole pass, what it holds of the paths this pass sends
  // or deletes is unknown: a chunk may be applied while the job fails later, its reply is lost or
  // the process is killed. The manifest names them unsent meanwhile, so the next pass sends them
  // (or their deletes) again even when a file is back to the content named before.
  if (manifest_existed) {
    manifest::Entries pending = *universe;
    for (const auto& rel : result.changed) pending.insert_or_assign(rel, manifest::UNSENT);
    for (const auto& rel : every_file ? lost : result.deleted)
      if (!kept.count(rel)) pending.insert_or_assign(rel, manifest::UNSENT);
    QV_TRY(manifest::write_atomic(manifest_path, pending));
  } else {
    // No manifest before the first success: this pass's paths join those of the attempts before.
    manifest::Entries pending = old.entries;
    for (const auto& [rel, key] : *universe) pending.insert_or_assign(rel, manifest::UNSENT);
    QV_TRY(manifest::write_atomic(first_path, pending));
  }

  if (job.progress) job.progress(0, 0, 0);
  auto totals = push_router::push_source(cfg, source, deletes, universe, bytes_total, job.progress);
  if (!totals.ok()) {
    auto rec = history::HistoryRecord::push_err(kind, started_at, start, totals.error().message());
    rec.branch = snap.branch;
    rec.commit_sha = snap.head;
    history::append(repo, std::move(rec));
    return std::move(totals).error();
  }

  manifest::Entries next_manifest = pass->final_manifest();
  for (const auto& [rel, key] : kept) next_manifest.insert_or_assign(rel, key);
  QV_TRY(manifest::write_atomic(manifest_path, next_manifest));
  fs::remove(first_path, ec);  // beside a manifest it is never read; a failure leaves it unread
  (void)stat_cache::store(repo.state_dir, pass->final_stats());

  const uint64_t nodes = totals->elements;
  config::SyncState next;
  next.branch = snap.branch;
  next.commit_sha = snap.head;
  next.synced_at = started_at;
  next.last_elements = nodes;
  next.last_deletes = deletes.size();
  // A pass over every file knows the total: it is what it just sent.
  next.total_elements = manifest_existed && !every_file ? stored.total_elements : std::optional<uint64_t>(nodes);
  (void)next.store(repo);

  auto rec = history::HistoryRecord::push_ok(kind, started_at, start, *totals);
  rec.branch = snap.branch;
  rec.commit_sha = snap.head;
  // A repair names no files: it sent them all.
  if (!every_file) rec = history::HistoryRecord::with_files(std::move(rec), result.changed);
  history::append(repo, std::move(rec));

  return SyncSummary{snap.branch, snap.head, started_at, nodes, deletes.size(), totals->chunks, false};
}

}  // namespace

qv::Result<SyncSummary> run_sync(const config::RepoIdentity& repo, const std::optional<std::vector<fs::path>>& paths,
                                 const push_router::Progress& progress,
                                 std::optional<std::chrono::milliseconds> lock_wait) {
  return run_job(repo, Job{paths, progress, lock_wait});
}

qv::Result<SyncSummary> run_every_file(const config::RepoIdentity& repo, const EveryFile& how) {
  const std::optional<std::vector<fs::path>> no_paths;
  const push_router::Progress no_progress;
  return run_job(repo, Job{no_paths, no_progress, std::nullopt, &how});
}

}  // namespace syncjob
