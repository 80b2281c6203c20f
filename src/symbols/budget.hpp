#pragma once
// The parse budget: how long parsing one file and matching its query may take before the file's
// symbols are given up, so that a file on which a grammar's error recovery explodes costs that
// file's symbols instead of a stuck worker.
//
// The budget is time, checked at the runtime's progress reports (the parser reports about once
// per hundred operations, the query cursor as it walks). Counting reports alone is not enough: on
// some inputs one operation of error recovery takes milliseconds, so a few hundred reports can
// mean seconds.

#include <tree_sitter/api.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace budget {

// Every file gets BASE, plus PER_KIB for each KiB of it: real source parses at several MB/s, so
// a file of any size gets ten times what it needs or more.
inline constexpr std::chrono::milliseconds BASE{500};
inline constexpr std::chrono::microseconds PER_KIB{1000};

// The budget of a file of `bytes` bytes.
std::chrono::microseconds for_size(size_t bytes);

// One file's budget, shared by its parse and its query matching.
class Meter {
 public:
  explicit Meter(std::chrono::microseconds limit);
  // Counts one progress report; true once the budget has run out.
  bool tick();
  bool spent() const { return spent_; }
  uint64_t steps() const { return steps_; }
  std::chrono::microseconds limit() const { return limit_; }

 private:
  std::chrono::microseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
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
