/*
 * Converts bytes to padded Base64 and back, and also reads the URL-safe unpadded form. Both
 * decoders keep a 256-entry lookup table built on first use and run the same loop; they differ in
 * their last two symbols and in how they treat padding. Bad input gives an absent result, never a
 * partial one.
 */
#include "net/base64.hpp"

#include <array>

namespace base64 {

namespace {

constexpr char STD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<int, 256> table(char c62, char c63) {
  std::array<int, 256> t{};
  // -1 marks a byte outside the alphabet. decode_with gives up at the first such byte, so blanks,
  // line breaks and an inner "=" are all refused.
  t.fill(-1);
  for (int i = 0; i < 62; ++i) t[static_cast<unsigned char>(STD[i])] = i;
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}

std::optional<std::string> decode_with(std::string_view text, const std::array<int, 256>& t) {
  // A single leftover character carries fewer than 8 bits: no valid encoding ends that way.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = t[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // After each symbol bits is 6, 12, 10, 8, so four symbols give three bytes. The 4 or 2 bits
    // left over by a short last group yield no byte.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += STD[(v >> 18) & 63];
    out += STD[(v >> 12) & 63];
    out += STD[(v >> 6) & 63];
    out += STD[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second padded with zero bits: "M" (0x4D) gives 19 and 16,
    // hence "TQ==".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += STD[(v >> 18) & 63];
    out += STD[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += STD[(v >> 18) & 63];
    out += STD[(v >> 12) & 63];
    out += STD[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  static const auto t = table('+', '/');
  // Padding is removed only at a length divisible by four: "TQ==" and "TQ" decode alike, while
  // "TQ=" keeps its "=" and is refused.
  if (text.size() % 4 == 0) {
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  return decode_with(text, t);
}

std::optional<std::string> decode_url_nopad(std::string_view text) {
  static const auto t = table('-', '_');
  return decode_with(text, t);
}

}  // namespace base64
