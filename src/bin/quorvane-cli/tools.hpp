#pragma once
// Every command except mcp-stdio becomes exactly one MCP tool call: a tool name and one JSON
// object of arguments. Simple commands map their options one to one onto members (keyed by the
// argument's id); plan and chat writes and updates start from a payload object (a file, standard
// input or JSON text) and lay their options over it. Runs before any network traffic.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bin/quorvane-cli/surface.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tools {

struct ToolCall {
  std::string name;
  qv::Json arguments;  // always an object
};

// The tool call of a command (never mcp-stdio); a payload file of "-" is read from standard
// input.
qv::Result<ToolCall> tool_call_for(const cli::Command& command);

// The arguments object from a payload: {} when none is given, else the file's, standard input's
// or the JSON text's object.
qv::Result<qv::Json> payload_object(const cli::Payload& payload);

// One argument member: a key and its value when the input was given.
using Pair = std::pair<const char*, std::optional<qv::Json>>;
// The object of the pairs whose value is present, in list order (a later key replaces one).
qv::Json obj(const std::vector<Pair>& pairs);
// Stores the text under the key when it is present.
void set_if(qv::Json& object, const char* key, const std::optional<std::string>& text);

}  // namespace tools
