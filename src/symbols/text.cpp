#include "symbols/text.hpp"

#include <cstdint>

namespace symtext {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

uint32_t decode(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

// The White_Space property.
bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view node_bytes(std::string_view source, TSNode node) {
  size_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  if (end > source.size()) end = source.size();
  if (start > end) start = end;
  return source.substr(start, end - start);
}

std::string_view trim_quotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

std::string cut_chars(std::string s, size_t max_chars) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < max_chars) {
    i += sequence_length(static_cast<unsigned char>(s[i]));
    ++chars;
  }
  if (i < s.size()) s.resize(i);
  return s;
}

std::string collapse_whitespace(std::string_view s, size_t max_chars) {
  std::string out;
  out.reserve(s.size() < 256 ? s.size() : 256);
  size_t chars = 0;
  bool pending_blank = false;
  for (size_t i = 0; i < s.size() && chars < max_chars;) {
    size_t len = sequence_length(static_cast<unsigned char>(s[i]));
    if (len > s.size() - i) len = s.size() - i;
    if (is_space(decode(s, i, len))) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) {
        out += ' ';
        pending_blank = false;
        if (++chars == max_chars) break;
      }
      out.append(s.data() + i, len);
      ++chars;
    }
    i += len;
  }
  return out;
}

}  // namespace symtext
