#pragma once
// Exclusive use of one repository's sync state (its manifest, sync state, stat cache, git sync
// records) between processes and between threads: an flock on "sync.lock" in the repository's
// state folder. A sync job holds it from reading the manifest to committing what the service
// accepted, so that two jobs (the daemon's and a hook's inline fallback, say) never interleave
// their uploads and commits and leave a manifest that names content the service does not hold.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace config {

class RepoLock {
 public:
  static constexpr const char* FILE_NAME = "sync.lock";
  // The text of the failure when the lock stayed taken for the whole wait.
  static constexpr std::string_view BUSY = "another quorvane-sync process is syncing this repository";
  // The wait that failure asks for before the next try.
  static constexpr std::chrono::seconds BUSY_WAIT{5};

  // Waits as long as the other holder takes; creates the state folder.
  static qv::Result<RepoLock> acquire(const std::filesystem::path& state_dir);
  // Gives up after `wait` with a wait to retry after (ErrorKind::ServiceWait, BUSY_WAIT) whose
  // message is BUSY: the other holder's job is not a failure of this one.
  static qv::Result<RepoLock> acquire_within(const std::filesystem::path& state_dir, std::chrono::milliseconds wait);
  // acquire_within with a wait, acquire without one.
  static qv::Result<RepoLock> acquire_for(const std::filesystem::path& state_dir,
                                          std::optional<std::chrono::milliseconds> wait);
  // Whether `e` is acquire_within's failure: another holder, not a fault of the job.
  static bool is_busy(const qv::Error& e);

  RepoLock(RepoLock&& other) noexcept;
  RepoLock& operator=(RepoLock&&) = delete;
  RepoLock(const RepoLock&) = delete;
  ~RepoLock();

 private:
  explicit RepoLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace config
