/*
 * Keeps one clock, one sleep and one stop flag for the whole process; once set by give_up_uploads,
 * the flag is never cleared.
 */
#include "bin/quorvane-sync/upload/pacer.hpp"

#include "util/stop.hpp"

namespace ingest {

namespace {

std::stop_source& uploads() {
  static std::stop_source s;
  return s;
}

Pacer real() {
  return Pacer{[] { return std::chrono::steady_clock::now(); },
               [](std::chrono::milliseconds d) { (void)qv::stopped_within(uploads().get_token(), d); }};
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

void give_up_uploads() { uploads().request_stop(); }

bool giving_up() { return uploads().stop_requested(); }

}  // namespace ingest
