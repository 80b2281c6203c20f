#include "bin/quorvane-sync/integration/hooks.hpp"

#include <fcntl.h>
#include <stdio.h>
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

// Renames without ever replacing what stands at `to`.
qv::Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EINVAL || errno == ENOSYS) {
    // File systems without the flag: a hard link fails as well when the name is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
  }
  return qv::fail(std::strerror(errno)).context("rename " + from.string() + " to " + to.string());
}

}  // namespace

std::string script(std::string_view name) { return std::string(HEADER) + body(name) + "exit 0\n"; }

qv::Result<void> install(const fs::path& folder) {
  const fs::path dir = folder / ".git" / "hooks";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return qv::fail(folder.string() + " is not a git repository (no .git/hooks)");
  for (std::string_view name : NAMES) {
    const fs::path hook = dir / name;
    fs::path local = hook;
    local += ".local";
    if (fs::exists(fs::symlink_status(hook, ec)) && !is_ours(hook)) {
      if (fs::exists(fs::symlink_status(local, ec))) {
        // Both are someone's hooks; replacing either would lose one of them.
        std::fprintf(stderr,
                     "quorvane-sync: left .git/hooks/%.*s alone: it is not ours and %.*s.local exists too; "
                     "merge the two to let quorvane-sync install its hook\n",
                     static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()), name.data());
        continue;
      }
      QV_TRY(rename_no_replace(hook, local));
      std::fprintf(stderr, "quorvane-sync: preserved existing %.*s as %.*s.local\n", static_cast<int>(name.size()),
                   name.data(), static_cast<int>(name.size()), name.data());
    }
    QV_TRY(files::write_atomic(hook, script(name), 0755));
    std::fprintf(stderr, "quorvane-sync: installed .git/hooks/%.*s\n", static_cast<int>(name.size()), name.data());
  }
  return {};
}

}  // namespace hooks
