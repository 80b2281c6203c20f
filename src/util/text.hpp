#pragma once
// Small text helpers shared by every module.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// White space is ASCII blank, tab, line feed, vertical tab, form feed and carriage return.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// The same for Unicode white space (the ASCII set plus U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000), for texts that other programs may have written.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_start_unicode(std::string_view s);
// Byte length of the Unicode white-space character that `s` starts with; 0 when there is none.
size_t unicode_space_len(std::string_view s);
// ASCII-only lower-casing.
std::string ascii_lower(std::string_view s);
// True when the texts are equal once ASCII letters are lower-cased (header names, URL schemes).
bool ascii_iequal(std::string_view a, std::string_view b);
bool contains(std::string_view haystack, std::string_view needle);
std::vector<std::string_view> split(std::string_view s, char sep);
// `s` without its trailing "/" characters (a base URL as written by hand).
std::string_view trim_trailing_slashes(std::string_view s);
// The text when it is present and not empty; none otherwise.
std::optional<std::string> nonempty(const std::optional<std::string>& s);
// A duration as whole seconds ("30s") when it is one, else in milliseconds ("1500ms").
std::string duration_text(std::chrono::milliseconds d);
// An unsigned 64-bit decimal: an optional "+" then one or more digits and nothing else.
std::optional<uint64_t> parse_u64(std::string_view s);
// Lower-case hex of the bytes.
std::string hex(const void* data, size_t len);
// 64 lower-case hex digits of the BLAKE3 hash of `data`.
std::string blake3_hex(std::string_view data);
// The current time as RFC 3339 UTC with whole seconds and "Z".
std::string now_rfc3339();
// The given Unix time (seconds) as RFC 3339 UTC with whole seconds and "Z".
std::string rfc3339(int64_t unix_seconds);
// Milliseconds since the Unix epoch of an RFC 3339 date-time ("2026-01-02T03:04:05.678+01:00",
// "T"/"Z" in either case); digits past the millisecond are dropped; none for any other text.
std::optional<int64_t> parse_rfc3339_ms(std::string_view s);

}  // namespace text
