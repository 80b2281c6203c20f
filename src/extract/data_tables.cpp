#include "extract/data_tables.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace data_tables {

namespace {

constexpr size_t MAX_DEPTH = 4096;

// What the tokens of a literal's interior have been so far, by the last one.
enum class Last : uint8_t { Open, Value, Comma, Colon, Sign };

// A `{` not yet closed.
struct Brace {
  size_t body;  // the byte after it
  bool pure = true;  // only literals so far, in the order Go accepts them
  bool keyed = false;  // the current element has its key
  bool values = false;
  bool line_after_value = false;  // Go would end the statement there: not a literal's interior
  bool named = false;  // the last value is a name, which a literal's `{` may follow as its type
  Last last = Last::Open;
};

bool ident_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

class Scanner {
 public:
  // Spans of at least `min_bytes` to leave out go to `spans`, inner ones before the literal that
  // holds them.
  Scanner(std::string_view src, size_t min_bytes, std::vector<std::pair<size_t, size_t>>& spans)
      : s_(src), min_bytes_(min_bytes), spans_(spans) {}

  // Finds the spans; false when the source does not lex as Go.
  bool run() {
    const size_t n = s_.size();
    size_t i = 0;
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(s_[i]);
      switch (c) {
        case ' ':
        case '\t':
        case '\r':
          ++i;
          continue;
        case '\n':
          newline();
          chain_newline();
          ++i;
          continue;
        case '/':
          if (i + 1 < n && s_[i + 1] == '/') {
            const size_t end = s_.find('\n', i + 2);
            i = end == std::string_view::npos ? n : end;
            continue;
          }
          if (i + 1 < n && s_[i + 1] == '*') {
            const size_t end = s_.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            if (std::memchr(s_.data() + i, '\n', end - i) != nullptr) {
              newline();
              chain_newline();
            }
            i = end + 2;
            continue;
          }
          i = operator_run(i);
          continue;
        case '"':
        case '\'': {
          const size_t end = quoted(i, static_cast<char>(c));
          if (end == 0) return false;
          value();
          chain_literal(end);
          i = end;
          continue;
        }
        case '`': {
          const size_t end = s_.find('`', i + 1);
          if (end == std::string_view::npos) return false;
          value();
          chain_literal(end + 1);
          i = end + 1;
          continue;
        }
        case '{':
          // No Go source nests this deep; a file that does is parsed whole, its nesting costing
          // no memory here.
          if (open_.size() >= MAX_DEPTH) return false;
          chain_break();
          open_brace(i);
          ++i;
          continue;
        case '}':
          if (open_.empty()) return false;
          chain_break();
          close_brace(i);
          ++i;
          continue;
        case ',':
          chain_break();
          separator(Last::Comma);
          ++i;
          continue;
        case ':':
          chain_break();
          separator(Last::Colon);
          ++i;
          continue;
        case '+':
        case '-':
        case '*':
        case '%':
        case '&':
        case '|':
        case '^':
        case '<':
        case '>':
        case '!':
        case '~':
        case '=':
          i = operator_run(i);
          continue;
        case '[':
        case ']':
          // An array or slice type before a row's `{`, or an index: the name after it is the
          // row's type or the next operand.
          chain_break();
          sign();
          ++i;
          continue;
        default:
          break;
      }
      if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < n && s_[i + 1] >= '0' && s_[i + 1] <= '9')) {
        i = number(i);
        value();
        chain_literal(i);
      } else if (ident_byte(c)) {
        // A name: a constant, or a keyword, which stands where no value may and so breaks the
        // order of values and separators.
        while (i < n && ident_byte(static_cast<unsigned char>(s_[i]))) ++i;
        chain_break();
        value(true);
      } else if (c == '.' && i + 1 < n && ident_byte(static_cast<unsigned char>(s_[i + 1])) &&
                 !(s_[i + 1] >= '0' && s_[i + 1] <= '9')) {
        chain_break();
        selector();
        ++i;
      } else {
        chain_break();
        other();
        ++i;
      }
    }
    chain_break();
    return true;
  }

 private:
  Brace* top() { return open_.empty() ? nullptr : &open_.back(); }

  // Past the closing quote of the string or rune at `i`, or 0 when it does not close on its line.
  size_t quoted(size_t i, char quote) const {
    for (size_t j = i + 1; j < s_.size(); ++j) {
      const char c = s_[j];
      if (c == '\\') ++j;
      else if (c == quote) return j + 1;
      else if (c == '\n') return 0;
    }
    return 0;
  }

  // Past the number at `i`: digits, letters (bases, exponents, the imaginary "i"), "_", "." and
  // an exponent's sign.
  size_t number(size_t i) const {
    const bool hex = i + 1 < s_.size() && s_[i] == '0' && (s_[i + 1] == 'x' || s_[i + 1] == 'X');
    size_t j = i;
    while (j < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[j]);
      if ((c == '+' || c == '-') && j > i) {
        const char e = s_[j - 1];
        if (hex ? (e == 'p' || e == 'P') : (e == 'e' || e == 'E')) {
          ++j;
          continue;
        }
        break;
      }
      if (!ident_byte(c) && c != '.') break;
      ++j;
    }
    return j;
  }

  // Past the operator at `i`, which counts as a sign between or before values; an assignment,
  // an increment or a decrement is a statement instead.
  size_t operator_run(size_t i) {
    size_t j = i;
    auto op_byte = [](char c) { return std::strchr("+-*/%&|^<>!~=", c) != nullptr && c != '\0'; };
    while (j < s_.size() && op_byte(s_[j])) {
      // A comment starts inside the run: the run ends before it.
      if (s_[j] == '/' && j + 1 < s_.size() && (s_[j + 1] == '/' || s_[j + 1] == '*')) break;
      ++j;
    }
    if (j == i) ++j;
    const std::string_view op = s_.substr(i, j - i);
    const bool statement = op == "++" || op == "--" ||
                           (op.back() == '=' && op != "==" && op != "!=" && op != "<=" && op != ">=");
    if (op == "+") chain_plus();
    else chain_break();
    if (statement) other();
    else sign();
    return j;
  }

  // A chain of literals joined by "+" (a long text spelled over many lines, at any depth): all
  // after its first literal may be left out, the first then standing for the whole operand.
  void chain_literal(size_t end) {
    if (chain_ && plus_) {
      chain_end_ = end;
      plus_ = false;
      return;
    }
    chain_break();
    chain_ = true;
    chain_first_end_ = chain_end_ = end;
  }
  void chain_plus() {
    if (!chain_ || plus_) {
      chain_break();
      return;
    }
    plus_ = true;
  }
  // Go ends the statement at a line's end after a literal, and not after a "+".
  void chain_newline() {
    if (chain_ && !plus_) chain_break();
  }
  void chain_break() {
    if (chain_ && chain_end_ - chain_first_end_ >= min_bytes_)
      spans_.emplace_back(chain_first_end_, chain_end_);
    chain_ = plus_ = false;
  }

  void newline() {
    if (Brace* b = top(); b && b->last == Last::Value) b->line_after_value = true;
  }
  void other() {
    if (Brace* b = top()) b->pure = false;
  }
  void value(bool name = false) {
    Brace* b = top();
    if (!b || !b->pure) return;
    if (b->last == Last::Value || b->line_after_value) b->pure = false;
    b->last = Last::Value;
    b->named = name;
    b->values = true;
  }
  void separator(Last kind) {
    Brace* b = top();
    if (!b || !b->pure) return;
    if (b->last != Last::Value || (kind == Last::Colon && b->keyed)) {
      b->pure = false;
      return;
    }
    b->keyed = kind == Last::Colon;
    b->last = kind;
    b->line_after_value = false;
  }
  // A "." between a value and a name: the name is a member of the value's package or type.
  void selector() {
    Brace* b = top();
    if (!b || !b->pure) return;
    if (b->last != Last::Value || b->line_after_value) b->pure = false;
    b->last = Last::Sign;
  }
  void sign() {
    Brace* b = top();
    if (!b || !b->pure) return;
    if (b->line_after_value) b->pure = false;
    b->last = Last::Sign;
  }
  void open_brace(size_t i) {
    // A literal nested in a pure one stands where a value may, or follows its type's name.
    if (Brace* b = top(); b && b->pure) {
      if (b->line_after_value || (b->last == Last::Value && !b->named)) b->pure = false;
      b->last = Last::Open;  // what the nested literal is becomes known when it closes
    }
    open_.push_back(Brace{i + 1});
  }
  void close_brace(size_t i) {
    Brace done = open_.back();
    open_.pop_back();
    const bool ends_well = done.last == Last::Open || done.last == Last::Comma ||
                           (done.last == Last::Value && !done.line_after_value);
    const bool pure = done.pure && ends_well;
    if (pure && done.values && i - done.body >= min_bytes_) spans_.emplace_back(done.body, i);
    Brace* parent = top();
    if (!parent || !parent->pure) return;
    if (!pure) {
      parent->pure = false;
      return;
    }
    parent->last = Last::Value;
    parent->named = false;
    parent->values = true;
  }

  std::string_view s_;
  std::vector<Brace> open_;
  size_t min_bytes_;
  std::vector<std::pair<size_t, size_t>>& spans_;
  bool chain_ = false;  // a literal, perhaps joined to earlier ones, was the last token
  bool plus_ = false;   // and a "+" followed it
  size_t chain_first_end_ = 0, chain_end_ = 0;
};

}  // namespace

