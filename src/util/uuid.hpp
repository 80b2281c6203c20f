#pragma once
// Random identifiers.

#include <optional>
#include <string>
#include <string_view>

namespace uuid {

// A version 4 UUID from the secure random source: 36 lower-case characters with hyphens.
std::string v4();

// The UUID written in any of its usual forms (32 hex digits, 8-4-4-4-12 with hyphens, that form
// in braces, or after "urn:uuid:", digits in either case), as 36 lower-case characters with
// hyphens; none for any other text.
std::optional<std::string> parse(std::string_view text);

}  // namespace uuid
