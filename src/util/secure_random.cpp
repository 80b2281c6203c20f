/*
 * Draws bytes with getrandom, looping until the whole buffer is full, and aborts the process on
 * failure so that no caller goes on with a partly filled one.
 */
#include "util/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/text.hpp"

namespace secure_random {

void fill(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "quorvane: secure random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // getrandom may return fewer bytes than asked, so the next call continues behind those already
    // written.
    p += n;
    len -= static_cast<size_t>(n);
  }
}

std::string hex(size_t bytes) {
  std::string raw(bytes, '\0');
  fill(raw.data(), bytes);
  return text::hex(raw.data(), raw.size());
}

}  // namespace secure_random
