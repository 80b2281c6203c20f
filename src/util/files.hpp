#pragma once
// File helpers: whole-file reads with ordinary read calls, and atomic replacement.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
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
// Temporaries of `path` that a writer killed before its rename left behind are removed first
// (those whose pid runs no process, or a process that started after they were written).
qv::Result<void> write_atomic(const std::filesystem::path& path, std::string_view data,
                              unsigned mode = 0600);

// What an edit makes of the current content of another program's file (none when the file does
// not exist): the new content, or none to leave the file as it is.
using Edit = std::function<qv::Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

// The largest file `rewrite_foreign` reads: settings and start-up files are far smaller.
inline constexpr size_t FOREIGN_LIMIT = 16u << 20;

// Rewrites a file that another program owns and may rewrite at any moment (an agent's settings,
// a shell start-up file): reads it afresh, lets `edit` make the new content, writes that to a
// temporary in the same folder with the file's own mode (`new_mode` for a file that does not
// exist yet), syncs it and renames it over the file, so that a crash or a concurrent writer
// never leaves the file truncated. When the file changed between the read and the rename, the
// read and the edit are done again (a few times at most), so the other program's write is not
// lost. A symbolic link is followed and stays a link: the file it names is rewritten. The folder
// must exist. A folder, FIFO or device at the path, or a file larger than FOREIGN_LIMIT, is an
// error and is left alone. Stale temporaries of the file go first, as for `write_atomic`. True
// when the file was written, false when `edit` left it alone.
qv::Result<bool> rewrite_foreign(const std::filesystem::path& path, const Edit& edit, unsigned new_mode = 0644);

// Replaces the content of another program's file the same way with `data`, keeping its mode.
qv::Result<void> write_foreign(const std::filesystem::path& path, std::string_view data, unsigned new_mode = 0644);

// Writes all of `data` to the open descriptor, going on after interruptions and short writes;
// the system's message when a write fails, "nothing written" when one writes no byte.
qv::Result<void> write_all(int fd, std::string_view data);

// Creates the folder and its missing parents, each new one readable by its owner only (0700).
qv::Result<void> create_dirs(const std::filesystem::path& dir);

// Flushes a folder's entries (a rename or a new file in it) to the disk.
qv::Result<void> sync_dir(const std::filesystem::path& dir);

// Stops every other thread of the process from writing files through `write_atomic`,
// `rewrite_foreign`, `write_foreign` and `create_dirs`, for good: returns once each such write in
// progress has finished; later ones wait for ever. The calling thread goes on writing. For a
// process about to end (or to remove its own state) while its threads still run.
void freeze_writes();

}  // namespace files
