#pragma once
// Texts of syntax nodes as symbol extraction takes them: node bytes, quote trimming and white-space
// collapsing.

#include <tree_sitter/api.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace extract {

// The node's bytes within `source` (clamped to it), without copying.
std::string_view node_bytes(std::string_view source, TSNode node);

// `s` without any leading and trailing double quotes, single quotes and backquotes.
std::string_view trim_quotes(std::string_view s);

// The words of valid UTF-8 `s` (split at Unicode white space) joined by single blanks, cut to
// `max_chars` characters.
std::string collapse_whitespace(std::string_view s, size_t max_chars);

}  // namespace extract
