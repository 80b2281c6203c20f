#include "bin/quorvane-sync/config/repo_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "util/files.hpp"

namespace config {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds POLL{25};

qv::Result<int> open_lock_file(const fs::path& state_dir) {
  QV_TRY(files::create_dirs(state_dir));
  const fs::path file = state_dir / RepoLock::FILE_NAME;
  // Never removed: removing a lock file while another process waits on it would let two
  // holders in at once.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return qv::fail(qv::ErrorKind::LocalIo, std::strerror(errno)).context("lock " + file.string());
  return fd;
}

// flock locks belong to the open file description, so two threads of one process that each
// open the file exclude each other as two processes do.
qv::Result<void> lock_fd(int fd, const fs::path& state_dir, std::optional<std::chrono::milliseconds> wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
  for (;;) {
    if (::flock(fd, wait ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return {};
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK || !wait) {
      ::close(fd);
      return qv::fail(qv::ErrorKind::LocalIo, std::strerror(e)).context("lock " + (state_dir / RepoLock::FILE_NAME).string());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return qv::Error::service_wait(RepoLock::BUSY_WAIT, std::string(RepoLock::BUSY));
    }
    std::this_thread::sleep_for(POLL);
  }
}

}  // namespace

qv::Result<RepoLock> RepoLock::acquire(const fs::path& state_dir) {
  const int fd = QV_TRY(open_lock_file(state_dir));
  QV_TRY(lock_fd(fd, state_dir, std::nullopt));
  return RepoLock(fd);
}

qv::Result<RepoLock> RepoLock::acquire_within(const fs::path& state_dir, std::chrono::milliseconds wait) {
  const int fd = QV_TRY(open_lock_file(state_dir));
  QV_TRY(lock_fd(fd, state_dir, wait));
  return RepoLock(fd);
}

qv::Result<RepoLock> RepoLock::acquire_for(const fs::path& state_dir, std::optional<std::chrono::milliseconds> wait) {
  return wait ? acquire_within(state_dir, *wait) : acquire(state_dir);
}

bool RepoLock::is_busy(const qv::Error& e) { return e.kind() == qv::ErrorKind::ServiceWait && e.origin() == BUSY; }

RepoLock::RepoLock(RepoLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RepoLock::~RepoLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock
}

}  // namespace config
