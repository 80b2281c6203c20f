#pragma once
// The manifest of content keys of a repository's last synced files, kept in the repository's
// state folder, and the naming of that folder's bucket. Reads no registry: callers pass the
// state folder they resolved (config::RepoIdentity).

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace manifest {

// Relative path ("/"-separated) to content key ("c3:" and 64 hex digits, or UNSENT), in byte order
// of path.
using Entries = std::map<std::string, std::string>;

inline constexpr const char* FILE_NAME = "pelmarith.manifest";
inline constexpr const char* UNREGISTERED = "_unregistered";
// The key of a path whose upload is under way or was cut short: equal to no content key, so the
// next pass sends the file again, or its delete when the file is gone.
inline constexpr const char* UNSENT = "unsent";
// Beside a repository that has no manifest yet: the paths a first sync that was cut short may
// have left in the service, each UNSENT. The next pass is still the first sync, but it deletes
// those of them that are gone and the old elements of those it sends again. Removed once a
// manifest is committed.
inline constexpr const char* FIRST_SYNC_FILE_NAME = "first-sync.manifest";

struct Manifest {
  std::filesystem::path path;
  Entries entries;

  // The manifest named `name` in the state folder `state_dir`; empty (with its path) when missing
  // or unreadable in any way.
  static Manifest load(const std::filesystem::path& state_dir, const char* name = FILE_NAME);
  // Paths of this manifest that `next` lacks, in ascending byte order.
  std::vector<std::string> tombstones(const Entries& next) const;
};

// Every character other than an ASCII letter or digit becomes one "_".
std::string sanitize_bucket(std::string_view id);

// Moves the "_unregistered" bucket to the bucket of `id` when that one does not exist yet.
// Every failure is ignored.
void adopt_legacy_state(const std::filesystem::path& root, std::string_view id);

// The manifest file's text for `entries`.
std::string render(const Entries& entries);

// Writes `entries` to `target` in the manifest format through a temporary sibling unique to
// this writer and a rename; creates the parent folders.
qv::Result<void> write_atomic(const std::filesystem::path& target, const Entries& entries);

// Stores `entries` as the manifest in the state folder `state_dir`.
qv::Result<void> commit_manifest(const std::filesystem::path& state_dir, const Entries& entries);

}  // namespace manifest
