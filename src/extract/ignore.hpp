#pragma once
// The gitignore pattern language: one ignore file's patterns and the decision they give a path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ignore {

// What the patterns of one file say about a path.
enum class Match : uint8_t { None, Ignore, Whitelist };

// git's wildcard matcher: `*`, `?`, `[...]` classes (with `!`/`^`, ranges, `[:name:]`), `\`
// escapes; with `pathname`, wildcards never match "/" and `**` between slashes spans directories.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

// One line of an ignore file, parsed.
struct Pattern {
  std::string glob;     // without "!", leading "/" and the trailing "/"
  size_t literal = 0;   // length of the leading part without wildcard characters
  bool negated = false;
  bool dir_only = false;
  bool basename = false;  // no "/" inside: matches the last component at any depth
  bool ends_with = false; // "*" followed by a plain literal
};

// The patterns of one ignore file, matched against paths relative to the folder holding it.
class Matcher {
 public:
  Matcher() = default;
  // Parses the text of an ignore file; blank lines, comments and lines that can never match
  // (a trailing lone backslash, an unclosed class) are left out.
  static Matcher parse(std::string_view text);
  // The matcher of the file at `path`, read only when it is a regular file; empty otherwise.
  static Matcher from_file(const std::filesystem::path& path);

  bool empty() const { return patterns_.empty(); }

  // The decision of the last pattern that matches `rel` ("/"-separated, relative to the folder
  // of the ignore file).
  Match matched(std::string_view rel, bool is_dir) const;
  // The decision for `rel` itself, else for the nearest parent folder that has one.
  Match matched_path_or_parents(std::string_view rel, bool is_dir) const;

 private:
  std::vector<Pattern> patterns_;
};

// Parses one line of an ignore file (line end already removed); none for blank lines, comments
// and patterns that can never match.
std::optional<Pattern> parse_line(std::string_view line);

}  // namespace ignore
