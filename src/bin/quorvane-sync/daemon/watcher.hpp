#pragma once
// The file watcher of one repository: a recursive notifier on its folder and the event handler
// that sorts each delivery into queued work. An ordinary file of the working tree becomes a
// pending path, a change inside ".git" a git-history sync, a live git-state sync or a check of
// HEAD, and any sign of lost events a full recheck. The handler runs no sync itself, returns
// nothing and never fails.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvane-sync/daemon/notifier.hpp"
#include "util/result.hpp"

namespace watcher {

// The top-level folders whose contents never become work ("node_modules", "build", ...).
bool skipped_top_folder(std::string_view first_component);

// Whether the notifier needs to enter the folder (relative to the repository, "/"-separated):
// not the skipped top-level folders, and inside ".git" only the parts the handler reads (refs,
// logs, worktrees); no ".git" folder of a nested checkout.
bool worth_watching(std::string_view rel_dir);

// The queue operations of one repository, as the handler uses them.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual void enqueue_full(bool urgent) = 0;
  virtual void enqueue_paths(std::vector<std::string> paths, bool urgent) = 0;
  virtual void enqueue_git() = 0;
  // Does nothing when the repository's settings leave live git state off.
  virtual void enqueue_git_state() = 0;
  // Records `head` as the last seen HEAD and returns the one recorded before.
  virtual std::optional<std::string> swap_last_head(std::optional<std::string> head) = 0;
};

// The git queries of the head check.
struct GitQueries {
  // The head commit id; none without ".git" or when git gives no answer.
  std::function<std::optional<std::string>(const std::filesystem::path& repo)> head;
  // The paths changed between two commits; none when git gives no answer.
  std::function<std::optional<std::vector<std::string>>(const std::filesystem::path& repo, std::string_view from,
                                                        std::string_view to)>
      diff;

  // The daemon's own: `gitstate::snapshot` and `gitstate::diff_paths`.
  static GitQueries real();
};

// The event handler of one repository, bound to its path and its queue.
class Handler {
 public:
  Handler(std::filesystem::path repo, std::shared_ptr<Queue> queue, GitQueries git = GitQueries::real(),
          std::function<void(const std::string&)> log = {});

  void operator()(const notifier::Delivery& d) const;

 private:
  void recheck_everything(const std::string& reason) const;
  void head_check() const;
  // The path relative to the repository as components; none when it lies outside.
  std::optional<std::vector<std::string>> relative(const std::filesystem::path& p) const;

  std::filesystem::path repo_;
  std::vector<std::string> repo_parts_;
  std::shared_ptr<Queue> queue_;
  GitQueries git_;
  std::function<void(const std::string&)> log_;
};

// A running watcher: stops when destroyed.
class Watcher {
 public:
  Watcher(std::unique_ptr<notifier::Notifier> n, std::shared_ptr<Handler> h)
      : handler_(std::move(h)), notifier_(std::move(n)) {}
  notifier::Notifier& notifier() { return *notifier_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<notifier::Notifier> notifier_;  // destroyed first: no delivery outlives the handler
};

// Starts watching the repository folder, feeding `queue`. `opts.descend` defaults to
// `worth_watching`. Fails with the notifier's message when the folder cannot be watched at all.
qv::Result<std::unique_ptr<Watcher>> start(const std::filesystem::path& repo, std::shared_ptr<Queue> queue,
                                           notifier::Options opts = {}, GitQueries git = GitQueries::real());

}  // namespace watcher
