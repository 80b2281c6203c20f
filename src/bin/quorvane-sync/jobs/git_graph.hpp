#pragma once
// One git history pass over a registered repository: the commits the graph service has not
// seen yet (those reachable from a ref tip and from none of the tips synced last time), with
// their file changes, every author, branch and tag, uploaded in bounded batches through the
// upload path; then the tips are remembered in "git-sync.json" for the next pass.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/git/git_graph_elements.hpp"
#include "bin/quorvane-sync/git/git_graph_read.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "util/result.hpp"

namespace git_graph {

inline constexpr const char* SYNC_FILE_NAME = "git-sync.json";
// The ids of the branch and tag nodes the service may hold: {"ref_nodes": [...]}. A pass deletes
// those of refs that are gone; it puts the ids it is about to send on record before its upload,
// so that a pass cut short after the service took them still has them deleted later.
inline constexpr const char* REFS_FILE_NAME = "git-refs.json";

// The outcome of a pass whose upload succeeded.
struct GitSyncResult {
  push_router::PushTotals totals;          // summed over the batches
  std::vector<std::string> changed_paths;  // "path" of every uploaded GitFileChange, sorted, unique
  uint64_t commits = 0;                    // GitCommit nodes uploaded
  bool walked_all = false;                 // the whole history was walked (first pass, full, or fallback)
};

// The history pass of the repository at `repo` with its registry entry; `full` walks the whole
// history whatever was synced before. Errors: a blank repository id, a git failure (git that
// cannot run, a log that fails; a refused incremental range is walked whole instead), or the
// upload's error unchanged. Only a pass whose every batch was uploaded records its tips. The
// branch and tag nodes of refs deleted since an earlier pass are deleted with the first batch. The pass
// holds the repository's lock (config::RepoLock) from reading the synced tips to recording them;
// with `lock_wait` it fails with the lock's short wait when another holder keeps it that long.
qv::Result<GitSyncResult> sync_repo(const std::filesystem::path& repo, const config::SyncConfig& cfg, bool full,
                                    std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

// The tips of a ref list: each ref's commit (an annotated tag's peeled commit), object ids
// only, first occurrence kept, in ref-list order.
std::vector<std::string> tips_of(const std::vector<RawRef>& refs);

// The synced tips stored in a "git-sync.json" text: the object-id texts of its "synced_tips"
// array, in order; empty for anything else (not JSON, another shape, ids that are not object ids
// dropped one by one).
std::vector<std::string> parse_synced_tips(std::string_view text);
// The ids of a "git-refs.json" text, in order; empty for anything else (texts that are not ids
// of this repository's branch or tag nodes are kept: they only ever cause a delete).
std::vector<std::string> parse_ref_nodes(std::string_view text);

// The file's text for `tips`: {"synced_tips": [...]}, pretty-printed, without a final newline.
std::string render_synced_tips(const std::vector<std::string>& tips);

// The range of a pass: the whole history without synced tips or without tips, else the tips
// excluding the synced ones.
Range range_for(const std::vector<std::string>& tips, const std::vector<std::string>& synced);

// Elements are uploaded in batches of at most this many, or of about the body budget in bytes,
// whichever comes first: one batch is about one chunk, and no more is held at once.
inline constexpr size_t BATCH_ELEMENTS = 20'000;

}  // namespace git_graph
