#include "identity/repo_key.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "util/env.hpp"
#include "util/files.hpp"
#include "util/secure_random.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace repo_key {

namespace fs = std::filesystem;

namespace {

// An empty value would put every state file relative to the working directory, so it counts
// as unset like a missing one.
std::optional<std::string> usable_env(const char* name) {
  auto v = env::get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> read_id(const fs::path& file) {
  auto content = files::read_file(file);
  if (!content.ok() || !utf8::valid(*content)) return std::nullopt;
  const std::string_view id = text::trim_unicode(*content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Creates `path` (which must not exist) holding exactly `data`; false on any failure, leaving
// nothing behind.
bool write_new_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = files::write_all(fd, data).ok();
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace

fs::path home_dir() {
  if (auto h = usable_env("HOME")) return fs::path(*h);
  if (auto h = usable_env("USERPROFILE")) return fs::path(*h);
  return fs::path(".");
}

fs::path state_home() { return home_dir() / ".quorvane"; }

std::string machine_id() {
  const fs::path file = state_home() / "machine-id";
  if (auto id = read_id(file)) return *id;

  const std::string fresh = uuid::v4();
  (void)files::create_dirs(file.parent_path());
  // A temporary unique to this writer: concurrent creators never write into one file.
  fs::path tmp = file;
  tmp += "." + std::to_string(::getpid()) + "." + secure_random::hex(6) + ".tmp";
  if (!write_new_file(tmp, fresh)) return fresh;

  // The first id to land wins: creators that lose the race adopt it, so every process of the
  // machine agrees. A blank or unreadable file in the way is replaced.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      if (auto id = read_id(file)) {
        ::unlink(tmp.c_str());
        return *id;
      }
    } else if (err != EINVAL && err != ENOSYS) {
      ::unlink(tmp.c_str());
      return fresh;
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return fresh;
    }
  }
  if (auto id = read_id(file)) return *id;
  return fresh;
}

std::string canonical_key(const fs::path& path) {
  // The system would resolve only the part before an interior NUL, which names another folder.
  if (path.native().find('\0') == std::string::npos) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (real) return utf8::lossy(real.get());
  }
  return utf8::lossy(path.native());
}

std::string dir_key_of(std::string_view canonical) { return text::blake3_hex(canonical).substr(0, 16); }

std::string dir_key(const fs::path& path) { return dir_key_of(canonical_key(path)); }

fs::path state_root_of(std::string_view dir_key) { return state_home() / "repos" / std::string(dir_key) / "state"; }

fs::path repo_state_root(const fs::path& path) { return state_root_of(dir_key(path)); }

fs::path repos_registry_path() { return state_home() / "sync-repos.json"; }

fs::path credentials_path() { return state_home() / "credentials.json"; }

}  // namespace repo_key
