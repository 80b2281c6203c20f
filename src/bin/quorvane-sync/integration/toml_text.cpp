/*
 * Splits a TOML text into classified line spans for cuts made on the raw text, and checks such
 * cuts with toml++. The scanner carries its state from one line to the next, so a line inside an
 * open array, inline table or multi-line string is not read as a header. A caller parses the text,
 * cuts it along the spans, then gives the parsed table and the cut text to check_cut, which
 * repeats the removal on a copy of the table and compares the two.
 */
#include "bin/quorvane-sync/integration/toml_text.hpp"

#include <algorithm>

namespace toml_text {

namespace {

// State carried over line ends: a line can be a header, comment or blank only while depth is 0 and
// ml is None.
struct TomlScan {
  int depth = 0;  // open arrays and inline tables of a value
  enum class Ml { None, Basic, Literal } ml = Ml::None;
};

// Moves over a value's text up to `eol`, following strings, arrays and inline tables, so that a
// bracket inside a string or a multi-line value is never taken for a header.
void scan_value(std::string_view t, size_t i, size_t eol, TomlScan& st) {
  while (i < eol) {
    if (st.ml == TomlScan::Ml::Basic || st.ml == TomlScan::Ml::Literal) {
      const char q = st.ml == TomlScan::Ml::Basic ? '"' : '\'';
      // In a basic string the backslash and the character after it are passed together, so an
      // escaped quote cannot count towards the closing three. Literal strings have no escapes.
      if (q == '"' && t[i] == '\\') {
        i += 2;
        continue;
      }
      // Five quotes in a row close a string whose text ends in two quotes: three are taken here,
      // two by the loop.
      if (t.substr(i, 3) == std::string(3, q)) {
        i += 3;
        // Up to two more quotes belong to the content.
        for (int extra = 0; extra < 2 && i < eol && t[i] == q; ++extra) ++i;
        st.ml = TomlScan::Ml::None;
        continue;
      }
      ++i;
      continue;
    }
    const char c = t[i];
    // The rest is a comment, so brackets in it must not touch depth, which carries over to the
    // next line.
    if (c == '#') return;
    if (c == '"' || c == '\'') {
      // An empty string has just two quotes and falls through to the one-line case, where the
      // second quote closes it at once.
      if (t.substr(i, 3) == std::string(3, c)) {
        st.ml = c == '"' ? TomlScan::Ml::Basic : TomlScan::Ml::Literal;
        i += 3;
        continue;
      }
      ++i;
      while (i < eol && t[i] != c) i += (c == '"' && t[i] == '\\') ? 2 : 1;
      ++i;
      continue;
    }
    // After a = [[1], the depth is 1, so the next line still belongs to the value. The floor at 0
    // keeps a stray closing bracket from making it negative.
    if (c == '[' || c == '{') ++st.depth;
    else if ((c == ']' || c == '}') && st.depth > 0) --st.depth;
    ++i;
  }
}

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void skip_blanks(std::string_view t, size_t& i, size_t eol) {
  while (i < eol && (t[i] == ' ' || t[i] == '\t')) ++i;
}

// The key of a table header that starts at `i` ("[" or "[["), or none when the line is not one.
std::optional<std::vector<std::string>> parse_header(std::string_view t, size_t i, size_t eol) {
  ++i;
  const bool array = i < eol && t[i] == '[';
  if (array) ++i;
  std::vector<std::string> key;
  for (;;) {
    skip_blanks(t, i, eol);
    if (i >= eol) return std::nullopt;
    std::string part;
    if (t[i] == '"') {
      for (++i; i < eol && t[i] != '"'; ++i) {
        if (t[i] == '\\' && i + 1 < eol && (t[i + 1] == '"' || t[i + 1] == '\\')) ++i;
        part += t[i];
      }
      if (i >= eol) return std::nullopt;
      ++i;
    } else if (t[i] == '\'') {
      const size_t close = t.find('\'', i + 1);
      if (close == std::string_view::npos || close >= eol) return std::nullopt;
      part = std::string(t.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      while (i < eol && bare_key_char(t[i])) part += t[i++];
      // An empty bare part, as in [] or [a..b], makes the line no header.
      if (part.empty()) return std::nullopt;
    }
    key.push_back(std::move(part));
    skip_blanks(t, i, eol);
    if (i < eol && t[i] == '.') {
      ++i;
      continue;
    }
    if (i < eol && t[i] == ']') {
      ++i;
      if (array) {
        // An array header needs both closing brackets: [[a] is refused.
        if (i >= eol || t[i] != ']') return std::nullopt;
        ++i;
      }
      break;
    }
    return std::nullopt;
  }
  skip_blanks(t, i, eol);
  // Only a comment or the CR of a CRLF line break may follow the bracket; otherwise the caller
  // scans the line as content.
  if (i < eol && t[i] != '#' && !(t[i] == '\r' && i + 1 == eol)) return std::nullopt;
  return key;
}

}  // namespace

// The spans join up without gaps, from 0 to the end of the text, so an offset taken from them is a
// line boundary. An empty text gives no lines, and a final line break adds no empty one.
std::vector<Line> lines(std::string_view t) {
  std::vector<Line> lines;
  TomlScan st;
  size_t pos = 0;
  while (pos < t.size()) {
    const size_t nl = t.find('\n', pos);
    const size_t eol = nl == std::string_view::npos ? t.size() : nl;
    Line line;
    line.start = pos;
    line.end = nl == std::string_view::npos ? t.size() : nl + 1;
    if (st.ml != TomlScan::Ml::None || st.depth > 0) {
      scan_value(t, pos, eol, st);
    } else {
      size_t i = pos;
      skip_blanks(t, i, eol);
      if (i >= eol || (t[i] == '\r' && i + 1 == eol)) {
        line.kind = Line::Kind::Blank;
      } else if (t[i] == '#') {
        line.kind = Line::Kind::Comment;
      } else if (auto key = t[i] == '[' ? parse_header(t, i, eol) : std::nullopt) {
        line.kind = Line::Kind::Header;
        line.key = std::move(*key);
      } else {
        // Starts at the key, so a quoted key is passed over like a string; whatever the line
        // leaves open stays in st for the next one.
        scan_value(t, i, eol, st);
      }
    }
    pos = line.end;
    lines.push_back(std::move(line));
  }
  return lines;
}

bool key_within(const std::vector<std::string>& key, const std::vector<std::string>& table) {
  // The size test must come first, as std::equal reads table.size() parts of key. Key a.b.c is
  // within a.b; a.bc and a are not.
  return key.size() >= table.size() && std::equal(table.begin(), table.end(), key.begin());
}


Parse parse(std::string_view text) {
  Parse out;
  try {
    // Bad input makes toml++ throw, which leaves table empty; callers test that, not the error
    // text.
    out.table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    out.error = std::string(e.description());
    const auto& at = e.source().begin;
    out.error += " (line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ")";
  }
  return out;
}

namespace {

// Points into root, so it is valid only until that part of the tree is changed. Null when a part
// is missing or is not a table; an array of tables counts as not a table.
toml::table* table_at(toml::table& root, const std::vector<std::string>& path) {
  toml::table* t = &root;
  for (const auto& part : path) {
    toml::node* n = t->get(part);
    if (!n || !n->is_table()) return nullptr;
    t = n->as_table();
  }
  return t;
}

}  // namespace

bool has_node(toml::table& root, const std::vector<std::string>& path) {
  // An empty path has no last part, which path.end() - 1 and path.back() below need.
  if (path.empty()) return true;
  std::vector<std::string> parent(path.begin(), path.end() - 1);
  toml::table* t = table_at(root, parent);
  return t && t->get(path.back()) != nullptr;
}

namespace {

// Erases the member at `path`, then every table on the way that this left empty.
void erase_path(toml::table& root, const std::vector<std::string>& path) {
  for (size_t len = path.size(); len > 0; --len) {
    std::vector<std::string> parent(path.begin(), path.begin() + static_cast<long>(len) - 1);
    toml::table* t = table_at(root, parent);
    if (!t) return;
    if (len == path.size()) {
      t->erase(path[len - 1]);
    } else {
      toml::node* n = t->get(path[len - 1]);
      // For path a.b, b is erased first, then a if nothing else was in it; the first parent that
      // still holds something ends the climb.
      if (!n || !n->is_table() || !n->as_table()->empty()) return;
      t->erase(path[len - 1]);
    }
  }
}

// Every empty table that the cut may leave or drop (an emptied parent table) is taken out of
// both sides before they are compared.
void drop_empty_parents(toml::table& root, const std::vector<std::string>& path) {
  // The path needs at least one part, or the subtraction wraps around. The full path itself is
  // left out: only its parents are looked at.
  for (size_t len = path.size() - 1; len > 0; --len) {
    std::vector<std::string> at(path.begin(), path.begin() + static_cast<long>(len));
    toml::table* t = table_at(root, at);
    if (t && t->empty()) erase_path(root, at);
  }
}

}  // namespace

std::optional<std::string> check_cut(const toml::table& before, std::string_view cut,
                                          const std::vector<std::string>& path) {
  Parse after = parse(cut);
  if (!after.table) return "the file would no longer parse (" + after.error + "), left as-is";
  // The removal is replayed on a copy because the caller's table must stay as read.
  toml::table expected = before;
  erase_path(expected, path);
  drop_empty_parents(expected, path);
  drop_empty_parents(*after.table, path);
  // Values are compared, not text: lost comments or changed layout do not show up here.
  if (!(expected == *after.table)) return "cutting the table would change other settings, left as-is";
  return std::nullopt;
}

}  // namespace toml_text
