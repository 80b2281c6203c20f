/*
 * Cuts node text out of a source buffer and tidies it; the views returned point into the caller's
 * buffer, which must outlive them.
 */
#include "extract/node_text.hpp"

#include "util/chars.hpp"
#include "util/text.hpp"

namespace extract {

std::string_view node_bytes(std::string_view source, TSNode node) {
  size_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  if (end > source.size()) end = source.size();
  // With a 10-byte source, a node at 12 to 15 gives an empty view; unclamped, substr would throw.
  if (start > end) start = end;
  return source.substr(start, end - start);
}

std::string_view trim_quotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

std::string collapse_whitespace(std::string_view s, size_t max_chars) {
  std::string out;
  out.reserve(s.size() < 256 ? s.size() : 256);
  size_t count = 0;
  bool pending_blank = false;
  while (!s.empty() && count < max_chars) {
    if (size_t blank = text::unicode_space_len(s)) {
      // The blank is written only once another character follows, so trailing white space leaves
      // none.
      pending_blank = !out.empty();
      s.remove_prefix(blank);
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
      // The blank counts too, so a cut can end in one: "ab cd" with a limit of 3 gives "ab ".
      if (++count == max_chars) break;
    }
    std::string_view one = chars::take(s, 1);
    out.append(one);
    ++count;
    s.remove_prefix(one.size());
  }
  return out;
}

}  // namespace extract
