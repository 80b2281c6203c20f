#pragma once
// File helpers: whole-file reads with ordinary read calls, and atomic replacement.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace files {

// Reads the whole file with read(2) (never a memory map: a file truncated while mapped
// would kill the process).
qv::Result<std::string> read_file(const std::filesystem::path& path);

// Writes `data` to a temporary sibling unique to this writer (pid and random part), syncs it,
// renames it onto `path` and syncs the folder, so the new content survives a crash once this
// returns. `mode` is applied to the temporary before the rename; the default is owner-only since
// every state file of the system lists a private repository's paths or holds a secret.
qv::Result<void> write_atomic(const std::filesystem::path& path, std::string_view data,
                              unsigned mode = 0600);

// Writes all of `data` to the open descriptor, going on after interruptions and short writes;
// the system's message when a write fails, "nothing written" when one writes no byte.
qv::Result<void> write_all(int fd, std::string_view data);

// Creates the folder and its missing parents, each new one readable by its owner only (0700).
qv::Result<void> create_dirs(const std::filesystem::path& dir);

// Flushes a folder's entries (a rename or a new file in it) to the disk.
qv::Result<void> sync_dir(const std::filesystem::path& dir);

}  // namespace files
