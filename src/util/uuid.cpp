#include "util/uuid.hpp"

#include "util/secure_random.hpp"
#include "util/text.hpp"

namespace uuid {

std::string v4() {
  unsigned char b[16];
  secure_random::fill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out = text::hex(b, sizeof b);
  for (size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

}  // namespace uuid
