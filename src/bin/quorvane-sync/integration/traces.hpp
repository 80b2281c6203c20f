#pragma once
// The traces of the product in files and folders of other programs: the MCP entry and prompt
// block in each local agent's configuration, guard scripts and their hook entries, the editor
// extension's folders and cached packages, MCP log folders. The fixed tables of those places
// and the operations with which the purge clears them; the editors' extension folders are also
// recognised here for the uninstall guard.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace purge {

struct PurgeReport;

// Whether a folder or file name in an editor's extension area belongs to the product:
// "quorvane." or "tolvik." (ASCII case ignored), an optional "vscode-", then "quorvane" or
// "pelmarith", then anything.
bool ext_entry_matches(std::string_view name);

}  // namespace purge
