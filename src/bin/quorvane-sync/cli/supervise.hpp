#pragma once
// `supervise`: the one call a launcher of an agent makes before it works in a folder. Finds the
// repository, makes sure a daemon answers (starting one unless told not to), has the daemon
// register the folder and queue a catch-up, and reports the outcome as JSON or as text. Every
// failure becomes a note, a false flag or the "error" member; the exit status says whether sync
// is ready (0) or degraded (1).

#include <filesystem>
#include <string>

#include "bin/quorvane-sync/cli/surface.hpp"
#include "util/result.hpp"

namespace supervise {

// The repository's top folder for the start folder `start`: git's answer, else the first folder
// upwards holding a ".git" entry; "no git repo found from {}" when there is none.
qv::Result<std::filesystem::path> top_folder(const std::filesystem::path& start);

// Runs the command, prints its report, and gives the exit status.
int run(const cli::Supervise& opts);

}  // namespace supervise
