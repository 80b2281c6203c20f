#pragma once
// The status object of one repository, as GET /status lists it.

#include <string>

#include "bin/quorvane-sync/daemon/repo_state.hpp"
#include "util/json.hpp"

namespace sync_daemon {

// The repository's status at `at` from its record, its stored sync state and its upload history.
// Called with the state lock held; never fails.
qv::Json status_json(const std::string& repo, const RepoState& s, Instant at);

}  // namespace sync_daemon
