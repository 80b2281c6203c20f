#pragma once
// Extraction tuning values read once per process from the environment, and bounded source
// snippets.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace extract {

// A process-wide count filled from the environment on first use.
struct EnvCell {
  std::once_flag once;
  uint64_t value = 0;
};

// The cell's value; the first caller reads `var` (unset, unparsable or zero means `def`).
uint64_t env_usize(EnvCell& cell, const char* var, uint64_t def);

// Lines per chunk window (QUORVANE_CHUNK_LINES, default 80).
uint64_t chunk_lines();
// Lines shared by consecutive windows (QUORVANE_CHUNK_OVERLAP, default 20).
uint64_t chunk_overlap();
// Cap of every source snippet in bytes (QUORVANE_MAX_SNIPPET_BYTES, default 1 MiB).
uint64_t max_snippet_bytes();

// The text of bytes [start, end) of `file`, clamped to the file, cut to max_snippet_bytes(),
// decoded as lossy UTF-8.
std::string snippet(std::string_view file, uint64_t start, uint64_t end);
// The same with an explicit cap.
std::string snippet_capped(std::string_view file, uint64_t start, uint64_t end, uint64_t cap);

}  // namespace extract
