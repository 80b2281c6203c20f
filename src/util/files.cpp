#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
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

// The random part of a temporary's name: this many bytes as lower-case hex.
constexpr size_t TEMP_RANDOM_BYTES = 6;
// How far a process's start time read from /proc may lie after the true one (the boot time there
// is in whole seconds, the start in clock ticks).
constexpr int64_t START_SLACK_SECS = 2;

// The writer's pid when `entry` is the name of a temporary that write_temp makes for the file
// named `name`: "<name>.<pid>.<12 lower-case hex>.tmp".
std::optional<pid_t> temp_writer(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() + 1 || !entry.starts_with(name) || entry[name.size()] != '.') return std::nullopt;
  std::string_view rest = entry.substr(name.size() + 1);
  if (!rest.ends_with(".tmp")) return std::nullopt;
  rest.remove_suffix(4);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 10 || rest[0] == '0') return std::nullopt;
  const std::string_view pid = rest.substr(0, dot), random = rest.substr(dot + 1);
  if (random.size() != 2 * TEMP_RANDOM_BYTES) return std::nullopt;
  for (char c : random)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  int64_t value = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

// When a process started, in seconds since the epoch, and whether it has ended but not been
// reaped.
struct ProcStart {
  int64_t epoch_secs = 0;
  bool zombie = false;
};

// The start of the process `pid`; none when /proc does not say.
std::optional<ProcStart> process_start(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses itself.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  // Fields 4 (the parent) to 21 come before field 22, the start in clock ticks after the boot.
  std::string skipped;
  for (int field = 4; field <= 21; ++field) fields >> skipped;
  uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  std::ifstream sys("/proc/stat");
  int64_t boot = -1;
  for (std::string l; std::getline(sys, l);) {
    if (l.rfind("btime ", 0) == 0) {
      boot = std::strtoll(l.c_str() + 6, nullptr, 10);
      break;
    }
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0) return std::nullopt;
  return ProcStart{boot + static_cast<int64_t>(ticks / static_cast<uint64_t>(hz)), state == "Z" || state == "X"};
}

// Whether the writer named by a temporary last written at `written` may still be writing it.
// Only a writer that is gone is known not to be: its pid runs no process, or a process that has
// ended, or one that started after the temporary was written (the pid was given to another).
bool writer_may_live(pid_t pid, const struct timespec& written) {
  if (pid <= 0) return true;
  if (pid == ::getpid()) return true;  // another thread of this process
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto start = process_start(pid);
  if (!start) return true;
  if (start->zombie) return false;
  return start->epoch_secs <= static_cast<int64_t>(written.tv_sec) + START_SLACK_SECS;
}

// Removes the temporaries of `path` that writers killed before their rename left behind, so that
// a write cut short never leaves a file beside the user's for good. A live writer's temporary
// stays, and so does anything that is not a regular file of this user with our names' shape.
void remove_stale_temps(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  if (name.empty()) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (const struct dirent* e = ::readdir(d)) {
    const auto pid = temp_writer(e->d_name, name);
    if (!pid) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (writer_may_live(*pid, st.st_mtim)) continue;
    (void)::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// Writes `data` to a new temporary sibling of `path` unique to this writer (pid and random part)
// with `mode`, synced to the disk; its path. Stale temporaries of `path` go first.
qv::Result<fs::path> write_temp(const fs::path& path, std::string_view data, unsigned mode) {
  remove_stale_temps(path);
  fs::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + "." + secure_random::hex(TEMP_RANDOM_BYTES) + ".tmp";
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
