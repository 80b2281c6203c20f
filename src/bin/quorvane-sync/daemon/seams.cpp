#include "bin/quorvane-sync/daemon/seams.hpp"

namespace sync_daemon {

Seams& seams() {
  static Seams s;
  return s;
}

void install_default_seams() {
  Seams& s = seams();
  s.sync_pass = [](const std::filesystem::path& repo, const std::optional<std::vector<std::filesystem::path>>& paths,
                   const push_router::Progress&) { return syncjob::run_sync(repo, paths); };
}

}  // namespace sync_daemon
