#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "util/safe_read.hpp"
#include "util/secure_random.hpp"

namespace files {

namespace fs = std::filesystem;

namespace {

std::shared_mutex& write_gate() {
  static std::shared_mutex gate;
  return gate;
}
thread_local bool holds_write_gate = false;

// Held for the length of one write, so that a freeze waits for it to finish.
class WriteTurn {
 public:
  WriteTurn() {
    if (!holds_write_gate) lock_ = std::shared_lock(write_gate());
  }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace

void freeze_writes() {
  if (holds_write_gate) return;
  // Never released: the process ends (or only this thread writes) from here on.
  write_gate().lock();
  holds_write_gate = true;
}

qv::Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return qv::fail(qv::ErrorKind::LocalIo, std::strerror(errno)).context("read " + path.string());
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return qv::fail(qv::ErrorKind::LocalIo, std::strerror(e)).context("read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

qv::Result<void> create_dirs(const fs::path& dir) {
  WriteTurn turn;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Missing parents first, each created owner-only: the folders this program makes hold a
  // private repository's paths and the machine's sign-in.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return qv::fail(qv::ErrorKind::LocalIo, std::strerror(errno)).context("create " + dir.string());
  }
  if (!fs::is_directory(dir, ec)) return qv::fail(std::strerror(ENOTDIR)).context("create " + dir.string());
  return {};
}

qv::Result<void> sync_dir(const fs::path& dir) {
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return qv::fail(qv::ErrorKind::LocalIo, std::strerror(errno)).context("sync " + d.string());
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0 && e != EINVAL) return qv::fail(qv::ErrorKind::LocalIo, std::strerror(e)).context("sync " + d.string());
  return {};
}

qv::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return qv::fail(qv::ErrorKind::LocalIo, std::strerror(errno));
    if (n == 0) return qv::fail(qv::ErrorKind::LocalIo, "nothing written");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Writes `data` to a new temporary sibling of `path` unique to this writer (pid and random part)
// with `mode`, synced to the disk; its path.
qv::Result<fs::path> write_temp(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + "." + secure_random::hex(6) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return qv::fail(qv::ErrorKind::LocalIo, std::strerror(errno)).context("write " + tmp.string());
  ::fchmod(fd, mode);
  if (auto w = write_all(fd, data); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::move(w).error().context("write " + tmp.string());
  }
  // The data reaches the disk before the name does, so a crash leaves the old file or the new
  // one, never an empty file under the final name.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return qv::fail(qv::ErrorKind::LocalIo, std::strerror(e)).context("sync " + tmp.string());
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return qv::fail(qv::ErrorKind::LocalIo, std::strerror(e)).context("write " + tmp.string());
  }
  return tmp;
}

// Renames the temporary onto `path` and syncs the folder.
qv::Result<void> commit_temp(const fs::path& tmp, const fs::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return qv::fail(qv::ErrorKind::LocalIo, std::strerror(e)).context("rename " + tmp.string() + " to " + path.string());
  }
  return sync_dir(path.parent_path());
}

// What identifies one version of a file closely enough to see another writer's change.
struct Version {
  bool exists = false;
  struct stat st {};
};

qv::Result<Version> version_of(const fs::path& path) {
  Version v;
  if (::stat(path.c_str(), &v.st) == 0) {
    v.exists = true;
    return v;
  }
  if (errno == ENOENT) return v;
  return qv::fail(qv::ErrorKind::LocalIo, std::strerror(errno)).context("stat " + path.string());
}

bool same_version(const Version& a, const Version& b) {
  if (a.exists != b.exists) return false;
  if (!a.exists) return true;
  return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && a.st.st_size == b.st.st_size &&
         a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec && a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec &&
         a.st.st_ctim.tv_sec == b.st.st_ctim.tv_sec && a.st.st_ctim.tv_nsec == b.st.st_ctim.tv_nsec;
}

}  // namespace

qv::Result<void> write_atomic(const fs::path& path, std::string_view data, unsigned mode) {
  WriteTurn turn;
  const fs::path tmp = QV_TRY(write_temp(path, data, mode));
  return commit_temp(tmp, path);
}

qv::Result<bool> rewrite_foreign(const fs::path& path, const Edit& edit, unsigned new_mode) {
  WriteTurn turn;
  // A start-up file kept in a dotfiles folder is often a link to it: the link must stay.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path real = fs::canonical(path, ec);
    if (ec) {
      // A dangling link: the file is made where it points, so the link stays a link.
      const fs::path to = fs::read_symlink(path, ec);
      if (!ec) real = fs::weakly_canonical(to.is_absolute() ? to : path.parent_path() / to, ec);
      if (ec) return qv::fail(qv::ErrorKind::LocalIo, ec.message()).context(path.string());
    }
    target = std::move(real);
  }
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    const Version before = QV_TRY(version_of(target));
    std::optional<std::string> current;
    if (before.exists) {
      if (!S_ISREG(before.st.st_mode)) return qv::fail(target.string() + ": not a regular file");
      current = QV_TRY(safe_read::regular(target, FOREIGN_LIMIT));
    }
    std::optional<std::string> next = QV_TRY(edit(current));
    if (!next) return false;
    const unsigned mode = before.exists ? static_cast<unsigned>(before.st.st_mode & 07777) : new_mode;
    const fs::path tmp = QV_TRY(write_temp(target, *next, mode));
    // The other program may have written meanwhile: edit its version instead of overwriting it.
    auto after = version_of(target);
    if (attempt < ATTEMPTS && (!after.ok() || !same_version(before, *after))) {
      ::unlink(tmp.c_str());
      continue;
    }
    QV_TRY(commit_temp(tmp, target));
    return true;
  }
}

qv::Result<void> write_foreign(const fs::path& path, std::string_view data, unsigned new_mode) {
  const std::string text(data);
  QV_TRY(rewrite_foreign(
      path, [&](const std::optional<std::string>&) -> qv::Result<std::optional<std::string>> { return text; },
      new_mode));
  return {};
}

}  // namespace files
