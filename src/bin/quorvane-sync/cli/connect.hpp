#pragma once
// `connect`: switches on the hooks feature of the Codex command line, wires the local agents of
// one registered folder (agents::connect) and prints the outcome for a person to read.

#include <filesystem>
#include <string>

#include "bin/quorvane-sync/integration/agents.hpp"
#include "util/result.hpp"

namespace connect_command {

// Makes sure the Codex user configuration `config` turns hooks on: a missing file is created
// with the flag block, a file that never mentions "hooks" gets the block appended; anything else,
// and every failure, leaves it alone. When the block was written, records that in the state
// folder (agents::CODEX_FLAG_RECORD), so that only what we wrote is ever taken out again.
void codex_feature_flag(const std::filesystem::path& config);

// The report's lines, heading first, each ending with a line feed.
std::string render(const agents::InstallReport& report);

// Runs the command for the folder as given.
qv::Result<void> run(const std::filesystem::path& repo);

}  // namespace connect_command
