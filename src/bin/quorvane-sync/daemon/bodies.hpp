#pragma once
// The small JSON bodies that local clients post to the daemon, read strictly and directly from
// the text: a key given twice, a value of the wrong type, a missing "repo" or anything after the
// value refuses the body with a message that names the fault and ends with its line and column.
// Also the order of recommendation lists.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace sync_daemon {

// Body of /notify, /register, /git-sync and /git-state-sync.
struct NotifyReq {
  std::string repo;
  std::vector<std::string> paths;
  bool retry = false;
  bool operator==(const NotifyReq&) const = default;
};

// Body of /branch-switch.
struct BranchSwitchReq {
  std::string repo;
  std::string from;
  std::string to;
  bool operator==(const BranchSwitchReq&) const = default;
};

// An object with the record's keys in any order (unknown keys skipped), or an array giving the
// fields by position.
qv::Result<NotifyReq> read_notify_req(std::string_view body);
qv::Result<BranchSwitchReq> read_branch_switch_req(std::string_view body);

// Greater weight first, then the byte-wise smaller slug; stable. `R` has `weight` (unsigned)
// and `slug` (text).
template <class R>
void sort_recommendations(std::vector<R>& list) {
  std::stable_sort(list.begin(), list.end(), [](const R& a, const R& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return std::string_view(a.slug) < std::string_view(b.slug);
  });
}

}  // namespace sync_daemon
