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

inline constexpr Kind CLAUDE_CODE{"claude-code", "claude", "Claude Code"};
inline constexpr Kind CODEX{"codex", "codex", "Codex"};
inline constexpr Kind OPENCODE{"opencode", "opencode", "OpenCode"};

// The kind of a session's agent text; absent and unknown texts run Claude Code.
const Kind& kind_of(const std::optional<std::string>& agent);

// True for the kinds a new session may ask for.
bool startable(std::string_view agent);

// The program of an agent: QUORVANE_<NAME>_BIN when it names a regular file, else the newest of
// PATH (absolute entries only), the install folders and ~/.opencode/bin.
std::optional<std::filesystem::path> find(std::string_view program);

}  // namespace remote::agent
