#pragma once
// `notify --stdin-hook`: the hook event a local agent passes after a tool call that may have
// written files. Finds the paths in it and the registered repository that holds them, wakes the
// daemon, and never prints, fails or syncs by itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace hook_input {

// The file paths an event names: tool_input's file_path, notebook_path and path when they are
// non-empty texts, then the files of the patch markers in tool_input.command; sorted by bytes,
// without duplicates. Relative paths are taken against `cwd`.
std::vector<std::string> event_paths(const qv::Json& event, const std::filesystem::path& cwd);

// The body to post to /notify for an event read from standard input, or none when there is
// nothing to wake (input that is not UTF-8 or not JSON, no registered repository). `cwd` is the
// current folder (none when it cannot be read).
std::optional<qv::Json> wake_body(std::string_view input, const std::optional<std::filesystem::path>& cwd);

// Reads standard input, posts the body when there is one, ignores the answer.
void run();

}  // namespace hook_input
