#pragma once
// A recursive file-change notifier for one folder tree, built on inotify. It reports changed
// paths in batches on a thread of its own: watches are added for new sub-folders as they appear
// (with the files created in them before their watch existed found by a scan), removed with the
// folders that leave the tree, and symbolic links are never followed, so nothing outside the
// tree is ever watched. A lost-events overflow becomes a delivery with the rescan flag.
//
// When the system's inotify limits are reached (watches per user, instances per user), the
// notifier keeps going: it says so once in the log with the number it needed and how to raise
// the limit, watches what it can, and rechecks the rest of the tree periodically by comparing
// file metadata, so no change goes unseen. It never opens a file; folders are read with
// O_DIRECTORY | O_NOFOLLOW.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace notifier {

// One delivery to the callback: an error, or a batch of changed absolute paths (files and
// folders alike, created, modified, removed or moved, in the order seen, each once).
struct Delivery {
  std::vector<std::filesystem::path> paths;
  bool rescan = false;               // events were lost: everything may have changed
  // Folders of `paths` that were moved away or vanished between rechecks: the files below them
  // went too, though no event names them.
  std::vector<std::filesystem::path> folders_left;
  std::optional<std::string> error;  // the notifier's own failure, as a message
};

using Callback = std::function<void(const Delivery&)>;

struct Options {
  // Which sub-folders (relative to the root, "/"-separated) to watch and recheck; a folder left
  // out is not entered at all, though changes of its own entry in its parent are still reported.
  std::function<bool(std::string_view rel_dir)> descend;
  // A lower watch limit than the kernel's (0: the kernel's only); tests use it to reach the
  // fallback without touching the system-wide setting.
  size_t max_watches = 0;
  // Behave as if the instance limit were reached (tests).
  bool no_instance = false;
  // Shortest pause between two periodic rechecks; the pause grows with the cost of a recheck.
  std::chrono::milliseconds recheck_floor{5000};
  // Where the notifier's log lines go (one line each, without line end); standard error when empty.
  std::function<void(const std::string&)> log;
};

class Notifier {
 public:
  // Starts watching `root` (an existing folder). Fails only when the root cannot be watched or
  // read at all; reaching a system limit is not a failure (see the file comment).
  static qv::Result<std::unique_ptr<Notifier>> start(std::filesystem::path root, Options opts, Callback cb);
  // Stops the thread; no delivery runs after it returns.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Folders watched through inotify right now.
  size_t watch_count() const;
  // True while part of the tree (or all of it) is rechecked periodically instead of watched.
  bool rechecking() const;

  struct Impl;

 private:
  explicit Notifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The kernel's inotify limits, as read from /proc (absent when unreadable).
std::optional<size_t> max_user_watches();
std::optional<size_t> max_user_instances();

}  // namespace notifier
