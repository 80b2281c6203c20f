#pragma once
// UTF-8 validation and lossy decoding.

#include <string>
#include <string_view>

namespace utf8 {

// True when the bytes are valid UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid(std::string_view bytes);

// Length of the valid UTF-8 sequence that starts at byte `i` of `bytes`; 0 when none does.
size_t sequence_length(std::string_view bytes, size_t i);

// Length of the longest valid UTF-8 prefix.
size_t valid_prefix(std::string_view bytes);

// True when the bytes end in the start of a multi-byte sequence cut off by the end of the bytes
// (as when a sample of a longer text ends mid-character), and are valid before it.
bool cut_at_end(std::string_view bytes);

// The bytes as UTF-8 with every maximal invalid subsequence replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// Appends the lossy decoding of `bytes` to `out`.
void append_lossy(std::string& out, std::string_view bytes);

}  // namespace utf8
