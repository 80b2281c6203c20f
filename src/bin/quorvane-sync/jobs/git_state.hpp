#pragma once
// The live git state reconcile: rebuilds the picture of a repository's working changes, stash,
// remotes, local configuration, submodules, worktrees, notes and new reflog entries from git,
// compares it with the snapshot of the last successful upload (git-state.json in the repository's
// state folder), and uploads only when something differs, deleting the nodes whose source has
// vanished.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/git/reflog.hpp"
#include "bin/quorvane-sync/git/state_builder.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace git_state {

inline constexpr const char* STATE_FILE = "git-state.json";

// The record of the last successful upload.
struct Snapshot {
  std::string digest;                                // empty in an empty snapshot
  std::map<std::string, std::set<std::string>> keys; // kind -> ids uploaded
  SeenMap reflog;                                    // ref -> line digests seen

  bool operator==(const Snapshot&) const = default;
};

// The snapshot in a file; the empty snapshot when the file is missing, unreadable or not a JSON
// object. Members of the wrong type count as empty.
Snapshot read_snapshot(const std::filesystem::path& file);
// The file's text: pretty-printed, members and arrays in order, no final line end.
std::string render_snapshot(const Snapshot& snap);
// Replaces the file through a unique temporary and a rename, creating its folder.
qv::Result<void> write_snapshot(const std::filesystem::path& file, const Snapshot& snap);

// {"row_pk": id} for every id of the previous snapshot that this pass did not build, kinds and
// ids in order; kinds whose listing failed in this pass send none.
std::vector<qv::Json> deletes_for(const Snapshot& previous, const Builder& b);

// What one pass reads of the repository: every live-state node (project_id set to R), the
// stateful ones first and the reflog lines not in `seen` after them, and the new seen map.
struct Picture {
  Builder b;
  size_t stateful = 0;  // b.elements[0, stateful) are the stateful nodes
  SeenMap reflog;
};
Picture read_picture(const std::filesystem::path& repo, const std::string& r, const SeenMap& seen);

// One pass over the repository with its registry entry. Returns the upload's totals, all zero
// when nothing changed since the last successful pass. The one function that the command line's
// `git-state-sync` and the daemon's worker call. The pass holds the repository's lock
// (config::RepoLock) from reading the snapshot to writing the next; with `lock_wait` it fails
// with the lock's short wait when another holder keeps it that long.
qv::Result<push_router::PushTotals> reconcile(const std::filesystem::path& repo, const config::SyncConfig& cfg,
                                              std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

}  // namespace git_state
