#pragma once
// Reflog entries of the live git state: one GitReflogEntry node for each line of the last 200
// lines of each ref log that an earlier pass has not seen, and the record of lines seen.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bin/quorvane-sync/git/state_builder.hpp"

namespace git_state {

// Ref name -> digests of the log lines seen, both in byte order.
using SeenMap = std::map<std::string, std::set<std::string>>;

// Lines of a log file looked at per pass, and the most digests remembered per ref.
inline constexpr size_t REFLOG_WINDOW = 200;
inline constexpr size_t REFLOG_SEEN_CAP = 500;

// Adds a node per unseen line of the window of one ref's log text and returns the ref's new seen
// set: the old set and the window's digests, or the window's alone when the two together pass
// REFLOG_SEEN_CAP.
std::set<std::string> reflog_window(Builder& b, const std::string& ref, std::string_view log,
                                    const std::set<std::string>& old);

// Appends (ref name, file) for every file below `dir`, ref names relative to `base` with "/".
void walk(const std::filesystem::path& base, const std::filesystem::path& dir,
          std::vector<std::pair<std::string, std::filesystem::path>>& out, int depth = 0);

// The reflog step: nodes for the unseen lines of .git/logs/HEAD and every ref log below
// .git/logs/refs, and the new seen map. Never fails; leaves no "reflog" key set in the Builder.
SeenMap extract_reflog(const std::filesystem::path& repo, Builder& b, const SeenMap& previous);

}  // namespace git_state
