#pragma once
// Open permission requests of local agent chats, by request id, behind one lock.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/json.hpp"
#include "util/result.hpp"

namespace remote::host {
class Host;
}

namespace remote::asks {

using Instant = std::chrono::steady_clock::time_point;

// One permission request of a local chat.
struct Ask {
  std::string session_id;
  std::string tool_name;
  std::optional<std::string> tool_use_id;
  Instant polled_at{};
  std::optional<Instant> closed_at;
  qv::Json input;
  std::optional<qv::Json> decision;

  bool open() const { return !closed_at; }
};

// At most this many asks are open at once; a further one is dropped.
inline constexpr size_t MAX_OPEN = 200;

class Asks {
 public:
  // Stores the ask under the id (replacing one stored there) unless MAX_OPEN asks are open.
  void insert(const std::string& request_id, Ask ask);
  // A copy of the ask, or none.
  std::optional<Ask> get(const std::string& request_id) const;
  // Runs `fn` on the table under the lock, for one step only (no I/O, no event, no hook).
  template <class Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(table_);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Ask> table_;
};

// A copy of `input` whose "answers" holds `answers` when `input` is an object; any other input
// unchanged.
qv::Json with_answers(const qv::Json& input, const qv::Json& answers);

// Body of POST /remote/ask: "session_id" text required, "tool_name" text ("" when absent),
// "tool_input" any (null when absent); unknown keys ignored.
struct AskReq {
  std::string session_id;
  std::string tool_name;
  qv::Json tool_input;
};
// Reads the body strictly (a repeated key, a wrong type, text after the object fail).
qv::Result<AskReq> read_ask_req(std::string_view body);

// The id of the transcript's tool_use block that a local prompt is about: among the last 512 KiB
// of the transcript, the last pending use of the tool whose input equals the prompt's, else the
// last pending use of the tool; none when nothing is pending or the file cannot be read.
std::optional<std::string> pending_tool_use(const std::filesystem::path& transcript, const std::string& tool_name,
                                            const qv::Json& tool_input);

// Takes up a local chat's permission request: its request id, or none when declined.
std::optional<std::string> local_ask(host::Host& host, AskReq req);

// What a poll of an ask finds.
struct Poll {
  enum class Status { Waiting, Decided, Resolved };
  Status status = Status::Resolved;
  qv::Json decision;  // when decided
};
// The hook's poll: records the poll; hands out a decision once (closing the ask).
Poll poll_ask(host::Host& host, const std::string& request_id);
// The hook stopped waiting: closes an open ask and reports it.
void ask_done(host::Host& host, const std::string& request_id);

}  // namespace remote::asks
