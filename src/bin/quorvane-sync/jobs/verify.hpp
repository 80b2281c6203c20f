#pragma once
// `verify`: repairs drift between a repository on disk and its graph on the service. Every
// eligible file is extracted and uploaded again whatever the manifest says, with deletes for the
// files the stored manifest knows but the disk lost and for the children of every re-sent file
// node. Always runs in this process; records its outcome like a sync job, of kind "verify".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extract/manifest.hpp"
#include "extract/repo.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace verify {

// The deletes of a verify pass: a cascading delete per path `old` knows and the extraction no
// longer has (recorded as the result's deletions), then a children-only delete per file node of
// the extraction, in element order.
std::vector<qv::Json> deletes_for(const manifest::Manifest& old, extract::ExtractResult& result);

// True when QUORVANE_SYNC_SKIP_DELETES is "1" or "true" in any letter case.
bool skip_deletes();

// Runs the whole verify of the folder at its canonical path; its lines go to standard error.
qv::Result<void> run(const std::filesystem::path& canonical);

}  // namespace verify
