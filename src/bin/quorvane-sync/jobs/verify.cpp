#include "bin/quorvane-sync/jobs/verify.hpp"

#include <chrono>
#include <cstdio>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/config/repo_lock.hpp"
#include "bin/quorvane-sync/config/sync_state.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/jobs/syncjob.hpp"
#include "bin/quorvane-sync/upload/history.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace verify {

namespace fs = std::filesystem;

std::vector<qv::Json> deletes_for(const manifest::Manifest& old, extract::ExtractResult& result) {
  // The pass ignored the manifest, so it found no deletions of its own: they come from the
  // stored manifest against the new one. Then, as for any repository synced before, one
  // children-only delete per re-sent file node.
  result.deleted = old.tombstones(result.manifest);
  return syncjob::deletes_for(result, true);
}

bool skip_deletes() {
  const auto value = env::get("QUORVANE_SYNC_SKIP_DELETES");
  return value && (*value == "1" || text::ascii_lower(*value) == "true");
}

qv::Result<void> run(const fs::path& canonical) {
  const config::SyncConfig cfg = QV_TRY(config::SyncConfig::load(canonical));
  const config::RepoIdentity identity = config::RepoIdentity::resolve(canonical);
  // From reading the manifest to committing the new one, no other job of this repository runs.
  const config::RepoLock lock = QV_TRY(config::RepoLock::acquire(identity.state_dir));
  const gitstate::GitSnapshot snap = gitstate::snapshot(canonical);
  const auto start = std::chrono::steady_clock::now();
  const std::string started_at = text::now_rfc3339();
  const manifest::Manifest old = manifest::Manifest::load(identity.state_dir);

  extract::ExtractOptions opts;
  opts.root = canonical;
  opts.state_dir = identity.state_dir;
  opts.repo_id = cfg.repo_id;
  opts.branch = snap.branch;
  opts.commit_sha = snap.head;
  opts.synced_at = started_at;
  opts.working_tree_dirty = snap.dirty;
  opts.ignore_manifest = true;
  opts.include_ignored = cfg.include_ignored;
  extract::ExtractResult result = QV_TRY(extract::extract_repo(opts));

  std::vector<qv::Json> deletes = deletes_for(old, result);
  if (skip_deletes()) {
    std::fprintf(stderr,
                 "quorvane-sync: QUORVANE_SYNC_SKIP_DELETES set — pushing %zu elements additively, skipping %zu "
                 "deletes\n",
                 result.elements.size(), deletes.size());
    deletes.clear();
    // The manifest names what the service holds: the files whose deletes were not sent stay in
    // it, so that a later pass still sends them.
    for (const auto& rel : result.deleted) result.manifest.insert_or_assign(rel, old.entries.at(rel));
  }

  auto totals = push_router::push(cfg, result.elements, deletes, &result.manifest);
  if (!totals.ok()) {
    // The failure is recorded and reported as the command's error; nothing claims success.
    auto rec = history::HistoryRecord::push_err("verify", started_at, start, totals.error().message());
    rec.branch = snap.branch;
    rec.commit_sha = snap.head;
    history::append(identity, std::move(rec));
    return std::move(totals).error();
  }

  QV_TRY(manifest::commit_manifest(identity.state_dir, result.manifest));

  config::SyncState next;
  next.branch = snap.branch;
  next.commit_sha = snap.head;
  next.synced_at = started_at;
  next.last_elements = totals->elements;
  next.last_deletes = totals->deletes;
  next.total_elements = totals->elements;
  (void)next.store(identity);

  auto rec = history::HistoryRecord::push_ok("verify", started_at, start, *totals);
  rec.branch = snap.branch;
  rec.commit_sha = snap.head;
  history::append(identity, std::move(rec));

  std::fprintf(stderr, "quorvane-sync: verify pushed %llu elements, %llu deletes (%llu batches)\n",
               static_cast<unsigned long long>(totals->elements), static_cast<unsigned long long>(totals->deletes),
               static_cast<unsigned long long>(totals->chunks));
  return {};
}

}  // namespace verify
