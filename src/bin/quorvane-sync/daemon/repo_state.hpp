#pragma once
// The daemon's record of every repository it has heard of, the shared map that holds them behind
// one lock, and the queue operations through which every producer of work (request handlers,
// file watchers, the remote-session callback, the start-up catch-up) marks work as pending. Only
// the worker takes work and records outcomes.
//
// Lock order of the daemon: state map, then the account-hold table. The watcher map's lock is
// never held together with either.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bin/quorvane-sync/jobs/syncjob.hpp"

namespace sync_daemon {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The daemon's monotonic clock. Tests replace it (an empty function restores the real one).
Instant now();
using NowHook = std::function<Instant()>;
void set_now_hook(NowHook hook);

struct RepoState {
  bool full = false;     // a full pass over the whole tree is pending
  bool urgent = false;   // the pending work skips the quiet period
  bool running = false;  // taken by the worker, outcome not yet recorded
  bool git = false;      // a git history sync is pending
  bool git_state = false;
  bool held = false;     // an account hold applies (set and cleared by the worker's hold pass)
  std::set<std::string> pending;  // relative paths, byte order
  std::optional<Instant> first_event;
  std::optional<Instant> last_event;
  std::optional<Instant> not_before;
  std::optional<std::string> last_error;
  std::optional<std::string> last_git_error;
  std::optional<std::string> last_state_error;
  std::optional<uint64_t> last_git_elements;
  std::optional<uint64_t> last_state_elements;
  std::optional<std::string> waiting_reason;
  std::optional<std::string> hold_text;
  std::optional<std::string> action;
  std::optional<std::string> last_failure_class;
  uint32_t failures_in_a_row = 0;
  uint32_t retry_count = 0;
  uint32_t git_retry_count = 0;  // runs in a row with a failed git job
  std::optional<syncjob::SyncSummary> last_summary;
  std::optional<std::string> last_head;
  // elements queued, nodes written, relationships written; present only while an upload runs
  std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> push_progress;

  bool operator==(const RepoState&) const = default;
};

// Paths compared by their components: repeated separators, "." components and a trailing
// separator make no difference.
std::string path_key(std::string_view path);

// The state map and its lock. Reach the records only through `lock()`.
class StateMap {
 public:
  struct Entry {
    std::string path;  // the path as the first caller that queued work gave it
    RepoState state;
  };
  using Records = std::map<std::string, Entry>;  // by path_key

  class Locked {
   public:
    explicit Locked(StateMap& m) : lock_(m.mu_), recs_(m.recs_) {}
    // The record for `path`, created with the defaults when missing.
    RepoState& at(const std::string& path);
    // The record for `path`, or null.
    RepoState* find(const std::string& path);
    Records& records() { return recs_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Records& recs_;
  };

  Locked lock() { return Locked(*this); }

 private:
  std::mutex mu_;
  Records recs_;
};

using SharedState = std::shared_ptr<StateMap>;

// Marks a full pass (and urgency when asked) and stamps the event.
void enqueue_full(StateMap& map, const std::string& repo, bool urgent);
// The most paths one call of `enqueue_paths` (one request, one watcher batch) queues one by one;
// a longer list queues a full pass instead.
inline constexpr size_t MAX_PATHS_PER_CALL = 10000;
// The most paths a repository keeps pending; past it the repository gets a full pass instead.
inline constexpr size_t MAX_PENDING_PATHS = 50000;
// The most bytes those paths hold together, and the longest path that can name a file (the
// system's own limit): a longer one, or a set past the bytes, also makes a full pass instead.
inline constexpr size_t MAX_PENDING_BYTES = size_t{8} << 20;
inline constexpr size_t MAX_PATH_BYTES = 4096;

// Adds the paths, exactly as given, to the pending set (see `add_pending`); marks urgency when
// asked; stamps the event. An empty list only marks and stamps; a list longer than
// MAX_PATHS_PER_CALL marks a full pass instead.
void enqueue_paths(StateMap& map, const std::string& repo, std::vector<std::string> paths, bool urgent);

// The one way paths join a repository's pending set, under the state lock: nothing is kept while
// a full pass is pending (it covers every path), and a set that would pass MAX_PENDING_PATHS or
// MAX_PENDING_BYTES, or that gets a path longer than MAX_PATH_BYTES, is dropped for a full pass,
// so that no client can make the daemon's memory grow without bound.
template <class Paths>
void add_pending(RepoState& s, Paths&& paths) {
  if (s.full) return;
  bool over = s.pending.size() + std::size(paths) > MAX_PENDING_PATHS;
  size_t bytes = 0;
  for (const auto& p : paths) {
    over |= p.size() > MAX_PATH_BYTES;
    bytes += p.size();
  }
  for (auto it = s.pending.begin(); !over && it != s.pending.end(); ++it) over = (bytes += it->size()) > MAX_PENDING_BYTES;
  if (over || bytes > MAX_PENDING_BYTES) {
    s.full = true;
    s.pending.clear();
    return;
  }
  for (auto&& p : paths) s.pending.insert(std::forward<decltype(p)>(p));
}
// Marks a git history sync and stamps the event.
void enqueue_git(StateMap& map, const std::string& repo);
// Marks a live git state sync when the repository's settings load and turn it on; otherwise
// does nothing (and creates no record).
void enqueue_git_state(StateMap& map, const std::string& repo);
// Stores `head` as the last recorded HEAD and returns the previous one.
std::optional<std::string> swap_last_head(StateMap& map, const std::string& repo, std::optional<std::string> head);

// Sets `last_event` to `at` and `first_event` too when it is not set.
void stamp_event(RepoState& s, Instant at);

}  // namespace sync_daemon
