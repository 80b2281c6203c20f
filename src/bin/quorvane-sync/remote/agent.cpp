#include "bin/quorvane-sync/remote/agent.hpp"

#include "bin/quorvane-sync/remote/claude.hpp"
#include "identity/repo_key.hpp"
#include "util/env.hpp"

namespace fs = std::filesystem;

namespace remote::agent {

const Kind& kind_of(const std::optional<std::string>& agent) {
  if (agent && *agent == CODEX.kind) return CODEX;
  if (agent && *agent == OPENCODE.kind) return OPENCODE;
  return CLAUDE_CODE;
}

bool startable(std::string_view agent) {
  return agent == CLAUDE_CODE.kind || agent == CODEX.kind || agent == OPENCODE.kind;
}

std::optional<fs::path> find(std::string_view program) {
  std::string var = "QUORVANE_";
  for (char c : program) var += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  var += "_BIN";
  if (auto over = env::get(var.c_str()); over && !over->empty()) {
    std::error_code ec;
    if (fs::is_regular_file(*over, ec)) return fs::path(*over);
  }
  fs::path home = repo_key::home_dir();
  std::vector<fs::path> candidates = claude::path_candidates(program);
  for (const auto& dir : claude::install_dirs(home))
    if (dir.is_absolute()) candidates.push_back(dir / program);
  if (home.is_absolute()) candidates.push_back(home / ".opencode/bin" / program);
  return claude::pick_newest(candidates, std::nullopt);
}

}  // namespace remote::agent
