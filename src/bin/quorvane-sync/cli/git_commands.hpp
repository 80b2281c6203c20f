#pragma once
// The commands that git hooks run besides notify: branch-switch, git-sync, git-state-sync, and
// git-backfill, which always works in this process.

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace git_commands {

// Daemon first; otherwise one sync job over the paths changed between the two commits (a full,
// manifest-driven pass when they cannot be listed), then its summary line.
qv::Result<void> branch_switch(const std::filesystem::path& repo, const std::string& from, const std::string& to);
// Daemon first; otherwise the incremental git history upload here.
qv::Result<void> git_sync(const std::filesystem::path& repo);
// Only for repositories registered with live git state on; daemon first, otherwise the
// reconcile here.
qv::Result<void> git_state_sync(const std::filesystem::path& repo);
// The whole git history across all refs, always here; an unregistered folder is an error.
qv::Result<void> git_backfill(const std::filesystem::path& repo);

}  // namespace git_commands
