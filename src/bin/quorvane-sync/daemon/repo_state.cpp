#include "bin/quorvane-sync/daemon/repo_state.hpp"

#include "bin/quorvane-sync/config/config.hpp"
#include "util/guarded.hpp"

namespace sync_daemon {

namespace {

qv::Guarded<NowHook>& hook() {
  static qv::Guarded<NowHook> h;
  return h;
}

}  // namespace

Instant now() {
  const NowHook h = *hook().lock();
  return h ? h() : Clock::now();
}

void set_now_hook(NowHook h) { *hook().lock() = std::move(h); }

std::string path_key(std::string_view path) {
  std::string out;
  const bool absolute = !path.empty() && path.front() == '/';
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view comp = path.substr(i, j - i);
    // A leading "." of a relative path is kept, as path components keep it.
    if (!comp.empty() && !(comp == "." && (absolute || !out.empty()))) {
      if (!out.empty() || absolute) out += '/';
      out += comp;
    }
    i = j;
  }
  if (out.empty() && absolute) return "/";
  return out;
}

RepoState& StateMap::Locked::at(const std::string& path) {
  auto [it, fresh] = recs_.try_emplace(path_key(path));
  if (fresh) it->second.path = path;
  return it->second.state;
}

RepoState* StateMap::Locked::find(const std::string& path) {
  auto it = recs_.find(path_key(path));
  return it == recs_.end() ? nullptr : &it->second.state;
}

void stamp_event(RepoState& s, Instant at) {
  s.last_event = at;
  if (!s.first_event) s.first_event = at;
}

void enqueue_full(StateMap& map, const std::string& repo, bool urgent) {
  const Instant t = now();
  auto locked = map.lock();
  RepoState& s = locked.at(repo);
  s.full = true;
  if (urgent) s.urgent = true;
  stamp_event(s, t);
}

void enqueue_paths(StateMap& map, const std::string& repo, std::vector<std::string> paths, bool urgent) {
  const Instant t = now();
  auto locked = map.lock();
  RepoState& s = locked.at(repo);
  if (paths.size() > MAX_PATHS_PER_CALL) {
    s.full = true;
    s.pending.clear();
  } else {
    add_pending(s, std::move(paths));
  }
  if (urgent) s.urgent = true;
  stamp_event(s, t);
}

void enqueue_git(StateMap& map, const std::string& repo) {
  const Instant t = now();
  auto locked = map.lock();
  RepoState& s = locked.at(repo);
  s.git = true;
  stamp_event(s, t);
}

void enqueue_git_state(StateMap& map, const std::string& repo) {
  // The registry is read before the lock is taken.
  auto cfg = config::SyncConfig::load(repo);
  if (!cfg.ok() || !cfg->sync_git_state) return;
  const Instant t = now();
  auto locked = map.lock();
  RepoState& s = locked.at(repo);
  s.git_state = true;
  stamp_event(s, t);
}

std::optional<std::string> swap_last_head(StateMap& map, const std::string& repo, std::optional<std::string> head) {
  auto locked = map.lock();
  RepoState& s = locked.at(repo);
  std::swap(s.last_head, head);
  return head;
}

}  // namespace sync_daemon
