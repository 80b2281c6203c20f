#include "util/chars.hpp"

namespace chars {

namespace {

// Length of the character starting at `i`: the sequence length its lead byte announces when
// the continuation bytes are there, else 1.
size_t char_len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

std::string_view take(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) i += char_len(text, i);
  return text.substr(0, i);
}

size_t count(std::string_view text) {
  size_t k = 0;
  for (size_t i = 0; i < text.size(); ++k) i += char_len(text, i);
  return k;
}

}  // namespace chars
