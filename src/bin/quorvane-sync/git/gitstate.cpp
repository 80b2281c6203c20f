#include "bin/quorvane-sync/git/gitstate.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <cstdint>

#include "util/proc.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace gitstate {

namespace fs = std::filesystem;

namespace {

// Decodes the code point that starts at `i` of valid UTF-8 and advances `i`.
char32_t decode_at(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(len);
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8.
std::string trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!unicode_space(decode_at(s, next))) break;
    start = next;
  }
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    if (!unicode_space(decode_at(s, i))) end = i;
  }
  return std::string(s.substr(start, end - start));
}

// Unicode lower-casing of valid UTF-8 through the C library's UTF-8 tables.
std::string lower_unicode(std::string_view s) {
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = decode_at(s, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8_locale) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
    }
    encode(out, cp);
  }
  return out;
}

std::optional<std::string> run_git(std::vector<std::string> argv, const proc::Options& opts) {
  auto out = proc::run(argv, opts);
  if (!out.ok() || !out->success()) return std::nullopt;
  return trim_unicode(utf8::lossy(out->out));
}

}  // namespace

std::optional<std::string> git(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options opts;
  opts.discard_stderr = true;
  return run_git(std::move(argv), opts);
}

std::optional<std::string> git(const fs::path& repo, std::initializer_list<std::string_view> args) {
  std::vector<std::string> v;
  v.reserve(args.size());
  for (auto a : args) v.emplace_back(a);
  return git(repo, v);
}

GitSnapshot snapshot(const fs::path& repo) {
  GitSnapshot snap;
  struct stat st {};
  if (::stat((repo / ".git").c_str(), &st) != 0) return snap;
  auto non_empty = [](std::optional<std::string> s) {
    return s && !s->empty() ? std::move(s) : std::nullopt;
  };
  snap.branch = non_empty(git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}));
  snap.head = non_empty(git(repo, {"rev-parse", "HEAD"}));
  auto status = git(repo, {"status", "--porcelain"});
  snap.dirty = status && !status->empty();
  return snap;
}

std::optional<std::vector<std::string>> diff_paths(const fs::path& repo, std::string_view from,
                                                   std::string_view to) {
  if (from.empty() || to.empty() || from == to) return std::nullopt;
  auto out = git(repo, {"diff", "--name-only", from, to});
  if (!out) return std::nullopt;
  std::vector<std::string> paths;
  for (auto line : text::split(*out, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string p = trim_unicode(line);
    if (!p.empty()) paths.push_back(std::move(p));
  }
  return paths;
}

std::optional<std::string> remote_url(const fs::path& repo) {
  proc::Options opts;
  opts.cwd = repo;
  opts.discard_stderr = true;
  auto out = run_git({"git", "config", "--get", "remote.origin.url"}, opts);
  if (!out || out->empty()) return std::nullopt;
  return normalize_remote(*out);
}

std::string normalize_remote(std::string_view address) {
  std::string s = trim_unicode(utf8::lossy(address));
  std::string rest;
  if (auto scheme = s.find("://"); scheme != std::string::npos) {
    rest = s.substr(scheme + 3);
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  } else if (auto colon = s.find(':'); colon != std::string::npos) {
    std::string host = s.substr(0, colon);
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    rest = host + "/" + s.substr(colon + 1);
  } else {
    rest = s;
  }
  // Slashes go before the ".git" suffixes, so "/srv/App/.git" keeps "/srv/App/".
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  while (rest.size() >= 4 && rest.compare(rest.size() - 4, 4, ".git") == 0) rest.resize(rest.size() - 4);
  auto slash = rest.find('/');
  if (slash == std::string::npos) return lower_unicode(rest);
  return lower_unicode(rest.substr(0, slash)) + rest.substr(slash);
}

}  // namespace gitstate
