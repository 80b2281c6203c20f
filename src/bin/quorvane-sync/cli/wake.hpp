#pragma once
// The wake-up path shared by the commands that hooks and agents run: ask the daemon, and when
// it cannot be reached do the same sync job in this process and print its one-line summary.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/jobs/syncjob.hpp"
#include "util/result.hpp"

namespace wake {

// The folder's canonical absolute path (symbolic links resolved; it must exist), or "repo path"
// with the system's reason as its cause.
qv::Result<std::filesystem::path> repo_path(const std::filesystem::path& repo);

// The entry of a registered folder whose sync is on; none for an unregistered or disabled one.
std::optional<config::SyncConfig> synced_entry(const std::filesystem::path& canonical);

// Wakes the daemon for `paths` of the repository (a full pass when empty); when the daemon does
// not take it, runs the sync job here and prints its summary. Silent success for an unregistered
// folder or one whose sync is off. Fails with "repo path" or with the job's error.
qv::Result<void> notify(const std::filesystem::path& repo, const std::vector<std::string>& paths);

// The summary line of an in-process job, on standard error.
std::string report_line(const syncjob::SyncSummary& summary);
void report(const syncjob::SyncSummary& summary);

// The registered folder holding `path`, found by walking up from it (from its parent when it
// names a regular file or its last component has an extension), in the form the walk reached.
std::optional<std::filesystem::path> find_synced_repo_for_path(const std::filesystem::path& path);

}  // namespace wake
