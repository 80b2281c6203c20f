#pragma once
// A port on 127.0.0.1 that nothing listens on right now, for a daemon a test starts.

#include <cstdint>

namespace qvtest {

// Binds an ephemeral port on the loopback address, closes it and returns its number.
uint16_t free_port();

}  // namespace qvtest
