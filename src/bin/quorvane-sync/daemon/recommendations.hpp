#pragma once
// GET /recommendations: the repositories that the repositories known to the daemon refer to and
// that this machine does not sync yet, merged over all of them (or the one "?repo=" names),
// heaviest first. Reads files and runs git; changes nothing.

#include <optional>
#include <string>
#include <string_view>

#include "bin/quorvane-sync/daemon/repo_state.hpp"
#include "util/json.hpp"

namespace sync_daemon {

// The decoded value after the first "?repo=" of the target ("+" a space, "%XX" a byte, any
// other "%" kept), as UTF-8 with invalid bytes replaced; none when absent or empty.
std::optional<std::string> repo_filter(std::string_view target);

// {"ok": true, "recommendations": [{"host"?, "reasons", "slug", "weight"}, ...]}. Never fails.
qv::Json recommendations_json(StateMap& state, std::string_view target);

}  // namespace sync_daemon
