#pragma once
// The events an agent adapter reports, recorded for assertions. The recorder outlives the
// adapter's detached threads: the sink holds it by a shared handle.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bin/quorvane-sync/remote/agent_proc.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"

namespace qvtest {

class AgentEvents {
 public:
  using Event = std::pair<std::string, qv::Json>;

  remote::EventSink sink() const {
    auto s = state_;
    return [s](const std::string& kind, qv::Json payload) {
      std::lock_guard lock(s->mu);
      s->list.emplace_back(kind, std::move(payload));
    };
  }
  std::vector<Event> all() const {
    std::lock_guard lock(state_->mu);
    return state_->list;
  }
  std::vector<qv::Json> of(const std::string& kind) const {
    std::vector<qv::Json> out;
    for (auto& [k, p] : all())
      if (k == kind) out.push_back(p);
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (auto& [k, p] : all()) out.push_back(k);
    return out;
  }
  // Waits until `n` events of the kind have come.
  bool wait(const std::string& kind, size_t n = 1,
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return wait_for([&] { return of(kind).size() >= n; }, timeout);
  }
  void clear() {
    std::lock_guard lock(state_->mu);
    state_->list.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Event> list;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qvtest
