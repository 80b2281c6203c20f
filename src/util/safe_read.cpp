#include "util/safe_read.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace safe_read {

namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below refuses it anyway.
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads a descriptor that fstat calls a regular file, up to `limit` bytes.
qv::Result<std::string> read_open(int fd, size_t limit, const std::string& name, struct stat* opened = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return qv::fail(sys_error("stat " + name));
  if (opened) *opened = st;
  if (!S_ISREG(st.st_mode)) return qv::fail(name + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > limit)
    return qv::fail(name + ": larger than " + std::to_string(limit) + " bytes");
  // A regular file opened with O_NONBLOCK reads as usual; clear it all the same.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= limit) {
        // The file grew past the limit while it was read: one more byte tells.
        char probe;
        ssize_t n = ::read(fd, &probe, 1);
        if (n > 0) return qv::fail(name + ": larger than " + std::to_string(limit) + " bytes");
        break;
      }
      out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qv::fail(sys_error("read " + name));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

// Opens `rel` below `dir` one component at a time, never following a link and never taking "..".
int open_by_steps(int dir, std::string_view rel) {
  Fd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return -1;
  while (true) {
    size_t slash = rel.find('/');
    std::string part(rel.substr(0, slash));
    if (part.empty() || part == "." || part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string_view::npos) return ::openat(cur.get(), part.c_str(), READ_FLAGS);
    Fd next(::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    cur = std::move(next);
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

qv::Result<std::string> regular(const std::filesystem::path& path, size_t limit) {
  // The final link is followed here (a user's ~/.gitconfig may be one); the type check is on
  // what was opened.
  Fd fd(::open(path.c_str(), READ_FLAGS & ~O_NOFOLLOW));
  if (fd.get() < 0) return qv::fail(sys_error("open " + path.string()));
  return read_open(fd.get(), limit, path.string());
}

qv::Result<std::string> beneath(const std::filesystem::path& root, std::string_view rel, size_t limit,
                                struct stat* opened) {
  std::string name = (root / std::string(rel)).string();
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return qv::fail(sys_error("open " + root.string()));
  struct open_how how {};
  how.flags = READ_FLAGS;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string path(rel);
  int fd = static_cast<int>(::syscall(SYS_openat2, dir.get(), path.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = open_by_steps(dir.get(), rel);  // old kernel, or a filter
  if (fd < 0) return qv::fail(sys_error("open " + name));
  Fd file(fd);
  return read_open(file.get(), limit, name, opened);
}

}  // namespace safe_read
