#pragma once
// The parse budget: how much work parsing one file and matching its query may take before the
// file's symbols are given up, so that a file on which a grammar's error recovery explodes costs
// that file's symbols instead of a stuck worker.
//
// The budget is the parsing thread's own CPU time, checked at the runtime's progress reports (the
// parser reports about once per hundred operations, the query cursor as it walks). CPU time, not
// wall time: on a loaded machine a real file must not lose its symbols because other processes
// ran. Counting reports instead is not enough either: on some inputs one operation of error
// recovery takes milliseconds, so a few hundred reports can mean seconds.

#include <tree_sitter/api.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace budget {

// Every file gets a base allowance plus a hundredth of it per KiB: with the default base of one
// second that is 10 ms per KiB, a floor of 100 KB/s, while the slowest real sources measured here
// (macro-heavy C headers such as GL/glext.h) parse at about 1.2 MB/s on one core. The base is
// the tuning value QUORVANE_PARSE_BUDGET_MS (default 1000), read once per process.
inline constexpr uint64_t DEFAULT_BASE_MS = 1000;

// The base allowance of this process.
std::chrono::microseconds base();

// The budget of a file of `bytes` bytes.
std::chrono::microseconds for_size(size_t bytes);

// One file's budget, shared by its parse and its query matching.
class Meter {
 public:
  explicit Meter(std::chrono::microseconds limit);
  // Counts one progress report; true once the budget has run out. Call it on the thread that
  // made the meter: the budget is that thread's CPU time.
  bool tick();
  bool spent() const { return spent_; }
  uint64_t steps() const { return steps_; }
  std::chrono::microseconds limit() const { return limit_; }

 private:
  std::chrono::microseconds limit_;
  std::chrono::nanoseconds deadline_;  // on this thread's CPU clock
  // The thread's CPU time grows no faster than the steady clock, which is read without a system
  // call: the CPU clock, which costs one, is read only from this moment on the steady clock, the
  // earliest at which the budget could be spent.
  std::chrono::steady_clock::time_point check_at_;
  uint64_t steps_ = 0;
  bool spent_ = false;
};

// Parses `bytes` as UTF-8 with `parser`, without a previous tree, until the meter runs out; null
// when the parse failed or ran out. The parser is reset after a parse that was given up, so its
// next use starts afresh.
TSTree* parse(TSParser* parser, std::string_view bytes, Meter& meter);

// Options for ts_query_cursor_exec_with_options that stop the matches once the meter runs out;
// they point at `meter`, which must outlive the cursor's use.
TSQueryCursorOptions cursor_options(Meter& meter);

}  // namespace budget
