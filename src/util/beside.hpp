#pragma once
// Work started beside the caller's own, for a value it needs later: a child process to wait for,
// a file to parse, while the caller reads something else.

#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace beside {

// `fn` running on a thread of its own; when the system gives no thread, `fn` runs on the caller's
// at the first get(). Dropping the result waits for `fn` to end.
template <typename F>
std::future<std::invoke_result_t<std::decay_t<F>>> start(F&& fn) {
  try {
    return std::async(std::launch::async, fn);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::forward<F>(fn));
  }
}

}  // namespace beside
