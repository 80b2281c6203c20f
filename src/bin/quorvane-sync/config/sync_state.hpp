#pragma once
// The record of a repository's last completed sync, "sync-state.json" in its state folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "util/result.hpp"

namespace config {

struct SyncState {
  static constexpr const char* FILE_NAME = "sync-state.json";

  std::optional<std::string> branch;
  std::optional<std::string> commit_sha;
  std::optional<std::string> synced_at;  // RFC 3339, UTC
  uint64_t last_elements = 0;
  uint64_t last_deletes = 0;
  std::optional<uint64_t> total_elements;

  // The repository's record; the empty record when the file is missing, unreadable or damaged.
  static SyncState load(const RepoIdentity& repo);
  // Replaces the repository's record through a unique temporary and a rename, so an interrupted
  // write never leaves a damaged file; creates the state folder.
  qv::Result<void> store(const RepoIdentity& repo) const;

  // The record in a file's text; the empty record when the text is not a valid record.
  static SyncState parse(std::string_view text);
  // The file's text: pretty-printed, members in declaration order, no final line end.
  std::string render() const;

  bool operator==(const SyncState&) const = default;
};

}  // namespace config
