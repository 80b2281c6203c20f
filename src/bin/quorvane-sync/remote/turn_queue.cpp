#include "bin/quorvane-sync/remote/turn_queue.hpp"

namespace remote::turn_queue {

qv::Result<void> TurnQueue::send(const std::string& text, const Start& start, const Failed& failed) {
  {
    std::lock_guard lock(mu_);
    if (busy_) {
      waiting_.push_back(text);
      return {};
    }
    busy_ = true;
  }
  auto started = start(text);
  if (!started) next(start, failed);
  return started;
}

void TurnQueue::next(const Start& start, const Failed& failed) {
  for (;;) {
    std::string text;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        // Cleared under the lock, so that a message sent meanwhile is either seen here or starts.
        busy_ = false;
        return;
      }
      text = std::move(waiting_.front());
      waiting_.pop_front();
    }
    auto started = start(text);
    if (started) return;
    failed(started.error());
  }
}

void TurnQueue::clear() {
  std::lock_guard lock(mu_);
  waiting_.clear();
}

}  // namespace remote::turn_queue
