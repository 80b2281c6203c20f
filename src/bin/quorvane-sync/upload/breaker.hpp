#pragma once
// Failure classes of upload and git errors, from the error's kind and status: the daemon's breaker
// tells a repeated failure from a new one by comparing classes as plain texts.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace breaker {

// The class of an error by its kind: "http N[ word]" or "server" from its status and reason,
// "timeout", "config", "network", "server" for a failed job; any other failure by the normalised
// prefix of its outermost message (at most 120 characters, digit runs as "#", no ASCII capitals).
std::string failure_class(const qv::Error& error);

// True for classes only the user can cure: "config", and "http 400", "http 401", "http 403"
// with or without a reason word.
bool needs_the_user(std::string_view failure_class);

}  // namespace breaker
