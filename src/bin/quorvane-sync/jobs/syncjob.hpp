#pragma once
// One complete sync of a registered repository's source files: settings and git position,
// extraction of what changed (or everything), an early stop when nothing changed, the chunked
// upload of elements and deletes, then the new manifest, the sync state and a history record.
// The same job re-sends every file whatever the manifest says when drift is to be repaired.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "extract/repo.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace syncjob {

// The outcome of a job that did not fail.
struct SyncSummary {
  std::optional<std::string> branch;     // at the start of the job
  std::optional<std::string> head;       // at the start of the job
  std::optional<std::string> synced_at;  // this job's start, or the stored one when skipped
  uint64_t elements = 0;                 // node elements uploaded (stored count when skipped)
  uint64_t deletes = 0;                  // deletes uploaded (stored count when skipped)
  uint64_t batches = 0;                  // chunks uploaded; 0 when skipped
  bool unchanged = false;                // skipped because nothing had changed

  bool operator==(const SyncSummary&) const = default;
};

// Syncs the repository `repo`: a full pass without `paths`, a pass over exactly those paths
// (relative to the folder or absolute) with them, even an empty list; a full pass still while a
// first sync that was cut short is to be completed. The job holds the repository's lock
// (config::RepoLock) from reading its state to committing it; without `lock_wait` it waits for
// another holder as long as that one takes, with it it fails after that time with a short wait
// (config::RepoLock::BUSY).
qv::Result<SyncSummary> run_sync(const config::RepoIdentity& repo,
                                 const std::optional<std::vector<std::filesystem::path>>& paths,
                                 const push_router::Progress& progress = {},
                                 std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

// How a job over every eligible file (the repair of drift) sends and records what it found.
struct EveryFile {
  // Set: no delete is sent, and the files whose deletes were skipped stay in the manifest, so
  // that a later pass still sends them. It hears the number of elements of the pass and of the
  // deletes skipped once the pass is complete, before the upload starts.
  std::function<void(uint64_t elements, uint64_t skipped_deletes)> additive;
};

// Syncs the repository as if every file had changed: every eligible file is extracted and sent
// whatever the manifest says, with a cascading delete for each file the stored manifest knows and
// the disk lost and a children-only delete for every re-sent file node. Never stops early; waits
// for the repository's lock as long as another holder takes; records its outcome with the kind
// "verify", and a total element count that is the one just sent.
qv::Result<SyncSummary> run_every_file(const config::RepoIdentity& repo, const EveryFile& how = {});

// The job's deletes for an extraction: a cascading delete per deleted path, then, when the
// repository had been synced before, a children-only delete per re-extracted file node.
std::vector<qv::Json> deletes_for(const extract::ExtractResult& result, bool manifest_existed);

// "initial" for a repository without a manifest, "files" otherwise.
const char* kind_for(bool manifest_existed);

}  // namespace syncjob
