#pragma once
// Working-tree changes of the live git state: one GitWorkingChange node for every path that git
// status reports as changed in the index or the working tree, or as untracked, with its status
// letters, staged and unstaged line counts and patches.

#include <cstdint>
#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bin/quorvane-sync/git/state_builder.hpp"

namespace git_state {

// Path -> that file's section of a unified diff, from its "diff --git " line on, "\n" line ends.
using PatchMap = std::map<std::string, std::string>;
// Path as numstat prints it -> (additions, deletions).
using CountMap = std::map<std::string, std::pair<int64_t, int64_t>>;

// One entry of `git status --porcelain=v2` that gets a node.
struct StatusEntry {
  std::string path;  // as git prints it, quotes kept
  char x = '.';      // index letter, '?' when untracked
  char y = '.';      // working-tree letter, '?' when untracked
  bool untracked = false;

  bool operator==(const StatusEntry&) const = default;
};

// The ordinary ("1 ") and untracked ("? ") entries of porcelain-v2 status output, in git's order;
// every other line (unmerged, renamed, headers, ignored) is skipped.
std::vector<StatusEntry> parse_status(std::string_view text);

// Cuts a unified diff into one patch per file, keyed by the path after the header's last " b/"
// (for a quoted header, the quoted path after its last " \"b/").
PatchMap split_diff_by_file(std::string_view diff);

// split_diff_by_file fed one line at a time; a section longer than `cap` bytes keeps only its
// size, so a diff of any length is held in bounded pieces.
class DiffSplitter {
 public:
  explicit DiffSplitter(size_t cap = SIZE_MAX) : cap_(cap) {}
  // One line without its line end.
  void line(std::string_view line);
  // Stores the open section; the results are complete afterwards.
  void finish();

  PatchMap patches;
  std::map<std::string, uint64_t> omitted;  // path -> size of a section over the cap

 private:
  void store();
  size_t cap_;
  std::optional<std::string> path_;
  std::string section_;
  uint64_t size_ = 0;
};

// The patches of `git diff args...`, read as git prints them; sections over VALUE_CAP keep only
// their size. Empty when git fails.
DiffSplitter stream_diff(const std::filesystem::path& repo, const std::vector<std::string>& args);

// Reads numstat output: "added<TAB>deleted<TAB>path" per line; "-" (binary) and other
// non-numbers count 0, a later line for a path replaces an earlier one.
CountMap parse_numstat(std::string_view text);
// `git diff [--cached] --numstat` of the repository, read by parse_numstat; empty on failure.
CountMap numstat_map(const std::filesystem::path& repo, bool staged);

// `git diff --no-index -- /dev/null path` in the repository: the whole file as added lines,
// taken whatever git's exit status; empty when git cannot start. `inert`: the filter arguments
// of gitstate::inert_filter_args when the caller already has them.
std::string untracked_diff(const std::filesystem::path& repo, const std::string& path,
                           const std::optional<std::vector<std::string>>& inert = std::nullopt);

// The working-tree step of the pass: adds a node per status entry. When git status fails, no
// node is added and the failure is recorded in the Builder.
void add_working_changes(Builder& b, const std::filesystem::path& repo);

}  // namespace git_state
