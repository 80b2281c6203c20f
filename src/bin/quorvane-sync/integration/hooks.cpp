#include "bin/quorvane-sync/integration/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/files.hpp"
#include "util/utf8.hpp"

namespace hooks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HEADER =
    "#!/bin/sh\n"
    "# quorvane-sync hook (auto-generated)\n"
    "# Original hook (if any) preserved as \"$0.local\" and runs first.\n"
    "[ -x \"$0.local\" ] && \"$0.local\" \"$@\"\n";

// Each command runs in the background with its output discarded, and only when the program is on
// PATH, so a hook never slows git down or fails it.
std::string command_line(std::string_view args) {
  return "command -v quorvane-sync >/dev/null 2>&1 && quorvane-sync " + std::string(args) + " >/dev/null 2>&1 &\n";
}

constexpr std::string_view REPO = "--repo \"$(git rev-parse --show-toplevel)\"";

std::string body(std::string_view name) {
  const std::string repo(REPO);
  std::string out;
  if (name == "post-checkout") {
    // Git passes the previous head, the new head and "1" for a branch checkout ("0" for files).
    out += "if [ \"$3\" = \"1\" ]; then\n";
    out += command_line("branch-switch " + repo + " --from \"$1\" --to \"$2\"");
    out += "fi\n";
  } else {
    out += command_line("notify " + repo);
  }
  out += command_line("git-sync " + repo);
  out += command_line("git-state-sync " + repo);
  return out;
}

// A file that cannot be read, or holds bytes that are not UTF-8, counts as empty: foreign.
bool is_ours(const fs::path& file) {
  auto text = files::read_file(file);
  return text.ok() && utf8::valid(*text) && text->find(MARKER) != std::string::npos;
}

// Whether `a` and `b` hold the same hook: one file under two names, or two equal copies (a
// link's copy is a link to the same place).
bool same_hook(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  std::error_code ec;
  if (S_ISLNK(sa.st_mode) && S_ISLNK(sb.st_mode)) {
    const fs::path ta = fs::read_symlink(a, ec);
    return !ec && ta == fs::read_symlink(b, ec) && !ec;
  }
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || (sa.st_mode & 07777) != (sb.st_mode & 07777)) return false;
  auto ca = files::read_file(a), cb = files::read_file(b);
  return ca.ok() && cb.ok() && *ca == *cb;
}

// Copies the hook at `from` to the new name `to` (never replacing what stands there), keeping
// its mode; a link is copied as a link.
qv::Result<void> copy_hook(const fs::path& from, const fs::path& to) {
  auto failed = [&](int e) { return qv::fail(std::strerror(e)).context("copy " + from.string() + " to " + to.string()); };
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return failed(errno);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (ec) return failed(ec.value());
    if (::symlink(target.c_str(), to.c_str()) != 0) return failed(errno);
    return {};
  }
  const std::string text = QV_TRY(files::read_file(from));
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (fd < 0) return failed(errno);
  auto written = files::write_all(fd, text);
  if (written.ok() && (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0)) written = failed(errno);
  if (::close(fd) != 0 && written.ok()) written = failed(errno);
  if (!written.ok()) ::unlink(to.c_str());
  return written;
}

// Keeps the hook at `hook` under the new name `local` too, never replacing what stands there: a
// second name for the same file where the file system allows it, else a copy. Ours then replaces
// the original name in one rename, so that name holds a hook at every moment.
qv::Result<void> keep_as_local(const fs::path& hook, const fs::path& local) {
  // Flags 0: a link is given a second name itself, not the file it points at.
  if (::linkat(AT_FDCWD, hook.c_str(), AT_FDCWD, local.c_str(), 0) == 0) return files::sync_dir(local.parent_path());
  const int e = errno;
  if (e != EPERM && e != EOPNOTSUPP && e != EMLINK && e != EXDEV)
    return qv::fail(std::strerror(e)).context("link " + hook.string() + " to " + local.string());
  QV_TRY(copy_hook(hook, local));
  return files::sync_dir(local.parent_path());
}

}  // namespace

std::string script(std::string_view name) { return std::string(HEADER) + body(name) + "exit 0\n"; }

qv::Result<void> install(const fs::path& folder, const std::function<void(std::string_view name)>& before_write) {
  const fs::path dir = folder / ".git" / "hooks";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return qv::fail(folder.string() + " is not a git repository (no .git/hooks)");
  for (std::string_view name : NAMES) {
    const fs::path hook = dir / name;
    fs::path local = hook;
    local += ".local";
    if (fs::exists(fs::symlink_status(hook, ec)) && !is_ours(hook)) {
      if (fs::exists(fs::symlink_status(local, ec)) && same_hook(hook, local)) {
        // An installation cut short between keeping the hook and writing ours: it is kept.
      } else if (fs::exists(fs::symlink_status(local, ec))) {
        // Both are someone's hooks; replacing either would lose one of them.
        std::fprintf(stderr,
                     "quorvane-sync: left .git/hooks/%.*s alone: it is not ours and %.*s.local exists too; "
                     "merge the two to let quorvane-sync install its hook\n",
                     static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()), name.data());
        continue;
      } else {
        QV_TRY(keep_as_local(hook, local));
      }
      std::fprintf(stderr, "quorvane-sync: preserved existing %.*s as %.*s.local\n", static_cast<int>(name.size()),
                   name.data(), static_cast<int>(name.size()), name.data());
    }
    if (before_write) before_write(name);
    QV_TRY(files::write_atomic(hook, script(name), 0755));
    std::fprintf(stderr, "quorvane-sync: installed .git/hooks/%.*s\n", static_cast<int>(name.size()), name.data());
  }
  return {};
}

}  // namespace hooks
