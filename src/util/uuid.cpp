/*
 * Makes UUIDs from 16 random bytes with the version and variant bits forced, and rewrites given
 * UUIDs to the same lower-case hyphenated form.
 */
#include "util/uuid.hpp"

#include "util/secure_random.hpp"
#include "util/text.hpp"

namespace uuid {

std::string v4() {
  unsigned char b[16];
  secure_random::fill(b, sizeof b);
  // The high half of byte 6 becomes version 4, and the top two bits of byte 8 become binary 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out = text::hex(b, sizeof b);
  // The positions are those in the finished text, so the hyphens must go in from left to right.
  for (size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

std::optional<std::string> parse(std::string_view text) {
  // Braces are taken off only at 38 characters, so 32 plain digits in braces are refused.
  if (text.size() > 9 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (char c : hex) {
    if (c >= '0' && c <= '9') out += c;
    else if (c >= 'a' && c <= 'f') out += c;
    else if (c >= 'A' && c <= 'F') out += static_cast<char>(c - 'A' + 'a');
    else return std::nullopt;
  }
  for (size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

}  // namespace uuid
