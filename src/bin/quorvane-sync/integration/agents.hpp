#pragma once
// Agent wiring: everything a local AI coding agent or git writes in a registered folder wakes the
// sync daemon. One call makes a PATH shim for the program, makes sure a login shell finds it,
// installs the git hooks, merges our hook entries into the Claude Code and Codex hook files of
// the folder and of the user, and tells the running daemon about the folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace agents {

// What one wiring did, filled in the order of its steps.
struct InstallReport {
  std::string path_shim;                 // the shim link's path
  std::optional<std::string> shell_rc;   // the start-up file, with "(already ...)" when left alone
  bool git_hooks = false;
  std::optional<std::string> claude;     // settings files written, folder file first, ", "-joined
  std::optional<std::string> codex;      // hooks files written, folder file first, ", "-joined
  bool daemon_reached = false;           // the daemon accepted the registration
  std::vector<std::string> notes;        // one per degraded step
};

// The markers by which our own hook entries are recognised (here and by the purge).
inline constexpr std::string_view NOTIFY_MARKER = "quorvane-sync notify";
inline constexpr std::string_view CATCHUP_MARKER = "quorvane-sync catchup";

// The command lines of our hook entries. Each does nothing when the program is not on PATH and
// always succeeds, so an agent never fails because of us.
inline constexpr std::string_view EDIT_COMMAND =
    "command -v quorvane-sync >/dev/null 2>&1 && quorvane-sync notify --stdin-hook || true";
inline constexpr std::string_view CLAUDE_START_COMMAND =
    "command -v quorvane-sync >/dev/null 2>&1 && (quorvane-sync catchup --repo \"${CLAUDE_PROJECT_DIR:-.}\" "
    ">/dev/null 2>&1 &) || true";
inline constexpr std::string_view CODEX_CATCHUP_COMMAND =
    "command -v quorvane-sync >/dev/null 2>&1 && repo=$(git rev-parse --show-toplevel 2>/dev/null) && "
    "[ -n \"$repo\" ] && (quorvane-sync catchup --repo \"$repo\" >/dev/null 2>&1 &) || true";

// The line that marks our block in a shell start-up file, and the whole block appended.
inline constexpr std::string_view SHELL_MARKER = "# quorvane-sync PATH";
inline constexpr std::string_view SHELL_BLOCK = "\n# quorvane-sync PATH\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";

// The Codex feature flag that switches its hooks on, and the record that says our `connect`
// wrote it: a JSON file of this name in the state folder ~/.quorvane with "config" (the
// config.toml path) and "created_file" (true when the whole file was created, false when the
// block was appended), so the purge removes the flag only when we put it there. Where the file
// already had a "[features]" table, only the line "hooks = true" was put right below its header,
// and the record says so with "inserted_in_table": true.
inline constexpr std::string_view CODEX_FLAG_BLOCK = "[features]\nhooks = true\n";
inline constexpr std::string_view CODEX_FLAG_RECORD = "codex-feature-flag.json";

// True when the entry's compact JSON text contains `marker`.
bool entry_has_marker(const qv::Json& entry, std::string_view marker);

// The Claude Code settings document with our two entries merged in (old own entries removed,
// new ones at the list ends; every other member as it was).
qv::Result<qv::Json> merged_claude_settings(qv::Json doc);
// The Codex hooks document with our three entries merged in.
qv::Result<qv::Json> merged_codex_hooks(qv::Json doc);

// Merges our entries into the Claude Code settings file at `path` (created with its folders
// when missing), written back whole with sorted keys. A file that cannot be read or parsed, or
// whose shape is not what Claude Code writes, fails and is left as it was.
qv::Result<void> merge_claude_settings(const std::filesystem::path& path);
// The same for the Codex hooks file at `path`.
qv::Result<void> write_codex_hooks(const std::filesystem::path& path);

// Wires the registered folder `folder`. An error means the wiring stopped early (the folder does
// not resolve or is not registered, no HOME, the shim or the start-up file could not be written);
// every other problem is a note in the report.
qv::Result<InstallReport> connect(const std::filesystem::path& folder);

}  // namespace agents
