#pragma once
// Base64 in its standard (padded) and URL-safe (unpadded) forms.

#include <optional>
#include <string>
#include <string_view>

namespace base64 {

// Standard alphabet with "=" padding.
std::string encode(std::string_view bytes);
// Standard alphabet; padding optional. Absent on any other character or a bad length.
std::optional<std::string> decode(std::string_view text);
// URL-safe alphabet ("-" and "_") without padding; a trailing "=" is not accepted.
std::optional<std::string> decode_url_nopad(std::string_view text);

}  // namespace base64
