#include "util/chars.hpp"

#include <locale.h>
#include <wctype.h>

#include "util/utf8.hpp"

namespace chars {

namespace {

// Length of the character starting at `i`: that of a valid UTF-8 sequence (the one strict
// decoder, util/utf8), else 1 for a byte that starts none.
size_t char_len(std::string_view s, size_t i) {
  const size_t n = utf8::sequence_length(s, i);
  return n ? n : 1;
}

// The code point of the character at `i` (of length `len` as char_len gives); an invalid byte
// decodes as U+FFFD.
char32_t decode(std::string_view s, size_t i, size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c < 0x80 ? c : 0xFFFD;
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lower(std::string_view text) {
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = char_len(text, i);
    char32_t cp = decode(text, i, len);
    if (len == 1 && cp == 0xFFFD) {
      out += text[i];
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else {
      encode(out, utf8_locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale)) : cp);
    }
    i += len;
  }
  return out;
}

std::string_view take(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) i += char_len(text, i);
  return text.substr(0, i);
}

}  // namespace chars
