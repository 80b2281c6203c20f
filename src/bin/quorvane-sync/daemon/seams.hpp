#pragma once
// The points where the daemon calls work that other modules provide: the sync pass, the git
// history sync, the live git state sync, registration with the service, the file watcher and
// the recommendations route. Each is a plain function value in `seams()`, filled with its
// default by `install_default_seams()` before the daemon starts its threads; a module that
// provides one sets it there. An empty git job or registration is "not built into this program":
// the worker then records nothing for it and says so in the log, never a success.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/daemon/repo_state.hpp"
#include "bin/quorvane-sync/jobs/syncjob.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace sync_daemon {

// A running file watcher; dropping the last reference stops it.
struct WatchHandle {
  virtual ~WatchHandle() = default;
};

// Starts the recursive watcher of one registered repository. Its thread feeds the queue through
// `enqueue_paths`, `enqueue_full`, `enqueue_git`, `enqueue_git_state` and `swap_last_head` on
// `state`, with `repo` as the repository path.
using StartWatcher =
    std::function<qv::Result<std::shared_ptr<WatchHandle>>(const std::filesystem::path& repo, const SharedState& state)>;

// One repository's sync pass: a full pass without `paths`, else over exactly those paths;
// `progress` is called with (elements queued, nodes written, relationships written).
using SyncPass = std::function<qv::Result<syncjob::SyncSummary>(
    const std::filesystem::path& repo, const std::optional<std::vector<std::filesystem::path>>& paths,
    const push_router::Progress& progress)>;

// What a git history sync or a live git state sync uploaded; `files` are the file paths that the
// uploaded commits changed (history only).
struct GitJobResult {
  push_router::PushTotals totals;
  std::vector<std::string> files;
};
using GitJob =
    std::function<qv::Result<GitJobResult>(const std::filesystem::path& repo, const config::SyncConfig& cfg)>;

// The service's answer to a registration.
struct Registration {
  std::string repo_id;
  std::optional<std::string> org_id;
};
using RegisterRepo =
    std::function<qv::Result<Registration>(const std::string& api_url, const std::filesystem::path& repo)>;

// GET /recommendations...: the reply object for the whole request target.
using RecommendationsRoute = std::function<qv::Json(StateMap& state, std::string_view target)>;

struct Seams {
  SyncPass sync_pass;
  GitJob git_history;  // empty: not built into this program
  GitJob git_state;    // empty: not built into this program
  RegisterRepo register_repo;  // empty: not built into this program
  StartWatcher start_watcher;  // empty: no file events; work arrives through the local interface
  RecommendationsRoute recommendations;  // empty: an unknown route
  // The uninstall guard's arming, the first step of start-up; it is handed the function that
  // stops the daemon's work and returns the guard's thread (empty when not armed), which the
  // daemon stops at shutdown. Set by the program above the daemon; empty: no guard.
  std::function<std::jthread(std::function<void()> stop_work)> arm_uninstall_guard;
};

// The process's seams. Set them before the daemon's threads start.
Seams& seams();
// Fills every seam with what this program provides.
void install_default_seams();

}  // namespace sync_daemon
