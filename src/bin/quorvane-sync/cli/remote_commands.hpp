#pragma once
// `quorvane-sync remote`: the switch written here, then the running daemon told through its
// remote routes; every action prints one JSON document.

#include <string_view>

#include "bin/quorvane-sync/cli/surface.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace remote_commands {

// POSTs the body to the daemon's route: the reply's JSON, the daemon's "error" text for a
// refusal, or "daemon unreachable at {} ({}); start it with `quorvane-sync daemon`".
qv::Result<qv::Json> remote_command(std::string_view route, const qv::Json& body);

qv::Result<void> run(const cli::Remote& command);

}  // namespace remote_commands
