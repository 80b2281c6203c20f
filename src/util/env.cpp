#include "util/env.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace env {
std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!utf8::valid(s)) return std::nullopt;
  return s;
}
}  // namespace env
