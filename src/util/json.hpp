#pragma once
// The one JSON type of the system and its writers. Objects keep their keys in ascending byte
// order; strings are written with a fixed escaping (raw UTF-8, control characters escaped), and
// invalid UTF-8 inside strings is written as U+FFFD instead of failing.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv {
using Json = nlohmann::json;
}

namespace json {

// Compact text of a value.
std::string compact(const qv::Json& value);
// Pretty text with two-space indentation (the state files' form), without a final line end.
std::string pretty(const qv::Json& value);
// Appends a JSON string literal of `text` to `out` with the fixed escaping.
void append_string(std::string& out, std::string_view text);
// Appends the compact text of `value` to `out`.
void append(std::string& out, const qv::Json& value);
// Parses a text; the error carries the parser's message.
qv::Result<qv::Json> parse(std::string_view text);
// Parses another program's document that is to be written back: fails, naming the number, when
// one of its numbers would not be written with the text it has (an integer too large for 64 bits
// that becomes a double, a fraction that rounds), so that the caller leaves the file alone.
qv::Result<qv::Json> parse_for_rewrite(std::string_view text);

// How deep arrays and objects of outside input (agents' output, transcripts) may nest.
inline constexpr size_t MAX_DEPTH = 512;
// Parses outside input, refusing values nested deeper than `max_depth` before building anything,
// so that every later walk over the value (copies, clipping, writing) stays shallow.
qv::Result<qv::Json> parse_bounded(std::string_view text, size_t max_depth = MAX_DEPTH);

// Parses a text as one JSON object; `duplicates` (when given) receives the top-level member
// names that occur more than once, which the parsed value no longer shows. Fails for anything
// that is not one object.
qv::Result<qv::Json> parse_object_noting_duplicates(std::string_view text, std::vector<std::string>* duplicates);
// A member named more than once in one object: where that object is (the keys leading to it from
// the root; array positions as decimal text) and the member's key.
struct Repeat {
  std::vector<std::string> at;
  std::string key;
  bool operator==(const Repeat&) const = default;
};
// A parsed text with every repeated member, in the order the repeats occur (the document keeps
// the later value of each).
struct Noted {
  qv::Json doc;
  std::vector<Repeat> repeats;
};
// The one strict reader: parses like `parse` and notes repeated members, so that each file
// format decides what a repeat means for it (the registry per entry, the sign-in per member, the
// upload history anywhere).
qv::Result<Noted> parse_noting_repeats(std::string_view text);

// Typed member look-ups that treat a missing member or another type as absent.
std::optional<std::string> get_string(const qv::Json& obj, std::string_view key);
std::optional<bool> get_bool(const qv::Json& obj, std::string_view key);
std::optional<uint64_t> get_u64(const qv::Json& obj, std::string_view key);
// An optional text member of an object read strictly: absent or null leaves `out` unset and is
// fine; a text is stored; any other type is false.
bool read_opt_text(const qv::Json& obj, std::string_view key, std::optional<std::string>& out);

}  // namespace json
