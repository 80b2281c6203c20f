/*
 * Trims, splits, compares, hashes and converts short texts, with plain ASCII rules except in the
 * Unicode trimming. The trimming and splitting functions return views into the caller's text,
 * which must outlive the result; most others build new strings. The number and date parsers accept
 * a text only as a whole and answer none otherwise. The date parser moves one index through the
 * text with two small readers, then turns the date into days by integer arithmetic, so the
 * machine's time zone takes no part.
 */
#include "util/text.hpp"

#include <blake3.h>

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "util/utf8.hpp"

namespace text {

namespace {
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_ws(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && is_ws(s[n - 1])) --n;
  return s.substr(0, n);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {
// UTF-8 forms of the white space characters outside ASCII.
constexpr std::string_view WIDE_WS[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Byte length of the white space character that `s` starts (or, with `at_end`, ends) with; 0
// when there is none.
size_t ws_len(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  const char edge = at_end ? s.back() : s.front();
  if (is_ws(edge)) return 1;
  // Every wide form starts and ends with a byte outside ASCII.
  if (static_cast<unsigned char>(edge) < 0x80) return 0;
  // At most one form can match, since no form is the start or the end of another, so the order of
  // the table does not matter.
  for (auto w : WIDE_WS)
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}
}  // namespace

size_t unicode_space_len(std::string_view s) { return ws_len(s, false); }

std::string_view trim_start_unicode(std::string_view s) {
  while (size_t n = ws_len(s, false)) s.remove_prefix(n);
  return s;
}

std::string_view trim_unicode(std::string_view s) {
  // A text of nothing but white space is already empty after this, so the loop below ends at once.
  s = trim_start_unicode(s);
  while (size_t n = ws_len(s, true)) s.remove_suffix(n);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool contains(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }

// Keeps empty pieces: "a,,b" gives "a", "" and "b", "a," gives "a" and "", and an empty text gives
// one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // from_chars would stop quietly at the first other character; this loop also refuses a second
  // sign, as in "++7".
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // With only digits left, what fails here is a value above 18446744073709551615.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string hex(const void* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  // Unsigned bytes keep the table index within 0 to 15; a signed char from 0x80 up would give a
  // negative one.
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string blake3_hex(std::string_view data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
  return hex(out, sizeof out);
}

std::string rfc3339(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before.
  y -= m <= 2;
  // Each era is 400 years, or 146097 days. The -399 rounds down for negative years: January of
  // year 0 has y = -1, which gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0 to February = 11, and (153 * month + 2) / 5 is the number of days
  // before each: 0, 31, 61 and so on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Moves `i` only on success; after a failure `out` may hold part of a number, so callers must not
// use it.
bool read_digits(std::string_view s, size_t& i, size_t n, unsigned& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  i += n;
  return true;
}

bool expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  size_t i = 0;
  unsigned year, month, day, hour, minute, second;
  if (!read_digits(s, i, 4, year) || !expect(s, i, '-') || !read_digits(s, i, 2, month) ||
      !expect(s, i, '-') || !read_digits(s, i, 2, day)) {
    return std::nullopt;
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't')) return std::nullopt;
  ++i;
  if (!read_digits(s, i, 2, hour) || !expect(s, i, ':') || !read_digits(s, i, 2, minute) ||
      !expect(s, i, ':') || !read_digits(s, i, 2, second)) {
    return std::nullopt;
  }
  static constexpr unsigned DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes DAYS. February allows 29 there, so common years need
  // their own test. Second 60, a leap second, is let through and counts as the first second of the
  // next minute.
  if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 3) millis = millis * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Short fractions are filled up to milliseconds: ".5" gives 500, ".05" gives 50.
    for (size_t k = digits; k < 3; ++k) millis *= 10;
  }
  int64_t offset_minutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '+' ? 1 : -1;
    ++i;
    unsigned oh, om;
    if (!read_digits(s, i, 2, oh) || !expect(s, i, ':') || !read_digits(s, i, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * static_cast<int64_t>(oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Local time ahead of UTC has a positive offset, so it is subtracted: 03:04:05+01:00 is 02:04:05
  // UTC.
  const int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                          second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

std::string now_rfc3339() { return rfc3339(static_cast<int64_t>(std::time(nullptr))); }

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::optional<std::string> nonempty(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

std::string duration_text(std::chrono::milliseconds d) {
  // Zero counts as whole seconds and gives "0s".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace text
