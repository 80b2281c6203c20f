#include "bin/quorvane-sync/upload/breaker.hpp"

#include <optional>

#include "util/chars.hpp"
#include "util/text.hpp"

namespace breaker {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool word_char(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The class of a refusing status and the lower-cased text that followed it: "server" from 500 on,
// else "http N" and the reason word when it says something.
std::string status_class(int code, std::string_view after) {
  if (code >= 500) return "server";
  size_t j = 0;
  while (j < after.size() && (after[j] == ':' || after[j] == ' ')) ++j;
  size_t k = j;
  while (k < after.size() && word_char(after[k])) ++k;
  std::string_view word = after.substr(j, k - j);
  bool counts = !word.empty() && (word.find('_') != std::string_view::npos || word.size() > 3) &&
                word != "your" && word != "this" && word != "body";
  std::string out = "http " + std::to_string(code);
  if (counts) out += " " + std::string(word);
  return out;
}

// The first "(ddd)" of the text: its code and the word after it.
std::optional<std::string> parenthesised_status(std::string_view s) {
  if (s.size() < 5) return std::nullopt;
  for (size_t i = 0; i + 5 <= s.size(); ++i) {
    if (s[i] != '(' || !digit(s[i + 1]) || !digit(s[i + 2]) || !digit(s[i + 3]) || s[i + 4] != ')') continue;
    int code = (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
    return status_class(code, s.substr(i + 5));
  }
  return std::nullopt;
}

// The number after the first "status code ": up to three characters, an optional "+".
std::optional<std::string> status_code_phrase(std::string_view s) {
  constexpr std::string_view PHRASE = "status code ";
  auto at = s.find(PHRASE);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view num = s.substr(at + PHRASE.size(), 3);
  auto n = text::parse_u64(num);
  if (!n || *n > 65535) return std::nullopt;
  if (*n >= 500) return std::string("server");
  return "http " + std::to_string(*n);
}

// The message itself as a class: the part before " | body:", at most 120 characters, each run of
// digits as one "#", trimmed.
std::string message_class(std::string_view msg) {
  if (auto bar = msg.find(" | body:"); bar != std::string_view::npos) msg = msg.substr(0, bar);
  msg = chars::take(msg, 120);
  std::string out;
  for (size_t i = 0; i < msg.size(); ++i) {
    if (digit(msg[i])) {
      out += '#';
      while (i + 1 < msg.size() && digit(msg[i + 1])) ++i;
    } else {
      out += msg[i];
    }
  }
  return std::string(text::trim_unicode(out));
}

}  // namespace

std::string failure_class(std::string_view error_text) {
  const std::string s = text::ascii_lower(error_text);
  if (auto c = parenthesised_status(s)) return *c;
  if (auto c = status_code_phrase(s)) return *c;
  if (text::contains(s, "gave up after") || text::contains(s, "timed out client-side")) return "timeout";
  if (text::contains(s, "invalid network configuration")) return "config";
  static constexpr std::string_view NETWORK[] = {
      "connection refused", "connection reset", "connection failed", "connect error",
      "dns failed",         "failed to lookup", "no such host",      "network is unreachable",
      "network error",      "broken pipe",      "timed out",         "could not reach"};
  for (auto phrase : NETWORK) {
    if (text::contains(s, phrase)) return "network";
  }
  if (s.rfind("ingest job", 0) == 0 && text::contains(s, "failed")) return "server";
  return message_class(s);
}

std::string failure_class(const qv::Error& error) {
  switch (error.kind()) {
    case qv::ErrorKind::HttpStatus: return status_class(error.status(), text::ascii_lower(error.reason()));
    case qv::ErrorKind::Timeout: return "timeout";
    case qv::ErrorKind::Config: return "config";
    case qv::ErrorKind::Transport: return "network";
    case qv::ErrorKind::JobFailed: return "server";
    case qv::ErrorKind::Refusal:
    case qv::ErrorKind::LocalIo: return message_class(text::ascii_lower(error.message()));
    case qv::ErrorKind::Unclassified: break;
  }
  return failure_class(error.message());
}

bool needs_the_user(std::string_view c) {
  if (c == "config") return true;
  if (c.size() < 8) return false;
  return c.rfind("http 400", 0) == 0 || c.rfind("http 401", 0) == 0 || c.rfind("http 403", 0) == 0;
}

}  // namespace breaker
