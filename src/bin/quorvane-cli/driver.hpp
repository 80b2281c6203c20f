#pragma once
// The life of one quorvane-cli process: parse the command line, find the gateway and the
// credential in the machine's sign-in, then either hand the process to the MCP stdio bridge or
// make exactly one MCP tool call and print its answer. Never signs in and writes no file.

#include <string>
#include <vector>

#include "bin/quorvane-cli/surface.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace driver {

// Runs the command line; the process's exit status (a failure is one line on standard error
// beginning "quorvane: ", and status 1).
int main(const std::vector<std::string>& argv);

// Runs a parsed command.
qv::Result<void> run(const cli::Cli& cli);

// The answer of a tools/call reply: the first content item's text, or the failure it reports.
qv::Result<std::string> result_text(const qv::Json& reply);
// What standard output gets for a result text: the text and a line feed, or with `json` the
// text's JSON value (an object with "text" when it is none) written pretty.
std::string rendered(const std::string& result_text, bool json);

// scheme://host:port of an http or https URL (lower case, default port filled in); none for any
// other text.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace driver
