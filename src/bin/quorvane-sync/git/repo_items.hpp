#pragma once
// Stash entries, remotes, repository-local configuration, submodules, worktrees and notes of the
// live git state: one listing command per kind, at most one further command per item, one node
// per item. Credentials never reach a node: remote and submodule addresses lose their user
// information, configuration values that may hold a credential become REDACTED, and a stash
// patch loses the sections of secret files.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvane-sync/git/state_builder.hpp"

namespace git_state {

// One worktree of `git worktree list --porcelain`.
struct WorktreeRecord {
  std::string path;
  std::string head;
  std::string branch;  // without "refs/heads/"; empty when detached
  bool locked = false;  // only a bare "locked" line counts

  bool operator==(const WorktreeRecord&) const = default;
};

// The worktree records of porcelain listing output, in git's order.
std::vector<WorktreeRecord> parse_worktrees(std::string_view text);

// A stash patch without the sections of files whose names are secret.
std::string drop_secret_sections(std::string_view patch);

// The value a configuration line's node carries: REDACTED for credential keys and for URLs with
// user information, the value itself otherwise.
std::string config_value(std::string_view key, std::string_view value);

void add_stashes(Builder& b, const std::filesystem::path& repo);
void add_remotes(Builder& b, const std::filesystem::path& repo);
void add_config(Builder& b, const std::filesystem::path& repo);
void add_submodules(Builder& b, const std::filesystem::path& repo);
void extract_worktrees(Builder& b, const std::filesystem::path& repo);
void add_notes(Builder& b, const std::filesystem::path& repo);

}  // namespace git_state
