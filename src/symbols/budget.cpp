#include "symbols/budget.hpp"

namespace budget {

namespace {

using Clock = std::chrono::steady_clock;

struct Meter {
  uint64_t steps = 0;
  Clock::time_point deadline;
  bool out = false;
};

bool over_budget(TSParseState* state) {
  auto* m = static_cast<Meter*>(state->payload);
  ++m->steps;
  if (Clock::now() > m->deadline) m->out = true;
  return m->out;
}

}  // namespace

std::chrono::microseconds for_size(size_t bytes) {
  return BASE + PER_KIB * static_cast<int64_t>(bytes / 1024);
}

Parse parse(TSParser* parser, std::string_view bytes, std::chrono::microseconds limit) {
  Parse out;
  if (bytes.size() > UINT32_MAX) return out;  // beyond what the parser can address
  Meter meter;
  meter.deadline = Clock::now() + limit;
  TSInput input{};
  struct Source {
    std::string_view bytes;
  } source{bytes};
  input.payload = &source;
  input.encoding = TSInputEncodingUTF8;
  input.read = [](void* payload, uint32_t offset, TSPoint, uint32_t* read) -> const char* {
    auto* s = static_cast<Source*>(payload);
    if (offset >= s->bytes.size()) {
      *read = 0;
      return "";
    }
    *read = static_cast<uint32_t>(s->bytes.size() - offset);
    return s->bytes.data() + offset;
  };
  TSParseOptions options{&meter, over_budget};
  out.tree = ts_parser_parse_with_options(parser, nullptr, input, options);
  out.steps = meter.steps;
  if (!out.tree) {
    out.exhausted = meter.out;
    ts_parser_reset(parser);
  }
  return out;
}

}  // namespace budget
