#pragma once
// The messages of one agent chat, run one turn at a time in the order they came: a message sent
// while a turn runs or starts waits for that turn's end. A waiting message that cannot start is
// reported as its own failed turn and the next one is tried, so no message waits behind a failure
// and none overtakes an older one; the queue stays busy until it is empty.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "util/result.hpp"

namespace remote::turn_queue {

class TurnQueue {
 public:
  // Starts one turn with the message; its error when it could not start.
  using Start = std::function<qv::Result<void>(const std::string& text)>;
  // Reports a waiting message that could not start.
  using Failed = std::function<void(const qv::Error& error)>;

  // Starts `text` at once when no turn is busy, else queues it. When that start fails, the
  // messages queued meanwhile are tried (never left waiting for a turn that never runs) and the
  // start's error is returned.
  qv::Result<void> send(const std::string& text, const Start& start, const Failed& failed);
  // At a turn's end: starts queued messages, oldest first, until one starts or none is left
  // (then the queue is idle).
  void next(const Start& start, const Failed& failed);
  // Drops the waiting messages.
  void clear();
  // Idle without starting anything: the chat has ended, and a message sent now is refused
  // rather than queued behind it.
  void set_idle() { busy_ = false; }

 private:
  std::mutex mu_;
  std::deque<std::string> waiting_;
  std::atomic<bool> busy_{false};
};

}  // namespace remote::turn_queue
