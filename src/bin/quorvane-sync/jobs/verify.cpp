/*
 * Re-sends one repository's files through the sync job whatever its manifest says, then reports
 * the totals on standard error. An environment switch, read as the run starts, turns it into one
 * that sends no deletes.
 */
#include "bin/quorvane-sync/jobs/verify.hpp"

#include <cstdio>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/jobs/syncjob.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace verify {

namespace fs = std::filesystem;

bool skip_deletes() {
  const auto value = env::get("QUORVANE_SYNC_SKIP_DELETES");
  return value && (*value == "1" || text::ascii_lower(*value) == "true");
}

qv::Result<void> run(const fs::path& canonical) {
  syncjob::EveryFile how;
  // Setting the callback is itself the switch: run_job clears its deletes when it finds one and
  // sends them otherwise.
  if (skip_deletes()) {
    how.additive = [](uint64_t elements, uint64_t skipped) {
      std::fprintf(stderr,
                   "quorvane-sync: QUORVANE_SYNC_SKIP_DELETES set — pushing %llu elements additively, skipping %llu "
                   "deletes\n",
                   static_cast<unsigned long long>(elements), static_cast<unsigned long long>(skipped));
    };
  }
  const syncjob::SyncSummary done = QV_TRY(syncjob::run_every_file(config::RepoIdentity::resolve(canonical), how));
  std::fprintf(stderr, "quorvane-sync: verify pushed %llu elements, %llu deletes (%llu batches)\n",
               static_cast<unsigned long long>(done.elements), static_cast<unsigned long long>(done.deletes),
               static_cast<unsigned long long>(done.batches));
  return {};
}

}  // namespace verify
