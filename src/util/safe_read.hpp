#pragma once
// Reads of files that someone else controls: opened without blocking, checked to be regular files
// on the open descriptor (never a FIFO, device or folder), and bounded in size.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace safe_read {

// The whole content of the regular file at `path`, if it holds at most `limit` bytes. A FIFO, a
// device (such as /dev/zero), a folder or a larger file is an error; nothing ever blocks.
qv::Result<std::string> regular(const std::filesystem::path& path, size_t limit);

// The whole content of the regular file `rel` below the folder `root`, opened relative to the
// root's descriptor without following any symbolic link on the way and without leaving the root
// (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or O_NOFOLLOW at each step where the
// kernel lacks openat2). `rel` is a path below the root with "/" separators. `opened`, when
// given, receives the status of the file that was read, taken on the open descriptor before the read.
qv::Result<std::string> beneath(const std::filesystem::path& root, std::string_view rel,
                                size_t limit = SIZE_MAX, struct stat* opened = nullptr);

}  // namespace safe_read