std::vector<TSRange> go_ranges_to_parse(std::string_view src, size_t min_bytes, size_t min_source) {
  std::vector<std::pair<size_t, size_t>> spans;
  if (src.size() < std::max(min_bytes, min_source) || src.size() > UINT32_MAX || !Scanner(src, min_bytes, spans).run() || spans.empty())
    return {};
  // A literal is recorded when it closes, so a table's inner literals come before it.
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<size_t, size_t>> outer;
  for (const auto& s : spans)
    if (outer.empty() || s.first >= outer.back().second) outer.push_back(s);

  // Each boundary's row and byte column, counted once over the source.
  size_t at = 0, row = 0, line_start = 0;
  auto point = [&](size_t to) {
    while (at < to) {
      const void* nl = std::memchr(src.data() + at, '\n', to - at);
      if (!nl) {
        at = to;
        break;
      }
      at = static_cast<size_t>(static_cast<const char*>(nl) - src.data()) + 1;
      ++row;
      line_start = at;
    }
    return TSPoint{static_cast<uint32_t>(row), static_cast<uint32_t>(to - line_start)};
  };
  std::vector<TSRange> ranges;
  ranges.reserve(outer.size() + 1);
  size_t from = 0;
  TSPoint from_point{0, 0};
  for (const auto& [begin, end] : outer) {
    ranges.push_back(TSRange{from_point, point(begin), static_cast<uint32_t>(from), static_cast<uint32_t>(begin)});
    from = end;
    from_point = point(end);
  }
  if (from < src.size())
    ranges.push_back(TSRange{from_point, point(src.size()), static_cast<uint32_t>(from), static_cast<uint32_t>(src.size())});
  return ranges;
}

}  // namespace data_tables
