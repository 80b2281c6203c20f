#pragma once
// The traces of the product in files and folders of other programs: the MCP entry and prompt
// block in each local agent's configuration, guard scripts and their hook entries, the program's
// own hook entries and shell PATH block, the Codex feature flag, the editor extension's folders
// and cached packages, MCP log folders. The fixed tables of those places and the operations with
// which the purge clears them; the editors' extension folders are also recognised here for the
// uninstall guard.
//
// Files of other programs are edited so that everything else in them survives: a JSON document
// is written back whole (two-space indent, members in byte order, one final line break), a TOML
// or text file is cut and checked, and every rewrite re-reads the file just before it goes to a
// temporary in the same folder that replaces it by a rename keeping its mode. A file that does
// not parse is left untouched. Nothing here fails: every outcome is a line of the report.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvane-sync/integration/made_record.hpp"

namespace purge {

struct PurgeReport;

// One local agent whose configuration can hold the product's MCP entry.
struct AgentTarget {
  std::string name;                            // display text, used in report lines
  std::filesystem::path config;                // the agent's MCP configuration file
  std::optional<std::string> key;              // member holding the MCP servers; none: TOML
  std::optional<std::filesystem::path> prompt; // the agent's global instructions file
};

// Claude Code, Cursor, Devin, Opencode, Codex, in that order, under the home folder.
std::vector<AgentTarget> agent_targets();
// The fifteen editor installation folders under the home folder (".vscode", ...).
std::vector<std::filesystem::path> editor_roots();
// The eight application data folders inside "Library/Application Support" under the home folder.
std::vector<std::filesystem::path> app_data_roots();

// Whether a folder or file name in an editor's extension area belongs to the product:
// "quorvane." or "tolvik." (ASCII case ignored), an optional "vscode-", then "quorvane" or
// "pelmarith", then anything.
bool ext_entry_matches(std::string_view name);

// Of every run of consecutive blank lines (white space only, Unicode white space included) only
// the first remains; every other line stays byte for byte.
std::string collapse_blank_runs(std::string_view text);

// Deletes, with the label "MCP log", every entry below `folder` whose name holds "quorvane"
// (ASCII case ignored), descending `depth` levels into the folders whose names do not.
void walk_for_quorvane(PurgeReport& report, const std::filesystem::path& folder, uint32_t depth);

// The MCP entry and the prompt block of each agent of `agent_targets`.
void clean_agent_targets(PurgeReport& report);
// The guard scripts and the hook entries that run them (Claude Code, Cursor, Cascade, Codex).
void clean_guard_hooks(PurgeReport& report);
// The program's own hook entries ("quorvane-sync notify" and "quorvane-sync catchup") in the
// Claude Code settings and Codex hook files of each folder in `repos` and of the user.
void clean_own_hook_entries(PurgeReport& report, const std::vector<std::filesystem::path>& repos);
// The "# quorvane-sync PATH" block in the user's ".zshrc" and ".bashrc".
void clean_shell_path_block(PurgeReport& report);

// Gives back, byte for byte, each agent file that still holds exactly what connect last wrote
// (deleted when connect created it); and removes the folders the program made, where empty.
void restore_rewritten(PurgeReport& report, const made_record::Record& record);
void remove_made_dirs(PurgeReport& report, const made_record::Record& record);
// The editor extension's folders and cached packages.
void clean_extensions(PurgeReport& report);
// The editors' and the Claude Code CLI's MCP log folders.
void clean_logs(PurgeReport& report);

// What `connect` recorded when it switched Codex's hooks feature on: the configuration file and
// whether it created that file.
struct CodexFlagRecord {
  std::filesystem::path config;
  bool created_file = false;
  // The key went under the user's own "[features]" header instead of a block of its own.
  bool inserted_in_table = false;
};
// The record's file in the state folder.
std::filesystem::path codex_flag_record_path();
// The record, or none when it is missing or unreadable.
std::optional<CodexFlagRecord> read_codex_flag_record();
// Takes out the "[features]" block that `connect` wrote (and the blank line before it), or the
// "hooks = true" line it put under the user's own header, when it is still there unchanged;
// deletes the file when `connect` created it and it holds nothing else.
void clean_codex_feature_flag(PurgeReport& report, const std::optional<CodexFlagRecord>& record);

// The TOML text without every table whose header names `table` or one of its sub-tables
// (real headers only: not text in comments or strings); trailing comment lines that introduce
// the next table stay. Same text when there is no such header.
std::string toml_without_table(std::string_view text, const std::vector<std::string>& table);

}  // namespace purge
