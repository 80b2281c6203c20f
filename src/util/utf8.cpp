#include "util/utf8.hpp"

namespace utf8 {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid sequence starting at bytes[i], or 0 when it is invalid; for an invalid one,
// `bad` is set to the length of the maximal subpart to replace.
size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) { bad = k; return 0; }
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) { bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

size_t sequence_length(std::string_view s, size_t i) {
  size_t bad = 0;
  return i < s.size() ? sequence_at(s, i, bad) : 0;
}

size_t valid_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    size_t bad;
    size_t n = sequence_at(s, i, bad);
    if (!n) return i;
    i += n;
  }
  return i;
}

bool valid(std::string_view s) { return valid_prefix(s) == s.size(); }

bool cut_at_end(std::string_view s) {
  size_t i = valid_prefix(s);
  if (i == s.size()) return false;
  unsigned char lead = static_cast<unsigned char>(s[i]);
  if (lead < 0xC2 || lead > 0xF4) return false;
  size_t bad;
  sequence_at(s, i, bad);
  // An invalid byte inside the input stops short of the end; running out of input does not.
  return i + bad >= s.size();
}

void append_lossy(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    size_t bad = 0;
    while (i < s.size()) {
      size_t n = sequence_at(s, i, bad);
      if (!n) break;
      i += n;
    }
    out.append(s.data() + start, i - start);
    if (i < s.size()) {
      out.append(REPLACEMENT);
      i += bad;
    }
  }
}

std::string lossy(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  append_lossy(out, s);
  return out;
}

}  // namespace utf8
