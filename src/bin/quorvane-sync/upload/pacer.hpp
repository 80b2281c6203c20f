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

// Ends the real waits of every upload of the process at once, and makes each upload that next
// looks give up instead of trying again: a process asked to stop does not wait out a service that
// is down or busy (a job's paths stay marked unsent, so nothing is lost by giving up).
void give_up_uploads();
// Whether give_up_uploads was called.
bool giving_up();

}  // namespace ingest
