#pragma once
// `verify`: repairs drift between a repository on disk and its graph on the service. It runs the
// sync job over every eligible file whatever the manifest says (syncjob::run_every_file), with
// deletes for the files the stored manifest knows but the disk lost and for the children of every
// re-sent file node. Always runs in this process; records its outcome like a sync job, of kind
// "verify".

#include <filesystem>

#include "util/result.hpp"

namespace verify {

// True when QUORVANE_SYNC_SKIP_DELETES is "1" or "true" in any letter case.
bool skip_deletes();

// Runs the whole verify of the folder at its canonical path; its lines go to standard error.
qv::Result<void> run(const std::filesystem::path& canonical);

}  // namespace verify
