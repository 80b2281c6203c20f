/*
 * Limits parsing and query matching by the thread's CPU time. The parser and the query cursor call
 * back into one shared Meter, whose tick() returns true to stop them.
 */
#include "extract/budget.hpp"

#include <time.h>

#include "extract/tuning.hpp"

namespace budget {

namespace {

struct Source {
  std::string_view bytes;
};

// Hands over all remaining bytes at once without copying; a read size of zero tells the parser
// that the input has ended.
const char* read_source(void* payload, uint32_t offset, TSPoint, uint32_t* read) {
  auto* s = static_cast<Source*>(payload);
  if (offset >= s->bytes.size()) {
    *read = 0;
    return "";
  }
  *read = static_cast<uint32_t>(s->bytes.size() - offset);
  return s->bytes.data() + offset;
}

std::chrono::nanoseconds thread_cpu() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool parse_progress(TSParseState* state) { return static_cast<Meter*>(state->payload)->tick(); }

bool query_progress(TSQueryCursorState* state) { return static_cast<Meter*>(state->payload)->tick(); }

}  // namespace

std::chrono::microseconds base() {
  static extract::EnvCell cell;
  return std::chrono::milliseconds(extract::env_usize(cell, "QUORVANE_PARSE_BUDGET_MS", DEFAULT_BASE_MS));
}

// With the default base, a 50 KiB file gets 1 s + 50 * 10 ms = 1.5 s; a partial KiB adds nothing.
std::chrono::microseconds for_size(size_t bytes) {
  auto b = base();
  return b + b / 100 * static_cast<int64_t>(bytes / 1024);
}

Meter::Meter(std::chrono::microseconds limit)
    : limit_(limit), deadline_(thread_cpu() + limit), check_at_(std::chrono::steady_clock::now() + limit) {}

// Once spent, it stays spent. If 300 ms of CPU time remain at a check, the CPU clock is not read
// again for 300 ms of steady time.
bool Meter::tick() {
  ++steps_;
  if (spent_) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < check_at_) return false;
  const std::chrono::nanoseconds cpu = thread_cpu();
  if (cpu > deadline_) spent_ = true;
  else check_at_ = now + (deadline_ - cpu);
  return spent_;
}

// The caller owns the returned tree and must delete it.
TSTree* parse(TSParser* parser, std::string_view bytes, Meter& meter) {
  if (bytes.size() > UINT32_MAX) return nullptr;  // beyond what the parser can address
  Source source{bytes};
  TSInput input{};
  input.payload = &source;
  input.read = read_source;
  input.encoding = TSInputEncodingUTF8;
  TSTree* tree = ts_parser_parse_with_options(parser, nullptr, input, TSParseOptions{&meter, parse_progress});
  if (!tree) ts_parser_reset(parser);
  return tree;
}

TSQueryCursorOptions cursor_options(Meter& meter) { return TSQueryCursorOptions{&meter, query_progress}; }

}  // namespace budget
