#pragma once
// Text surgery on other programs' TOML files. A hand-written line scanner finds the lines that
// are real table headers (never a bracket inside a string or a multi-line value), so a cut can
// take out whole tables and leave every other byte; toml++ then reads the text before and after
// to prove the cut changed nothing else.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace toml_text {

// One line of a TOML text.
struct Line {
  enum class Kind { Blank, Comment, Header, Content };
  size_t start = 0;
  size_t end = 0;  // after its line break, or the end of the text
  Kind kind = Kind::Content;
  std::vector<std::string> key;  // headers only
};

// The lines of a text, each classified; lines inside multi-line values are Content.
std::vector<Line> lines(std::string_view text);

// True when the header key `key` names `table` or one of its sub-tables.
bool key_within(const std::vector<std::string>& key, const std::vector<std::string>& table);

// A text read by the library: the table, or the parser's description with its line and column.
struct Parse {
  std::optional<toml::table> table;
  std::string error;
};
Parse parse(std::string_view text);

// True when a member exists at `path` (an empty path is the root).
bool has_node(toml::table& root, const std::vector<std::string>& path);

// Checks a cut text against the table read before the cut: it parses, and it holds exactly what
// `before` held less the member at `path` (and the tables that emptied). The reason to leave the
// file alone otherwise.
std::optional<std::string> check_cut(const toml::table& before, std::string_view cut,
                                     const std::vector<std::string>& path);

}  // namespace toml_text
