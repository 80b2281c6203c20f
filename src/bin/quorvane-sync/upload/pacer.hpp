#pragma once
// The clock and the sleeps of upload waits (back-off, service waits, job polling), replaceable
// so that tests can check every wait without spending it.

#include <chrono>
#include <functional>

namespace ingest {

struct Pacer {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The pacer every upload of the process uses: the monotonic clock and real sleeps by default.
const Pacer& pacer();
// Replaces the process's pacer; an empty function restores that half of the real one. Set it
// before uploads start, never while one runs.
void set_pacer(Pacer p);

}  // namespace ingest
