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

// Writes `data` to a temporary sibling unique to this writer (pid and random part), then renames
// it onto `path`. `mode` is applied to the temporary before the rename.
qv::Result<void> write_atomic(const std::filesystem::path& path, std::string_view data,
                              unsigned mode = 0644);

// Creates the folder and its missing parents.
qv::Result<void> create_dirs(const std::filesystem::path& dir);

}  // namespace files
