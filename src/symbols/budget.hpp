#pragma once
// The parse budget: how long one parse may run before it is given up, so that a file on which a
// grammar's error recovery explodes costs that file's symbols instead of a stuck worker.
//
// The budget is time, checked at the runtime's progress reports (about one per hundred parser
// operations). Counting reports alone is not enough: on some inputs a single operation of error
// recovery takes milliseconds, so a few hundred reports can mean seconds.

#include <tree_sitter/api.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace budget {

// Every parse gets BASE, plus PER_KIB for each KiB of input: real source parses at several MB/s,
// so a file of any size gets ten times what it needs or more.
inline constexpr std::chrono::milliseconds BASE{500};
inline constexpr std::chrono::microseconds PER_KIB{1000};

// The budget of a file of `bytes` bytes.
std::chrono::microseconds for_size(size_t bytes);

struct Parse {
  TSTree* tree = nullptr;  // owned by the caller; null when the parse failed or ran out
  bool exhausted = false;  // the budget ran out before the parse finished
  uint64_t steps = 0;      // progress reports the parse made
};

// Parses `bytes` as UTF-8 with `parser`, without a previous tree, giving up once `limit` has
// passed. The parser is reset after a parse that was given up, so its next use starts afresh.
Parse parse(TSParser* parser, std::string_view bytes, std::chrono::microseconds limit);

}  // namespace budget
