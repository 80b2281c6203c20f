/*
 * Stands in for watcher::Queue: each override turns its arguments into text and adds it to one
 * list, so a test can compare a whole run of calls with plain strings. Nothing is ever carried
 * out. The mutex lets a test poll calls() or paths() while another thread records. The other piece
 * of state is the last head, which set_last_head seeds and swap_last_head exchanges.
 */
#pragma once
// A repository queue for watcher tests that writes down every call, in order, as one short text:
// "full" / "full!" (urgent), "paths[a,b]" / "paths![...]", "git", "state", "swap(new)->old".

#include <mutex>
#include <string>
#include <vector>

#include "bin/quorvane-sync/daemon/watcher.hpp"

namespace qvtest {

class RecordingQueue : public watcher::Queue {
 public:
  void enqueue_full(bool urgent) override { note(urgent ? "full!" : "full"); }
  void enqueue_paths(std::vector<std::string> paths, bool urgent) override {
    std::string s = urgent ? "paths![" : "paths[";
    for (size_t i = 0; i < paths.size(); ++i) s += (i ? "," : "") + paths[i];
    note(s + "]");
  }
  void enqueue_git() override { note("git"); }
  void enqueue_git_state() override { note("state"); }
  // Locks once and appends directly, because note() would lock the same non-recursive mutex again.
  // An absent head is written as "-".
  std::optional<std::string> swap_last_head(std::optional<std::string> head) override {
    std::lock_guard lock(mu_);
    calls_.push_back("swap(" + head.value_or("-") + ")->" + last_head_.value_or("-"));
    std::swap(head, last_head_);
    return head;
  }

  void set_last_head(std::optional<std::string> h) {
    std::lock_guard lock(mu_);
    last_head_ = std::move(h);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Every path of every "paths" call, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // calls() takes the lock and returns a copy, so this method must not hold the lock itself.
    for (const auto& c : calls()) {
      auto open = c.find('[');
      if (open == std::string::npos) continue;
      // For "paths[a,b]" open is 5 and the size 10, so 10 - 5 - 2 = 3 characters remain: "a,b".
      std::string list = c.substr(open + 1, c.size() - open - 2);
      size_t start = 0;
      // An empty list adds nothing, whether it came from no paths or from one empty path; both are
      // noted as "paths[]".
      while (start <= list.size() && !list.empty()) {
        size_t comma = list.find(',', start);
        out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<std::string> last_head_;
};

}  // namespace qvtest
