#pragma once
// Commands that ask one part of the system for a report and print it: `status` (the daemon's
// view of every repository), `recommend` (the repositories one repository refers to) and `purge`
// (what was removed from this machine).

#include <filesystem>
#include <string>
#include <vector>

#include "bin/quorvane-sync/recommend/recommend.hpp"
#include "util/result.hpp"

namespace report_commands {

// GET /status from the daemon at config::daemon_addr() within 10 s and print the reply as pretty
// JSON (sorted keys) with a final newline on standard output.
qv::Result<void> status();

// Scans the repository at `repo` (no registration needed, nothing sent) and prints the
// recommendations as a pretty JSON array with a final newline on standard output.
qv::Result<void> recommend(const std::filesystem::path& repo);

// Removes every local trace of the product and prints the report on standard output: its text,
// or with `json` the compact JSON object, each with a final newline. Returns the exit status: 1
// when anything failed, else 0 (no error report either way).
int purge(bool json);

// The printed form of a list: a two-space indented array of objects with the keys "slug",
// "host" (left out when absent), "reasons" and "weight" in that order; "[]" when empty. No final
// newline.
std::string recommendations_text(const std::vector<recommend::Recommendation>& list);

}  // namespace report_commands
