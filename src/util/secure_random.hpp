#pragma once
// Random bytes from the system's secure source.

#include <cstddef>
#include <string>

namespace secure_random {

// Fills `out` from the system's secure random source; ends the process when it fails.
void fill(void* out, size_t len);

// A random lower-case hex text of `bytes` bytes.
std::string hex(size_t bytes);

}  // namespace secure_random
