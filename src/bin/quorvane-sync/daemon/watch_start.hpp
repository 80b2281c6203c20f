#pragma once
// The daemon's side of a repository's file watcher: the watcher's queue operations land on the
// shared state map under the repository's path.

#include <filesystem>
#include <memory>

#include "bin/quorvane-sync/daemon/repo_state.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "bin/quorvane-sync/daemon/watcher.hpp"
#include "util/result.hpp"

namespace sync_daemon {

// The queue of one repository on the state map.
class StateQueue : public watcher::Queue {
 public:
  StateQueue(SharedState state, std::string repo) : state_(std::move(state)), repo_(std::move(repo)) {}
  void enqueue_full(bool urgent) override;
  void enqueue_paths(std::vector<std::string> paths, bool urgent) override;
  void enqueue_git() override;
  void enqueue_git_state() override;
  std::optional<std::string> swap_last_head(std::optional<std::string> head) override;

 private:
  SharedState state_;
  std::string repo_;
};

// Starts the recursive watcher of the repository folder, feeding the state map (the watcher
// seam). `opts` reaches the notifier (tests lower its limits).
qv::Result<std::shared_ptr<WatchHandle>> start_repo_watcher(const std::filesystem::path& repo, const SharedState& state,
                                                            notifier::Options opts = {});

}  // namespace sync_daemon
