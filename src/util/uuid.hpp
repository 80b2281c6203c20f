#pragma once
// Random identifiers.

#include <string>

namespace uuid {

// A version 4 UUID from the secure random source: 36 lower-case characters with hyphens.
std::string v4();

}  // namespace uuid
