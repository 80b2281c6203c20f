/*
 * Turns environment variables into limits cached for the process, and cuts source snippets that
 * snippet bounds with the cached byte cap.
 */
#include "extract/tuning.hpp"

#include <algorithm>

#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace extract {

uint64_t env_usize(EnvCell& cell, const char* var, uint64_t def) {
  std::call_once(cell.once, [&] {
    // Stored first, so a failed check below leaves the default in place.
    cell.value = def;
    if (auto v = env::get(var)) {
      if (auto n = text::parse_u64(*v); n && *n != 0) cell.value = *n;
    }
  });
  return cell.value;
}

uint64_t chunk_lines() {
  static EnvCell cell;
  return env_usize(cell, "QUORVANE_CHUNK_LINES", 80);
}

uint64_t chunk_overlap() {
  static EnvCell cell;
  return env_usize(cell, "QUORVANE_CHUNK_OVERLAP", 20);
}

uint64_t max_snippet_bytes() {
  static EnvCell cell;
  return env_usize(cell, "QUORVANE_MAX_SNIPPET_BYTES", 1048576);
}

std::string snippet_capped(std::string_view file, uint64_t start, uint64_t end, uint64_t cap) {
  end = std::min<uint64_t>(end, file.size());
  // Clamped after `end`, so a reversed range becomes empty and `end - start` can't wrap: with 10
  // bytes, [12, 20) becomes [10, 10).
  start = std::min(start, end);
  uint64_t len = std::min(end - start, cap);
  return utf8::lossy(file.substr(start, len));
}

std::string snippet(std::string_view file, uint64_t start, uint64_t end) {
  return snippet_capped(file, start, end, max_snippet_bytes());
}

}  // namespace extract
