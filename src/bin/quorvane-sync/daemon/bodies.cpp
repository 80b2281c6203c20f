/*
 * Parses small request bodies by hand in one pass, without building a document tree. Each public
 * function hands a table of three fields to `read_record`, which drives a `Reader` over the text,
 * fills one slot per field and then insists on the end of the body; `take` moves the slots into
 * the request or supplies defaults. The first error ends the parse. Errors give the position of
 * the last consumed character, which is why an offending character is often consumed before the
 * error is made.
 */
#include "bin/quorvane-sync/daemon/bodies.hpp"

#include <optional>
#include <variant>

#include "util/chars.hpp"

namespace sync_daemon {

namespace {

enum class Kind { String, StringList, Bool };
// An entry's index in its table is also its slot in the result and its position in the array form.
struct Field {
  const char* name;
  Kind kind;
};
using Value = std::variant<std::string, std::vector<std::string>, bool>;

// Bounds the recursion of `skip`, so that a deeply nested unknown value gives an error instead of
// exhausting the stack. Depth starts at 0: 128 nested arrays pass, the 129th fails.
constexpr size_t MAX_DEPTH = 128;

// A reader over one body that tracks the line and column of the last character it consumed.
class Reader {
 public:
  // Keeps only a view, so the body must outlive the reader.
  explicit Reader(std::string_view s) : s_(s) {}

  qv::Error error(std::string_view what) const {
    return qv::fail(std::string(what) + " at line " + std::to_string(line_) + " column " + std::to_string(col_));
  }

