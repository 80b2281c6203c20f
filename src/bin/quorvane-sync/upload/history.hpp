#pragma once
// The upload history of a repository: one record per upload attempt, successful or not, newest
// first, at most 10, in "sync-history.json" of its state folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"

namespace history {

inline constexpr const char* FILE_NAME = "sync-history.json";
inline constexpr size_t MAX_RECORDS = 10;
inline constexpr size_t MAX_FILES = 30;
inline constexpr size_t MAX_ERROR_CHARS = 300;

// One upload attempt; written with its members in declaration order.
struct HistoryRecord {
  std::string kind;  // "initial", "files", "git", "git-state", "verify"
  std::string started_at;
  std::string finished_at;
  uint64_t duration_ms = 0;
  uint64_t elements = 0;
  uint64_t deletes = 0;
  uint64_t batches = 0;
  std::optional<uint64_t> nodes_created;
  std::optional<uint64_t> relationships_created;
  std::optional<std::string> branch;
  std::optional<std::string> commit_sha;
  bool ok = false;
  std::optional<std::string> error;
  std::vector<std::string> files;
  std::optional<uint64_t> files_total;

  // A successful attempt with the upload's totals, finished now.
  static HistoryRecord push_ok(std::string kind, std::string started_at, std::chrono::steady_clock::time_point start,
                               const push_router::PushTotals& totals);
  // A failed attempt: counts 0 and the first 300 characters of `message`, finished now.
  static HistoryRecord push_err(std::string kind, std::string started_at, std::chrono::steady_clock::time_point start,
                                std::string_view message);
  // The first 30 of `paths` and their number; an empty list leaves the record as it is.
  static HistoryRecord with_files(HistoryRecord record, const std::vector<std::string>& paths);

  bool operator==(const HistoryRecord&) const = default;
};

// The repository's stored records, newest first; empty when the file is missing or any record
// in it is not valid.
std::vector<HistoryRecord> load(const config::RepoIdentity& repo);

// Puts the record first and keeps the newest 10. Failures are ignored.
void append(const config::RepoIdentity& repo, HistoryRecord record);

// The file's text for the records; and the records of a file's text (none on any fault).
std::string render(const std::vector<HistoryRecord>& records);
std::optional<std::vector<HistoryRecord>> parse(std::string_view text);

}  // namespace history
