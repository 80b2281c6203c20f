#pragma once
// The stat cache: a sidecar of the manifest that remembers, per file, the status (size, times,
// inode, device) it had when its content key was last computed. A pass that finds a file with the
// same status and the same key in the manifest takes the key without reading the file.
//
// The cache is only ever a shortcut: a cache that is missing, unreadable, damaged, of another
// version or of another root is empty, and a pass then reads every file. A remembered key counts
// only when the manifest holds the same key for the path, so a stale cache never hides a change
// from the manifest. A file whose modification or change time is not clearly older than the moment
// its pass began is not remembered: it may change again within the file system's timestamp
// granularity without its status showing it (git's racy-entry problem).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.hpp"

namespace stat_cache {

inline constexpr const char* FILE_NAME = "pelmarith.statcache";

// How much older than the start of its pass a file's times must be to be remembered. Covers file
// systems that store times in whole seconds or in steps of two seconds.
inline constexpr int64_t RACY_MARGIN_NS = 2'000'000'000;

struct Stat {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  uint64_t dev = 0;
  bool operator==(const Stat&) const = default;
};

// The fields of a stat(2) result that tell a file's content may have changed.
Stat of(const struct stat& st);

struct Entry {
  Stat stat;
  std::string key;  // content key as the manifest holds it
  bool operator==(const Entry&) const = default;
};

using Entries = std::unordered_map<std::string, Entry>;

// The moment a pass begins, on the clock the kernel stamps files with.
int64_t now_ns();

// True when a file with this status may be remembered by a pass that began at `pass_start_ns`.
bool settled(const Stat& st, int64_t pass_start_ns);

struct Cache {
  std::string root;  // the canonical root the entries lie below
  Entries entries;
  int64_t pass_start_ns = 0;  // when the pass that made these entries began
  std::string loaded_digest;  // of the file the pass started from; empty when there was none
  bool as_loaded = false;     // the entries are exactly those of that file: storing writes nothing

  // The key remembered for `rel` when the file still has status `now`; null otherwise.
  const std::string* key_for(const std::string& rel, const Stat& now) const;

  // The cache in the state folder `state_dir` for the canonical `root`; empty when it is missing,
  // unreadable, damaged, of another version or of another root.
  static Cache load(const std::filesystem::path& state_dir, std::string_view root);
};

// The file's text: settled entries only, in byte order of path.
std::string render(const Cache& cache);

// Writes the cache into the state folder `state_dir` atomically (owner-only), unless the file
// would say what it said when the pass loaded it. Call it only after the manifest it describes is
// written.
qv::Result<void> store(const std::filesystem::path& state_dir, const Cache& cache);

}  // namespace stat_cache
