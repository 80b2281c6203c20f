#pragma once
// Turn states of local agent chats: prompts of chats not recognised yet, and the last known
// state of each followed chat.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace remote::host {
class Host;
}

namespace remote::activity {

enum class Turn { Working, Idle };

struct Pending {
  Turn turn = Turn::Working;
  std::optional<uint32_t> pid;
  std::chrono::steady_clock::time_point since{};
};

struct Seen {
  std::optional<uint32_t> pid;
  uint64_t seq = 0;
  Turn turn = Turn::Idle;
};

inline constexpr size_t MAX_PENDING = 500;
inline constexpr size_t MAX_SEEN = 500;

class Activity {
 public:
  // Records the chat's turn (an absent pid keeps the one known); true when it had no state or a
  // different one. Forgets the chat's pending prompt first.
  bool set(const std::string& session_id, Turn turn, std::optional<uint32_t> pid);
  // The chat's recorded turn, or none.
  std::optional<Turn> turn(const std::string& session_id) const;
  // Forgets the chat's pending prompt.
  void drop_pending(const std::string& session_id);
  // Records a prompt of a chat not recognised yet, while fewer than MAX_PENDING are held.
  void add_pending(const std::string& session_id, Pending p);
  // Forgets the chat's recorded state.
  void forget(const std::string& session_id);
  // Forgets, under the lock, every chat with a recorded pid for which `alive` is false; their
  // session ids.
  std::vector<std::string> drop_gone(const std::function<bool(uint32_t)>& alive);
  // Copies for the relay's sweep.
  std::map<std::string, Pending> pending() const;
  std::map<std::string, Seen> seen() const;

 private:
  mutable std::mutex pending_mu_;
  std::map<std::string, Pending> pending_;
  mutable std::mutex seen_mu_;
  std::map<std::string, Seen> seen_;
  uint64_t updates_ = 0;
};

// Body of POST /remote/activity: "session_id" and "event" texts required, "pid" an unsigned
// 32-bit number (optional); unknown keys ignored.
struct ActivityReq {
  std::string session_id;
  std::string event;
  std::optional<uint32_t> pid;
};
qv::Result<ActivityReq> read_activity_req(std::string_view body);

// Takes a local chat's lifecycle event; true when the chat is followed and the event handled.
bool local_activity(const ActivityReq& req, host::Host& host);

// Whether the process of a chat's agent still runs: a null signal reaches it, or reaches a
// process this user may not signal. Pid 0 (which would probe this daemon's own process group)
// and pids past the signed 32-bit range are never alive.
bool process_alive(uint32_t pid);

}  // namespace remote::activity
