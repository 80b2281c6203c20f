#pragma once
// The local HTTP interface's dispatcher: one function from a method, the raw request target and
// the body text to a status code and a JSON reply, plus the repository resolution and the start
// of a repository's watcher that the repository routes share.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bin/quorvane-sync/daemon/repo_state.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sync_daemon {

// The running watchers by repository (path_key), behind their own lock, which is never held
// together with the state map's. Only `ensure_watched` adds to it; the daemon's shutdown empties
// it, which stops every watcher.
using WatcherMap = qv::Guarded<std::map<std::string, std::shared_ptr<WatchHandle>>>;
using SharedWatchers = std::shared_ptr<WatcherMap>;

struct Reply {
  uint16_t status = 200;
  qv::Json body;
};

// Answers one request. Never fails: refusals are 400 or 404 replies with {"error": text}.
Reply route(const SharedState& state, WatcherMap& watchers, std::string_view method, std::string_view target,
            std::string_view body);

// The registered canonical path of a folder as a client names it (relative to the daemon's
// working folder), or "repo path {}: {}", the registry's refusal, or "sync is disabled for {}".
qv::Result<std::string> resolve_repo(std::string_view repo);

// Starts the repository's watcher unless one runs, and records its HEAD. Refuses a folder that
// is not registered, so that no request can make the daemon watch an arbitrary folder.
qv::Result<void> ensure_watched(const SharedState& state, WatcherMap& watchers, const std::string& repo);

}  // namespace sync_daemon
