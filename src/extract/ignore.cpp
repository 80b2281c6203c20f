/*
 * Parses ignore files in the gitignore style and tells whether a path is ignored, re-included or
 * not mentioned. Each line becomes a `Pattern` whose flags and literal prefix are worked out once,
 * so that many tests need only a string comparison and the rest go to the recursive matcher in
 * `Wild`. `Matcher` keeps the patterns in file order and searches them backwards, which lets later
 * lines override earlier ones. Paths are matched relative to one root, with "/" between
 * components.
 */
#include "extract/ignore.hpp"

#include <sys/stat.h>

#include "util/safe_read.hpp"

namespace ignore {

namespace {

// NOMATCH lets an enclosing star try a later position. ABORT_ALL says no later position can help,
// because the text ran out or a set is malformed. ABORT_TO_STARSTAR says a star met a slash it may
// not cross, so only a star that crosses slashes may go on.
enum Outcome { MATCH, NOMATCH, ABORT_ALL, ABORT_TO_STARSTAR };

bool is_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool in_class(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  // Plain ASCII ranges, independent of the locale: a byte of 0x80 or more is in no class.
  auto between = [&](unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  bool upper = between('A', 'Z'), lower = between('a', 'z'), digit = between('0', '9');
  bool alpha = upper || lower;
  bool print = between(0x20, 0x7e);
  if (name == "alnum") return alpha || digit;
  if (name == "alpha") return alpha;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return print && c != ' ';
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && c != ' ' && !alpha && !digit;
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || between('a', 'f') || between('A', 'F');
  *known = false;
  return false;
}

// Pattern and text are read through `at`, which gives 0 past the end, so the algorithm can keep
// the shape of a NUL-terminated matcher while working on views.
struct Wild {
  std::string_view pat;
  std::string_view txt;
  bool pathname;

  unsigned char p_at(size_t i) const { return i < pat.size() ? static_cast<unsigned char>(pat[i]) : 0; }
  unsigned char t_at(size_t i) const { return i < txt.size() ? static_cast<unsigned char>(txt[i]) : 0; }

  // Matches the pattern from `p` against the text from `t`; both must be used up together for a
  // MATCH.
  Outcome run(size_t p, size_t t) const {
    for (; p_at(p) != 0; ++t, ++p) {
      unsigned char p_ch = p_at(p);
      unsigned char t_ch = t_at(t);
      // Only stars can match an exhausted text.
      if (t_ch == 0 && p_ch != '*') return ABORT_ALL;
      switch (p_ch) {
        case '\\':
          p_ch = p_at(++p);
          // The escaped byte is compared literally. A backslash at the pattern's end reads as 0,
          // which no remaining text byte equals here.
          if (t_ch != p_ch) return NOMATCH;
          continue;
        case '?':
          if (pathname && t_ch == '/') return NOMATCH;
          continue;
        case '*': {
          bool match_slash;
          if (p_at(++p) == '*') {
            // `p` is at the second star, so `p - 2` is the byte before the first. The pattern's
            // start counts like a slash.
            bool after_slash = p < 2 || p_at(p - 2) == '/';
            while (p_at(++p) == '*') {
            }
            unsigned char next = p_at(p);
            if (after_slash && (next == 0 || next == '/' || (next == '\\' && p_at(p + 1) == '/'))) {
              if (next == '/' && run(p + 1, t) == MATCH) return MATCH;
              match_slash = true;
            } else {
              // A double star not set off by slashes acts as a single one.
              match_slash = !pathname;
            }
          } else {
            match_slash = !pathname;
          }
          if (p_at(p) == 0) {
            if (!match_slash && txt.find('/', t) != std::string_view::npos) return NOMATCH;
            return MATCH;
          }
          if (!match_slash && p_at(p) == '/') {
            // A star right before a slash can end only at the next slash, so no positions need
            // trying.
            size_t slash = txt.find('/', t);
            if (slash == std::string_view::npos) return NOMATCH;
            t = slash;
            break;  // the loop's step consumes the slash on both sides
          }
          // Tries the rest of the pattern at each later position. For "*.c" on "a.b.c", the rest
          // fails at the first dot, then matches at the second.
          for (;;) {
            if (t_ch == 0) break;
            if (!is_special(p_at(p))) {
              // A literal after the star: skip ahead to where it occurs.
              unsigned char want = p_at(p);
              while ((t_ch = t_at(t)) != 0 && (match_slash || t_ch != '/')) {
                if (t_ch == want) break;
                ++t;
              }
              if (t_ch != want) return NOMATCH;
            }
            Outcome m = run(p, t);
            if (m != NOMATCH) {
              if (!match_slash || m != ABORT_TO_STARSTAR) return m;
            } else if (!match_slash && t_ch == '/') {
              // Going further would take this star across a slash.
              return ABORT_TO_STARSTAR;
            }
            t_ch = t_at(++t);
          }
          return ABORT_ALL;
        }
        case '[': {
          p_ch = p_at(++p);
          if (p_ch == '^') p_ch = '!';
          bool negated = p_ch == '!';
          if (negated) p_ch = p_at(++p);
          unsigned char prev_ch = 0;
          bool matched = false;
          // The body runs before the test for "]", so a "]" that comes first is a member: "[]a]"
          // holds "]" and "a".
          do {
            if (p_ch == 0) return ABORT_ALL;
            if (p_ch == '\\') {
              p_ch = p_at(++p);
              if (p_ch == 0) return ABORT_ALL;
              if (t_ch == p_ch) matched = true;
            } else if (p_ch == '-' && prev_ch && p_at(p + 1) && p_at(p + 1) != ']') {
              // `prev_ch` is the range's low end and the byte read here its high end. A "-" that
              // comes first or last never gets here and is an ordinary member.
              p_ch = p_at(++p);
              if (p_ch == '\\') {
                p_ch = p_at(++p);
                if (p_ch == 0) return ABORT_ALL;
              }
              if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
              p_ch = 0;  // a range cannot start another range
            } else if (p_ch == '[' && p_at(p + 1) == ':') {
              // `s` marks the start of the class name. In "[[:digit:]]" it is 3 and `p` stops at
              // 9, so the name is the 5 bytes from 3.
              size_t s = p += 2;
              while ((p_ch = p_at(p)) != 0 && p_ch != ']') ++p;
              if (p_ch == 0) return ABORT_ALL;
              if (p < s + 1 || p_at(p - 1) != ':') {
                // No ":]": an ordinary "[" in the set.
                p = s - 2;
                p_ch = '[';
                if (t_ch == p_ch) matched = true;
                // Goes to the loop's condition, which steps past the "[" and reads the following
                // bytes as ordinary members.
                continue;
              }
              bool known;
              if (in_class(pat.substr(s, p - 1 - s), t_ch, &known)) matched = true;
              if (!known) return ABORT_ALL;
              p_ch = 0;
            } else if (t_ch == p_ch) {
              matched = true;
            }
          } while (prev_ch = p_ch, (p_ch = p_at(++p)) != ']');
          // In pathname mode no set matches a slash, not even a negated one such as "[!a]".
          if (matched == negated || (pathname && t_ch == '/')) return NOMATCH;
          continue;
        }
        default:
          if (t_ch != p_ch) return NOMATCH;
          continue;
      }
    }
    return t < txt.size() ? NOMATCH : MATCH;
  }
};

// Removes unescaped trailing blanks; a trailing lone backslash keeps the line as it is.
std::string_view trim_trailing_spaces(std::string_view s) {
  // Start of the current run of blanks. An escaped blank resets it, so "a\" followed by two blanks
  // loses only the second.
  size_t last_space = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (s[i] == '\\') {
      if (++i == s.size()) return s;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? s : s.substr(0, last_space);
}

bool ends_in_lone_backslash(std::string_view s) {
  bool escaped = false;
  // True for an odd number of backslashes at the end, since each pair is an escaped backslash.
  for (char c : s) escaped = !escaped && c == '\\';
  return escaped;
}

size_t literal_length(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !is_special(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool match_basename(const Pattern& p, std::string_view base) {
  if (p.literal == p.glob.size()) return base == p.glob;
  if (p.ends_with) {
    // "*.o" needs only a comparison with ".o": a basename has no slash for the star to stop at.
    std::string_view tail = std::string_view(p.glob).substr(1);
    return base.size() >= tail.size() && base.substr(base.size() - tail.size()) == tail;
  }
  return wildmatch(p.glob, base, false);
}

bool match_pathname(const Pattern& p, std::string_view rel) {
  std::string_view glob = p.glob;
  if (p.literal > 0) {
    if (p.literal > rel.size() || rel.substr(0, p.literal) != glob.substr(0, p.literal)) return false;
    glob.remove_prefix(p.literal);
    rel.remove_prefix(p.literal);
    if (glob.empty() && rel.empty()) return true;
  }
  return wildmatch(glob, rel, true);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return Wild{pattern, text, pathname}.run(0, 0) == MATCH;
}

std::optional<Pattern> parse_line(std::string_view line) {
  if (line.empty() || line[0] == '#') return std::nullopt;
  // Blanks go before the checks below, so that "build/ " is still seen to end in a slash.
  line = trim_trailing_spaces(line);
  if (ends_in_lone_backslash(line)) return std::nullopt;
  Pattern p;
  if (!line.empty() && line[0] == '!') {
    p.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    p.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  // Decided after the trailing slash is gone but before a leading one is: "build/" matches at any
  // depth, while "/build" is tied to the root.
  p.basename = line.find('/') == std::string_view::npos;
  if (!p.basename && line[0] == '/') line.remove_prefix(1);
  p.glob = std::string(line);
  p.literal = literal_length(p.glob);
  p.ends_with = p.basename && p.glob.size() > 1 && p.glob[0] == '*' &&
                literal_length(std::string_view(p.glob).substr(1)) == p.glob.size() - 1;
  return p;
}

Matcher Matcher::parse(std::string_view text) {
  Matcher m;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto p = parse_line(line)) m.patterns_.push_back(std::move(*p));
  }
  return m;
}

Matcher Matcher::from_file(const std::filesystem::path& path) {
  // An ignore file is a regular file; a FIFO or device in its place must not block or flood the walk.
  constexpr size_t IGNORE_FILE_LIMIT = 16 * 1024 * 1024;
  auto text = safe_read::regular(path, IGNORE_FILE_LIMIT);
  // Without a readable file the matcher is empty and matches nothing.
  if (!text) return {};
  return parse(*text);
}

Match Matcher::matched(std::string_view rel, bool is_dir) const {
  if (patterns_.empty()) return Match::None;
  size_t slash = rel.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // The last pattern that hits decides, so the search starts from the end.
  for (size_t i = patterns_.size(); i-- > 0;) {
    const Pattern& p = patterns_[i];
    if (p.dir_only && !is_dir) continue;
    bool hit = p.basename ? match_basename(p, base) : match_pathname(p, rel);
    if (hit) return p.negated ? Match::Whitelist : Match::Ignore;
  }
  return Match::None;
}

Match Matcher::matched_path_or_parents(std::string_view rel, bool is_dir) const {
  // The nearest hit wins: a re-included path is not checked against its parents. With "build/",
  // the file "build/a/b.o" and the folder "build/a" give None, then "build" gives Ignore.
  Match m = matched(rel, is_dir);
  while (m == Match::None) {
    size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) break;
    rel = rel.substr(0, slash);
    m = matched(rel, true);
  }
  return m;
}

}  // namespace ignore
