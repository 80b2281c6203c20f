#pragma once
// The repository walk: every file below a root, depth first in directory order, with the ignore
// rules of the common gitignore-aware walkers: hidden names skipped, .ignore files, .gitignore
// files (inside a git repository), the repository's info/exclude file and git's global excludes
// file, each also read from the root's parent folders.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/stat_cache.hpp"

namespace walk {

struct Options {
  // Hidden names and ignore files; off: only entries named ".git" are left out.
  bool standard_filters = true;
  // .gitignore, info/exclude and the global excludes file apply only inside a git repository,
  // and not across the boundary of one; off: they apply everywhere.
  bool require_git = true;
  // Directories (by name) not to descend into; applies only with the standard filters. Called
  // from the pool's threads, several at once.
  std::function<bool(std::string_view name)> skip_dir;
  // Each regular file's status is taken as its folder is listed, by its name in the open folder:
  // far cheaper than a look-up of its whole path later, which threads side by side contend on.
  bool stat_files = false;
};

enum class Kind { File, Symlink };

// A candidate file: a regular file, or a symbolic link (never followed into a directory).
struct Entry {
  std::string rel;              // below the root, "/"-separated
  std::string abs;              // root joined with rel (text: a parsed path costs more than the listing)
  Kind kind;
  std::optional<stat_cache::Stat> stat;  // with Options::stat_files, of a regular file as listed
};

// Every candidate file below `root` in walk order, the folders listed side by side on the
// extraction pool (the order does not depend on it). Unreadable folders are skipped silently.
std::vector<Entry> list(const std::filesystem::path& root, const Options& opts);

// Calls `on_entry` on the calling thread for every entry of list(), in walk order.
void walk(const std::filesystem::path& root, const Options& opts,
          const std::function<void(Entry&&)>& on_entry);

// Whether the walk would leave `rel` out because it, or a folder on the way to it, is ignored
// by ignore files (hidden names not counted).
bool is_ignored(const std::filesystem::path& root, std::string_view rel, bool is_dir,
                const Options& opts);

// git's global excludes file: core.excludesFile from ~/.gitconfig, else from the XDG git config,
// else $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. Empty when there is no home.
std::filesystem::path global_excludes_path();

}  // namespace walk
