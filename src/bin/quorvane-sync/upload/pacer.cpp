#include "bin/quorvane-sync/upload/pacer.hpp"

#include <thread>

namespace ingest {

namespace {

Pacer real() {
  return Pacer{[] { return std::chrono::steady_clock::now(); },
               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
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

}  // namespace ingest
