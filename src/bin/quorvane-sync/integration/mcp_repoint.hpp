#pragma once
// The product's command-line client installed as an npm package, and the re-pointing of the
// local agents' MCP entries from the editor extension's command to that client's launcher, for
// when the extension that brought the command is uninstalled. Only the entry's `command` is
// changed; everything else in the agents' files stays as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvane-sync/integration/traces.hpp"

namespace purge {

// The client package as found on this machine.
struct NpmCli {
  std::filesystem::path package_dir;  // the folder holding its "package.json"
  std::filesystem::path command;      // what an MCP entry runs to start the client

  bool operator==(const NpmCli&) const = default;
};

inline constexpr std::string_view CLI_PACKAGE = "@quorvane-app/cli";
// The command when a package root holds the package but no launcher: agents resolve the bare
// name through their own PATH.
inline constexpr std::string_view DEFAULT_CLI_COMMAND = "quorvane";

// True when the folder's "package.json" is a JSON object whose `name` is exactly the package name.
bool is_cli_package(const std::filesystem::path& folder);

// The launcher of a global package root: "bin/quorvane" two levels above the root, then
// "quorvane.cmd" in the root's parent; the first that exists (links followed), else none.
std::optional<std::filesystem::path> cli_command_for_root(const std::filesystem::path& root);

// The global package roots, in search order, under the home folder and the environment
// (APPDATA, npm_config_prefix, the node versions of nvm).
std::vector<std::filesystem::path> npm_global_roots();

// The package in a global root, with that root's launcher (or the bare default command).
std::optional<NpmCli> find_npm_cli();

// The package behind a launcher on PATH, else in a global root; none when neither holds it.
std::optional<NpmCli> installed_npm_cli();

// The JSON document with the server entry's `command` set to `new_command`, when the root's
// `key` member holds a "quorvane" object whose `command` lies inside `old_prefix`; none when
// nothing is to change or the text is not JSON. Written pretty with sorted members and one final
// line break.
std::optional<std::string> repoint_json(std::string_view text, std::string_view key, std::string_view old_prefix,
                                        std::string_view new_command);

// The TOML document with the `command` of the real [mcp_servers.quorvane] table set to
// `new_command`, when that command names a path inside `old_prefix`; only the value's text is
// replaced. None when nothing is to change, the text is not TOML, or the edited text would not
// read back as the same document with only that command changed.
std::optional<std::string> repoint_toml(std::string_view text, std::string_view old_prefix,
                                        std::string_view new_command);

// Rewrites the MCP entries in the given agents' configuration files that run a command inside `old_prefix` to
// run `new_command`; the names of the agents whose files were rewritten, in list order. Never
// fails: unreadable or unparsable files and failed writes leave the agent out.
std::vector<std::string> repoint_mcp_entries(const std::vector<AgentTarget>& agents,
                                             const std::filesystem::path& old_prefix,
                                             const std::filesystem::path& new_command);
// The same over the five local agents of `agent_targets`.
std::vector<std::string> repoint_mcp_entries(const std::filesystem::path& old_prefix,
                                             const std::filesystem::path& new_command);

}  // namespace purge
