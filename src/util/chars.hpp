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

// UTF-8 text lower-cased character by character with the C library's Unicode tables; bytes that
// are not valid UTF-8 stay as they are.
std::string lower(std::string_view text);

// Appends the UTF-8 encoding of one Unicode scalar value.
void encode(std::string& out, char32_t cp);

}  // namespace chars
