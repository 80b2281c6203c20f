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

std::string failure_class(const qv::Error& error) {
  // A refusing status decides, also where it came with a failure of another kind.
  if (error.status() > 0) return status_class(error.status(), text::ascii_lower(error.reason()));
  switch (error.kind()) {
    case qv::ErrorKind::Timeout: return "timeout";
    case qv::ErrorKind::Config: return "config";
    case qv::ErrorKind::Transport: return "network";
    case qv::ErrorKind::JobFailed: return "server";
    default: break;
  }
  // Refusals, local failures and failures nobody typed: told apart by their own words, but never
  // sorted into one of the classes above.
  return message_class(text::ascii_lower(error.message()));
}

bool needs_the_user(std::string_view c) {
  if (c == "config") return true;
  if (c.size() < 8) return false;
  return c.rfind("http 400", 0) == 0 || c.rfind("http 401", 0) == 0 || c.rfind("http 403", 0) == 0;
}

}  // namespace breaker
