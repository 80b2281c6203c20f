#pragma once
// The table of the local agent programs this product wires, cleans after and drives: where each
// keeps its files under the home folder (or a project folder), the command it is run by, the
// variable that overrides where that command is found and where its own installers put it. Agent wiring, the purge, the re-pointing
// of MCP entries and remote sessions read these paths here instead of spelling them again.

#include <filesystem>
#include <span>
#include <string_view>

namespace agent_programs {

enum class Agent { ClaudeCode, Codex, OpenCode, Cursor, Windsurf };

// One agent program. Paths are relative: to the home folder, or to a project folder where the
// field says so. An empty text means the agent has no such file.
struct Program {
  Agent agent;
  std::string_view name;          // as reports name it: "Claude Code", "Codex", "OpenCode", ...
  std::string_view command;       // the program run for a session ("claude"); empty for editors
  std::string_view bin_override;  // the variable naming that program's path ("QUORVANE_CLAUDE_BIN")
  std::string_view dir;           // its own folder (".claude"), under the home and project folders
  std::string_view config;        // its configuration file, which lists its MCP servers
  std::string_view mcp_key;       // the member of that JSON file holding them; empty for TOML
  std::string_view instructions;  // the user-wide instructions file the agent reads
  std::string_view hooks;         // the file of its hook entries, the same under a project folder
                                  // and the home
  std::string_view transcripts;   // the folder of its chat transcripts, one folder per project
  std::string_view install_dir;   // the folder its own installer puts programs in
  std::string_view extension;     // the start of the folders its editor extension unpacks into,
                                  // the version following
  std::string_view extension_program;  // its program inside such a folder
};

// Every row, Claude Code, Codex and OpenCode first.
std::span<const Program> all();

// The row of one agent.
const Program& of(Agent agent);

// The row of the agent run by `command` ("claude", "codex", "opencode"); none for another.
const Program* by_command(std::string_view command);

// `relative` under the home folder (repo_key::home_dir); the home folder itself when empty.
std::filesystem::path in_home(std::string_view relative);

}  // namespace agent_programs
