#pragma once
// Reading the process environment.

#include <optional>
#include <string>

namespace env {
// The variable's value; absent when unset or not valid UTF-8.
std::optional<std::string> get(const char* name);
}  // namespace env
