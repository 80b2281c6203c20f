#pragma once
// The agent programs that remote sessions run: their kinds, names, and where each program is.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace remote::agent {

// One agent kind as a session names it.
struct Kind {
  std::string_view kind;     // "claude-code", "codex", "opencode"
  std::string_view program;  // the command line's name
  std::string_view display;  // the name users read
};

// The kinds; their program and name are the agent table's (agents/programs).
extern const Kind CLAUDE_CODE;
extern const Kind CODEX;
extern const Kind OPENCODE;

// The kind of a session's agent text; absent and unknown texts run Claude Code.
const Kind& kind_of(const std::optional<std::string>& agent);

// True for the kinds a new session may ask for.
bool startable(std::string_view agent);

// The program of an agent: the table's override variable (QUORVANE_<NAME>_BIN) when it names a
// regular file, else the newest of PATH (absolute entries only), the install folders and
// OpenCode's installer folder. A program the table does not list has no override.
std::optional<std::filesystem::path> find(std::string_view program);

}  // namespace remote::agent
