#pragma once
// Failure classes of upload and git errors: the daemon keys retries and holds on them, and tells a
// repeated failure from a new one by comparing classes as plain texts.

#include <string>
#include <string_view>

namespace breaker {

// "http N[ word]", "server", "timeout", "config", "network", or a normalised prefix of the
// message (at most 120 characters, digit runs as "#", no ASCII capitals).
std::string failure_class(std::string_view error_text);

// True for classes only the user can cure: "config", and "http 400", "http 401", "http 403"
// with or without a reason word.
bool needs_the_user(std::string_view failure_class);

}  // namespace breaker
