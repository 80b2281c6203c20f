/*
 * Maps agent texts to their kinds and locates the agent programs on disk. The three kinds are
 * built from the shared program table, and kind_of, startable and find all rely on that table for
 * names, overrides or folders.
 */
#include "bin/quorvane-sync/remote/agent.hpp"

#include "bin/quorvane-sync/agents/programs.hpp"
#include "bin/quorvane-sync/remote/claude.hpp"
#include "identity/repo_key.hpp"
#include "util/env.hpp"

namespace fs = std::filesystem;

namespace remote::agent {

namespace {
Kind kind_from(std::string_view kind, agent_programs::Agent agent) {
  const agent_programs::Program& row = agent_programs::of(agent);
  return Kind{kind, row.command, row.name};
}
}  // namespace

const Kind CLAUDE_CODE = kind_from("claude-code", agent_programs::Agent::ClaudeCode);
const Kind CODEX = kind_from("codex", agent_programs::Agent::Codex);
const Kind OPENCODE = kind_from("opencode", agent_programs::Agent::OpenCode);

// Falls back to Claude Code for an absent or unknown text, whereas startable refuses an unknown
// one.
const Kind& kind_of(const std::optional<std::string>& agent) {
  if (agent && *agent == CODEX.kind) return CODEX;
  if (agent && *agent == OPENCODE.kind) return OPENCODE;
  return CLAUDE_CODE;
}

bool startable(std::string_view agent) {
  return agent == CLAUDE_CODE.kind || agent == CODEX.kind || agent == OPENCODE.kind;
}

std::optional<fs::path> find(std::string_view program) {
  if (const agent_programs::Program* row = agent_programs::by_command(program)) {
    // An override that is empty or does not name a regular file is passed over without an error,
    // and the normal search goes on.
    if (auto over = env::get(std::string(row->bin_override).c_str()); over && !over->empty()) {
      std::error_code ec;
      if (fs::is_regular_file(*over, ec)) return fs::path(*over);
    }
  }
  fs::path home = repo_key::home_dir();
  std::vector<fs::path> candidates = claude::path_candidates(program);
  for (const auto& dir : claude::install_dirs(home))
    if (dir.is_absolute()) candidates.push_back(dir / program);
  // OpenCode's installer folder is searched for every agent's program.
  if (home.is_absolute()) candidates.push_back(home / agent_programs::of(agent_programs::Agent::OpenCode).install_dir / program);
  return claude::pick_newest(candidates, std::nullopt);
}

}  // namespace remote::agent
