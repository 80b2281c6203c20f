/*
 * Turns file events into queued work for one repository. The notifier hands each delivery to the
 * handler, which makes the paths relative to the repository, sorts them into git bookkeeping,
 * ignore files and ordinary files, and then queues the matching jobs once per delivery. Where
 * events cannot tell which files are affected, it queues a full pass instead of a list of paths.
 * The folder filter used when watching starts must let through each git folder that the
 * classification relies on, or those events never arrive.
 */
#include "bin/quorvane-sync/daemon/watcher.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "bin/quorvane-sync/git/gitstate.hpp"
#include "filters/filters.hpp"
#include "lang/lang.hpp"
#include "util/utf8.hpp"

namespace watcher {

namespace fs = std::filesystem;

namespace {

// This list belongs to the watcher: the extraction engine's own skip list is a different one.
constexpr std::array<std::string_view, 9> SKIPPED_TOP = {"venv",  "dist",      ".venv",       ".next",       "build",
                                                          "target", ".quorvane", "__pycache__", "node_modules"};

// Collected over a whole delivery, so many events of one kind queue one job.
struct GitFlags {
  bool head = false, git = false, state = false;
  bool ignore = false;  // the repository's own exclude file
};

// Files whose patterns decide which files the walk takes, at any depth.
bool is_ignore_file(std::string_view name) { return name == ".gitignore" || name == ".ignore"; }

// What a change of `text` (a path inside ".git", "/"-separated) means; the first row that
// matches decides.
GitFlags classify_git(const std::vector<std::string>& parts, std::string_view text) {
  // Only the checkout's own HEAD asks for a head check; ".git/logs/HEAD" has three parts and falls
  // through to the logs row, which marks live state alone.
  if (parts.size() == 2 && parts[1] == "HEAD") return {true, true, true};
  // The shortest texts matched below, ".git/refs/" and ".git/index", have 10 characters, so
  // anything shorter cannot match.
  if (text.size() < 10) return {};
  if (text.starts_with(".git/refs/")) return {false, true, true};
  if (text == ".git/index" || text == ".git/config" || text == ".git/MERGE_HEAD") return {false, false, true};
  if (text == ".git/packed-refs") return {false, true, true};
  if (text == ".git/info/exclude") return {false, false, true, true};
  if (text.starts_with(".git/logs/") || text.starts_with(".git/worktrees/")) return {false, false, true};
  return {};
}

std::string joined_text(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    utf8::append_lossy(out, parts[i]);
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The last component of the absolute path, when it is an ordinary name.
std::optional<std::string> file_name(const fs::path& p) {
  std::optional<std::string> last;
  for (const auto& c : p) {
    const std::string& s = c.native();
    if (s.empty() || s == "/") continue;
    last = s;
  }
  if (!last || *last == ".." || *last == ".") return std::nullopt;
  return last;
}

// Looks at the last name only. A file in a known language is kept even if its name also counts as
// media or binary, but the hidden, secret and machine-output tests come first and cannot be
// overridden.
bool passes_name_filters(const fs::path& abs) {
  auto name = file_name(abs);
  if (!name || !utf8::valid(*name) || name->starts_with('.')) return false;
  if (filters::is_secret_file(*name) || filters::is_machine_output(*name)) return false;
  return lang::from_path(abs).has_value() || !filters::is_media_or_binary(*name);
}

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    if (s.empty()) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

bool skipped_top_folder(std::string_view first_component) {
  return std::find(SKIPPED_TOP.begin(), SKIPPED_TOP.end(), first_component) != SKIPPED_TOP.end();
}

bool worth_watching(std::string_view rel_dir) {
  if (rel_dir.empty()) return true;
  std::string_view first = rel_dir.substr(0, rel_dir.find('/'));
  if (first == ".git") {
    // Matches whole components: ".git/refs" and ".git/refs/heads" pass, ".git/refs2" does not. The
    // equality test comes first, so the index is within the text when it is read.
    auto under = [&](std::string_view dir) {
      return rel_dir == dir || (rel_dir.starts_with(dir) && rel_dir[dir.size()] == '/');
    };
    // ".git" itself is needed for HEAD, index and packed-refs, and ".git/info" for the exclude
    // file; the object store stays unwatched.
    return rel_dir == ".git" || under(".git/refs") || under(".git/logs") || under(".git/worktrees") ||
           rel_dir == ".git/info";
  }
  if (skipped_top_folder(first)) return false;
  // A nested checkout's ".git" holds nothing that becomes work, only objects and bookkeeping.
  return !(rel_dir.ends_with("/.git") || rel_dir.find("/.git/") != std::string_view::npos);
}

GitQueries GitQueries::real() {
  return {[](const fs::path& repo) { return gitstate::position(repo).head; },
          [](const fs::path& repo, std::string_view from, std::string_view to) {
            return gitstate::diff_paths(repo, from, to);
          }};
}

Handler::Handler(fs::path repo, std::shared_ptr<Queue> queue, GitQueries git, std::function<void(const std::string&)> log)
    : repo_(std::move(repo)), repo_parts_(components(repo_)), queue_(std::move(queue)), git_(std::move(git)),
      log_(std::move(log)) {}

std::optional<std::vector<std::string>> Handler::relative(const fs::path& p) const {
  // Compares component by component, so "/a/repo2" is not taken to be inside "/a/repo". The
  // repository folder itself gives an empty list, which is different from no result.
  std::vector<std::string> parts = components(p);
  if (parts.size() < repo_parts_.size() || !std::equal(repo_parts_.begin(), repo_parts_.end(), parts.begin()))
    return std::nullopt;
  parts.erase(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(repo_parts_.size()));
  return parts;
}

void Handler::recheck_everything(const std::string& reason) const {
  std::string line = "quorvane-sync: " + repo_.string() + ": file events were lost (" + reason + "); rechecking every file";
  if (log_) log_(line);
  else std::fprintf(stderr, "%s\n", line.c_str());
  queue_->enqueue_full(false);
  queue_->enqueue_git();
  queue_->enqueue_git_state();
}

void Handler::head_check() const {
  std::optional<std::string> now = git_.head ? git_.head(repo_) : std::nullopt;
  // Swapped before any of the returns below, so the next check compares against this position
  // whatever this one decides.
  std::optional<std::string> before = queue_->swap_last_head(now);
  if (!now) return queue_->enqueue_paths({}, true);
  // With no earlier commit there is nothing to diff from, so every file is checked. An unchanged
  // commit, as when switching to a branch at the same one, only makes the pending work urgent.
  if (!before) return queue_->enqueue_full(true);
  if (*before == *now) return queue_->enqueue_paths({}, true);
  auto changed = git_.diff ? git_.diff(repo_, *before, *now) : std::nullopt;
  // A failed diff must not pass for an empty one, or the files that differ between the commits
  // would be missed.
  if (!changed) return queue_->enqueue_full(true);
  queue_->enqueue_paths(std::move(*changed), true);
}

void Handler::operator()(const notifier::Delivery& d) const {
  // After a loss the listed paths cannot be taken as complete, so they are not looked at.
  if (d.error) return recheck_everything(*d.error);
  if (d.rescan) return recheck_everything("the OS asked for a rescan");

  GitFlags flags;
  std::vector<std::string> paths;
  for (const auto& p : d.paths) {
    auto parts = relative(p);
    if (!parts) continue;
    if (!parts->empty()) {
      std::string first = utf8::lossy((*parts)[0]);
      if (first == ".git") {
        GitFlags f = classify_git(*parts, joined_text(*parts));
        flags.head |= f.head;
        flags.git |= f.git;
        flags.state |= f.state;
        flags.ignore |= f.ignore;
        continue;
      }
      if (skipped_top_folder(first)) continue;
      // A changed pattern can take in or leave out any file of the tree, and no event names
      // those files: only a full pass finds them.
      if (is_ignore_file(parts->back())) {
        // This has to come before the name filters, which drop names that start with a dot.
        flags.ignore = true;
        flags.state = true;
        continue;
      }
    }
    if (!passes_name_filters(p)) continue;
    paths.push_back(joined_text(*parts));
    flags.state = true;
  }

  // A folder that went away took its files with it, and no event names them: only a full pass
  // finds which of them the graph still holds.
  bool folder_gone = false;
  for (const auto& f : d.folders_left) {
    auto parts = relative(f);
    // The repository folder itself, git's folders and skipped top folders do not count, so
    // deleting "build" queues no full pass.
    if (parts && !parts->empty() && (*parts)[0] != ".git" && !skipped_top_folder((*parts)[0])) folder_gone = true;
  }

  if (flags.head) head_check();
  if (flags.git) queue_->enqueue_git();
  if (flags.state) queue_->enqueue_git_state();
  if (folder_gone || flags.ignore) queue_->enqueue_full(false);
  if (!paths.empty()) queue_->enqueue_paths(std::move(paths), false);
}

qv::Result<std::unique_ptr<Watcher>> start(const fs::path& repo, std::shared_ptr<Queue> queue, notifier::Options opts,
                                           GitQueries git) {
  // A filter set by the caller is kept.
  if (!opts.descend) opts.descend = worth_watching;
  // The log function is copied here because the options are moved away on the next line. The
  // callback and the returned watcher share the handler, so it lives as long as either needs it.
  auto handler = std::make_shared<Handler>(repo, std::move(queue), std::move(git), opts.log);
  auto n = notifier::Notifier::start(repo, std::move(opts), [handler](const notifier::Delivery& d) { (*handler)(d); });
  if (!n) return std::move(n).error();
  return std::make_unique<Watcher>(std::move(*n), std::move(handler));
}

}  // namespace watcher
