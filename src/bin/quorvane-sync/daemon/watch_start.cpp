/*
 * Connects a file watcher to the daemon's state map: each queue operation the watcher calls is
 * passed on to the free function of the same name, with the shared state and the repository path
 * filled in.
 */
#include "bin/quorvane-sync/daemon/watch_start.hpp"

namespace sync_daemon {

namespace {

// Owns the watcher, so dropping the last handle destroys it.
struct RepoWatch : WatchHandle {
  explicit RepoWatch(std::unique_ptr<watcher::Watcher> w) : watcher(std::move(w)) {}
  std::unique_ptr<watcher::Watcher> watcher;
};

}  // namespace

// The qualified name is needed: inside the class a plain enqueue_full would find this member
// instead of the free function.
void StateQueue::enqueue_full(bool urgent) { sync_daemon::enqueue_full(*state_, repo_, urgent); }
void StateQueue::enqueue_paths(std::vector<std::string> paths, bool urgent) {
  sync_daemon::enqueue_paths(*state_, repo_, std::move(paths), urgent);
}
void StateQueue::enqueue_git() { sync_daemon::enqueue_git(*state_, repo_); }
void StateQueue::enqueue_git_state() { sync_daemon::enqueue_git_state(*state_, repo_); }
std::optional<std::string> StateQueue::swap_last_head(std::optional<std::string> head) {
  return sync_daemon::swap_last_head(*state_, repo_, std::move(head));
}

qv::Result<std::shared_ptr<WatchHandle>> start_repo_watcher(const std::filesystem::path& repo, const SharedState& state,
                                                            notifier::Options opts) {
  auto w = watcher::start(repo, std::make_shared<StateQueue>(state, repo.string()), std::move(opts));
  if (!w) return std::move(w).error();
  return std::shared_ptr<WatchHandle>(std::make_shared<RepoWatch>(std::move(*w)));
}

}  // namespace sync_daemon
