#include "bin/quorvane-sync/upload/pacer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ingest {

namespace {

std::atomic<bool> given_up{false};
std::mutex wake_mu;
std::condition_variable wake;

Pacer real() {
  return Pacer{[] { return std::chrono::steady_clock::now(); },
               [](std::chrono::milliseconds d) {
                 std::unique_lock lock(wake_mu);
                 wake.wait_for(lock, d, [] { return given_up.load(); });
               }};
}

Pacer& current() {
  static Pacer p = real();
  return p;
}

}  // namespace

const Pacer& pacer() { return current(); }

void set_pacer(Pacer p) {
  Pacer r = real();
  current() = Pacer{p.now ? std::move(p.now) : std::move(r.now), p.sleep ? std::move(p.sleep) : std::move(r.sleep)};
}

void give_up_uploads() {
  {
    std::lock_guard lock(wake_mu);
    given_up = true;
  }
  wake.notify_all();
}

bool giving_up() { return given_up.load(); }

}  // namespace ingest
