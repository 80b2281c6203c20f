#pragma once
// Cutting texts by characters (Unicode scalar values) instead of bytes, so a cut never lands
// inside a multi-byte character.

#include <cstddef>
#include <string>
#include <string_view>

namespace chars {

// The first `n` characters of UTF-8 text (all of it when shorter). Bytes that are not valid
// UTF-8 count as one character each.
std::string_view take(std::string_view text, size_t n);

// The number of characters in UTF-8 text, counted as `take` counts them.
size_t count(std::string_view text);

}  // namespace chars
