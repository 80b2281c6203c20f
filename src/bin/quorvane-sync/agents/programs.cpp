/*
 * Holds the fixed table of agent programs and the lookups over it. Callers get views or pointers
 * into static storage, so nothing needs freeing, and in_home turns a row's relative path into a
 * full one.
 */
#include "bin/quorvane-sync/agents/programs.hpp"

#include <array>

#include "identity/repo_key.hpp"

namespace agent_programs {

namespace {

// Filled by position: the values must follow the field order of Program, with "" holding the place
// of a field that does not apply.
constexpr std::array<Program, 5> PROGRAMS = {{
    {Agent::ClaudeCode, "Claude Code", "claude", "QUORVANE_CLAUDE_BIN", ".claude", ".claude.json", "mcpServers",
     ".claude/CLAUDE.md", ".claude/settings.json", ".claude/projects", ".claude/local", "anthropic.claude-code-",
     "resources/native-binary/claude"},
    {Agent::Codex, "Codex", "codex", "QUORVANE_CODEX_BIN", ".codex", ".codex/config.toml", "", ".codex/AGENTS.md",
     ".codex/hooks.json", "", "", "", ""},
    {Agent::OpenCode, "OpenCode", "opencode", "QUORVANE_OPENCODE_BIN", ".config/opencode",
     ".config/opencode/opencode.json", "mcp", ".config/opencode/AGENTS.md", "", "", ".opencode/bin", "", ""},
    {Agent::Cursor, "Cursor", "", "", ".cursor", ".cursor/mcp.json", "mcpServers", "", ".cursor/hooks.json", "", "",
     "", ""},
    {Agent::Windsurf, "Windsurf", "", "", ".codeium/windsurf", ".codeium/windsurf/mcp_config.json", "mcpServers",
     ".codeium/windsurf/memories/global_rules.md", ".codeium/windsurf/hooks.json", "", "", "", ""},
}};

}  // namespace

std::span<const Program> all() { return PROGRAMS; }

const Program& of(Agent agent) {
  for (const Program& p : PROGRAMS)
    if (p.agent == agent) return p;
  // Every enumerator has a row, so only a value outside the enum gets here.
  return PROGRAMS[0];
}

const Program* by_command(std::string_view command) {
  // Editor rows have an empty command; without this test "" would match Cursor.
  if (command.empty()) return nullptr;
  for (const Program& p : PROGRAMS)
    if (p.command == command) return &p;
  return nullptr;
}

std::filesystem::path in_home(std::string_view relative) {
  std::filesystem::path home = repo_key::home_dir();
  if (relative.empty()) return home;
  return home / relative;
}

}  // namespace agent_programs
