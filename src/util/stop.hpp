#pragma once
// The pattern every long-running thread of the daemon follows: it is a std::jthread whose body
// takes the thread's std::stop_token and does all its waiting through `stopped_within`, so that
// dropping (or request_stop() and join() on) its owner ends it within one step of its loop. A
// thread that waits on a condition of its own passes the token to
// std::condition_variable_any::wait instead.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qv {

// Waits for `d` unless a stop is requested first. True when a stop was requested (the loop ends),
// false when the time passed.
inline bool stopped_within(const std::stop_token& stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

}  // namespace qv