  // Skips white space; the next character, or -1 at the end.
  int peek() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) bump();
    // The cast keeps bytes from 0x80 up positive, so that none can be mistaken for the -1 that
    // marks the end.
    return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1;
  }
  void bump() {
    if (s_[pos_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++pos_;
  }
  bool at_end() { return peek() < 0; }

  // Must be called with the opening quote as the current character, since that is consumed without
  // a look. Bytes from 0x80 up are copied through unchanged.
  qv::Result<std::string> string() {
    bump();  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      bump();
      if (c == '"') return out;
      // This covers a raw line end inside a string. It is already consumed here, so the error
      // names column 0 of the following line.
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      const char e = s_[pos_];
      bump();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = QV_TRY(hex4());
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return error("unexpected end of hex escape");
            bump();
            bump();
            const uint32_t low = QV_TRY(hex4());
            if (low < 0xDC00 || low >= 0xE000) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return error("lone trailing surrogate in hex escape");
          }
          chars::encode(out, cp);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
  }

  // Reads any value and describes it for an invalid-type message.
  qv::Result<std::string> describe(size_t depth = 0) {
    const int c = peek();
    if (c < 0) return error("EOF while parsing a value");
    if (c == '"') {
      std::string s = QV_TRY(string());
      return "string \"" + s + "\"";
    }
    if (c == '[' || c == '{') {
      QV_TRY(skip(depth));
      return std::string(c == '[' ? "sequence" : "map");
    }
    if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      QV_TRY(literal(word));
      return c == 'n' ? std::string("null") : "boolean `" + std::string(word) + "`";
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    bump();
    return error("expected value");
  }

  // Skips one value of any kind.
  qv::Result<void> skip(size_t depth = 0) {
    const int c = peek();
    if (c == '[' || c == '{') {
      if (depth >= MAX_DEPTH) return error("recursion limit exceeded");
      const char close = c == '[' ? ']' : '}';
      bump();
      if (peek() == close) {
        bump();
        return {};
      }
      for (;;) {
        if (close == '}') {
          if (peek() < 0) return error("EOF while parsing an object");
          if (peek() != '"') {
            bump();
            return error("key must be a string");
          }
          // The key is checked for its form and dropped, so objects inside a skipped value may
          // repeat a key.
          QV_TRY(string());
          QV_TRY(colon());
        }
        QV_TRY(skip(depth + 1));
        const int n = peek();
        if (n < 0) return error(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
        bump();
        if (n == close) return {};
        if (n != ',') return error(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
        // The closing bracket is only looked at, not consumed, so the reported position lies
        // before it.
        if (peek() == close) return error("trailing comma");
      }
    }
    // Arrays and objects have returned above, so only scalars and faults get here and the two
    // functions cannot call each other without end. The description itself is thrown away.
    QV_TRY(describe(depth));
    return {};
  }

  qv::Result<void> colon() {
    const int c = peek();
    if (c < 0) return error("EOF while parsing an object");
    bump();
    if (c != ':') return error("expected `:`");
    return {};
  }

  // Reads a value that must have the given kind, without conversion. Null is refused like any
  // other wrong type, so a client leaves a field at its default by omitting it.
  qv::Result<Value> typed(Kind kind) {
    const int c = peek();
    switch (kind) {
      case Kind::String:
        if (c == '"') return Value(QV_TRY(string()));
        return invalid_type("a string");
      case Kind::Bool:
        if (c != 't' && c != 'f') return invalid_type("a boolean");
        QV_TRY(literal(c == 't' ? "true" : "false"));
        return Value(c == 't');
      case Kind::StringList: {
        if (c != '[') return invalid_type("a sequence");
        bump();
        std::vector<std::string> out;
        if (peek() == ']') {
          bump();
          return Value(std::move(out));
        }
        for (;;) {
          // The end of the body also takes this path; `describe` then reports the EOF instead of a
          // wrong type.
          if (peek() != '"') return invalid_type("a string");
          out.push_back(QV_TRY(string()));
          const int n = peek();
          if (n < 0) return error("EOF while parsing a list");
          bump();
          if (n == ']') return Value(std::move(out));
          if (n != ',') return error("expected `,` or `]`");
          if (peek() == ']') return error("trailing comma");
        }
      }
    }
    return error("expected value");
  }

  // Consumes the whole wrong value first, so the position is that of its last character, and a
  // syntax error inside the value is reported instead. A "repo" of 42 gives: invalid type: integer
  // `42`, expected a string.
  qv::Error invalid_type(std::string_view expected) {
    auto what = describe();
    if (!what.ok()) return std::move(what).error();
    return error("invalid type: " + *what + ", expected " + std::string(expected));
  }

 private:
  qv::Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return error("EOF while parsing a string");
      const char h = s_[pos_];
      bump();
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
      else return error("invalid escape");
    }
    return v;
  }

  // Checks the letters but not what follows them. In truex the word passes, and the caller then
  // fails on the x where it wants a comma or a closing bracket.
  qv::Result<void> literal(std::string_view word) {
    for (char w : word) {
      if (pos_ >= s_.size()) return error("EOF while parsing a value");
      const char c = s_[pos_];
      bump();
      if (c != w) return error("expected ident");
    }
    return {};
  }

  // Must start on a minus sign or a digit. It checks the form and keeps the source text without
  // converting it, so no number is too large, and -1.50 is described as floating point `-1.50`.
  qv::Result<std::string> number() {
    const size_t start = pos_;
    bool fraction = false;
    auto digits = [&] {
      size_t n = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        bump();
        ++n;
      }
      return n;
    };
    if (s_[pos_] == '-') bump();
    // A leading zero stands alone: in 012 the number ends after the 0 and the rest is left to the
    // caller.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      bump();
    } else if (digits() == 0) {
      return error("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      fraction = true;
      bump();
      if (digits() == 0) return error("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      fraction = true;
      bump();
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) bump();
      if (digits() == 0) return error("invalid number");
    }
    const std::string text(s_.substr(start, pos_ - start));
    return (fraction ? "floating point `" : "integer `") + text + "`";
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t col_ = 0;
};

// Reads a record of three fields, the first (a text) required.
qv::Result<std::vector<std::optional<Value>>> read_record(std::string_view body, const char* record,
                                                          const Field (&fields)[3]) {
  Reader r(body);
  std::vector<std::optional<Value>> out(3);
  const std::string expected = std::string("struct ") + record;
  const int c = r.peek();
  if (c == '{') {
    r.bump();
    if (r.peek() == '}') {
      r.bump();
    } else {
      for (;;) {
        const int k = r.peek();
        if (k < 0) return r.error("EOF while parsing an object");
        if (k != '"') {
          r.bump();
          return r.error("key must be a string");
        }
        const std::string key = QV_TRY(r.string());
        QV_TRY(r.colon());
        // An unknown key leaves `i` at 3. Its value is skipped, yet must still be well-formed.
        size_t i = 0;
        while (i < 3 && key != fields[i].name) ++i;
        if (i == 3) {
          QV_TRY(r.skip());
        } else {
          // Tested before the value is read, so a repeated key is reported as such even when its
          // second value has the wrong type. Unknown keys may repeat.
          if (out[i]) return r.error(std::string("duplicate field `") + fields[i].name + "`");
          out[i] = QV_TRY(r.typed(fields[i].kind));
        }
        const int n = r.peek();
        if (n < 0) return r.error("EOF while parsing an object");
        r.bump();
        if (n == '}') break;
        if (n != ',') return r.error("expected `,` or `}`");
        if (r.peek() == '}') return r.error("trailing comma");
      }
    }
    // Only the first field is required; the other slots may stay empty. In the array form the test
    // for a count of 0 does the same work.
    if (!out[0]) return r.error(std::string("missing field `") + fields[0].name + "`");
  } else if (c == '[') {
    // The array may stop early: ["r", ["a"]] read as a NotifyReq sets `repo` and `paths` and
    // leaves `retry` at its default.
    r.bump();
    size_t count = 0;
    if (r.peek() == ']') {
      r.bump();
    } else {
      for (;;) {
        // Reached with a count of 3 only after a comma that no bracket follows, so a fourth
        // element is refused unread and the length in the text can be fixed.
        if (count == 3) return r.error("invalid length 4, expected " + expected + " with 3 elements");
        out[count] = QV_TRY(r.typed(fields[count].kind));
        ++count;
        const int n = r.peek();
        if (n < 0) return r.error("EOF while parsing a list");
        r.bump();
        if (n == ']') break;
        if (n != ',') return r.error("expected `,` or `]`");
        if (r.peek() == ']') return r.error("trailing comma");
      }
    }
    if (count == 0) return r.error("invalid length 0, expected " + expected + " with 3 elements");
  } else if (c < 0) {
    return r.error("EOF while parsing a value");
  } else {
    return r.invalid_type(expected);
  }
  // White space may follow the value. Consuming the first extra character makes the error point at
  // it.
  if (!r.at_end()) {
    r.bump();
    return r.error("trailing characters");
  }
  return out;
}

// `T` must be the type that the field's kind produces; std::get throws on any other.
template <class T>
T take(std::optional<Value>& v, T fallback) {
  if (!v) return fallback;
  return std::get<T>(std::move(*v));
}

}  // namespace

// The indexes below must follow the order of the table, and "repo" must stay first because
// `read_record` requires only the first field.
qv::Result<NotifyReq> read_notify_req(std::string_view body) {
  static constexpr Field FIELDS[3] = {{"repo", Kind::String}, {"paths", Kind::StringList}, {"retry", Kind::Bool}};
  auto v = QV_TRY(read_record(body, "NotifyReq", FIELDS));
  NotifyReq req;
  req.repo = take<std::string>(v[0], {});
  req.paths = take<std::vector<std::string>>(v[1], {});
  req.retry = take<bool>(v[2], false);
  return req;
}

// An absent "from" or "to" becomes an empty text, which the caller cannot tell from one sent
// empty.
qv::Result<BranchSwitchReq> read_branch_switch_req(std::string_view body) {
  static constexpr Field FIELDS[3] = {{"repo", Kind::String}, {"from", Kind::String}, {"to", Kind::String}};
  auto v = QV_TRY(read_record(body, "BranchSwitchReq", FIELDS));
  BranchSwitchReq req;
  req.repo = take<std::string>(v[0], {});
  req.from = take<std::string>(v[1], {});
  req.to = take<std::string>(v[2], {});
  return req;
}

}  // namespace sync_daemon
