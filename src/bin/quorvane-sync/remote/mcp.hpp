#pragma once
// A remote session's own MCP configuration: the product's server entry taken from the user's
// agent configuration, with the session's scope root added, written to a private file.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace remote::mcp {

// The file's content parsed as JSON (with a nesting limit), or none when it cannot be read or
// is not valid JSON.
std::optional<qv::Json> read_json(const std::filesystem::path& path);

// The first product entry of an MCP servers object, by name in byte order: a child-process entry
// whose command's file stem starts with "quorvane" and whose args hold "mcp-stdio", or an entry
// with a "url" whose name holds "quorvane" in any case. Anything but a non-empty object: none.
std::optional<std::pair<std::string, qv::Json>> find_in(const std::optional<qv::Json>& servers);

// The product entry for a session in `folder`: the folder's project entry in `.claude.json` of
// the agent home, else the `.mcp.json` of the folder and its ancestors up to the registered
// repository that holds it (never above it, where another user may write), else the top-level
// servers of `.claude.json`.
std::optional<std::pair<std::string, qv::Json>> find_product_entry(const std::filesystem::path& agent_home,
                                                                    const std::filesystem::path& folder,
                                                                    const std::vector<std::filesystem::path>& repos);

// The configuration document: {"mcpServers": {name: entry with the scope root added}}.
qv::Json session_document(const std::string& name, qv::Json entry, const std::string& scope_root);

// Writes the document pretty-printed with a final newline to `file`, created or truncated with
// mode 0600 (set again on an existing file), its folder created 0700. Errors "create {}" or
// "write {}" under "write the session's Quorvane MCP config".
qv::Result<void> write_config(const std::filesystem::path& file, const qv::Json& document);

}  // namespace remote::mcp
