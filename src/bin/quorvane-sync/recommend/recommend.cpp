/*
 * Finds other repositories that a repository refers to, by reading a fixed list of dependency and
 * configuration files in its top folder. The scan passes the text of each readable file to the
 * rule for its kind, which cuts it into candidate addresses. These become a host and an
 * "owner/name" slug, and one accumulator merges them by slug across the files. The result is
 * ranked by how many distinct reasons were gathered for each slug.
 */
#include "bin/quorvane-sync/recommend/recommend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace recommend {

namespace {

namespace fs = std::filesystem;

// The whole file when it is a regular file holding valid UTF-8. Anything else is never opened
// for reading: a FIFO or a device under one of these names would block the scan or never end.
std::optional<std::string> read_text(const fs::path& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so the file checked is the one read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // The size is only a hint for the allocation; the loop reads to the end of the file, whatever
  // its length has become.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!utf8::valid(out)) return std::nullopt;
  return out;
}

// Lines split at "\n", each without a "\r" that ends it.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out = text::split(text, '\n');
  for (auto& l : out)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return out;
}

// Tokens between separators: every Unicode white-space character (when `space` is set) and
// every byte of `seps`. Empty tokens are dropped; they never give anything.
std::vector<std::string_view> tokens(std::string_view s, bool space, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  // Ends the current token at `end` and starts the next at `next`. Adjacent separators give an
  // empty range, which is not pushed: x = "y" cut at blanks, quotes and equals signs gives x and
  // y.
  auto cut = [&](size_t end, size_t next) {
    if (end > start) out.push_back(s.substr(start, end - start));
    start = i = next;
  };
  while (i < s.size()) {
    // A white-space character may take several bytes, so the cut skips its full length and not
    // just one byte.
    size_t ws = space ? text::unicode_space_len(s.substr(i)) : 0;
    if (ws > 0) cut(i, i + ws);
    else if (seps.find(s[i]) != std::string_view::npos) cut(i, i + 1);
    else ++i;
  }
  // The last token has no separator after it and would be lost without this cut.
  cut(s.size(), s.size());
  return out;
}

std::string_view strip_git_plus(std::string_view s) {
  while (s.starts_with("git+")) s.remove_prefix(4);
  return s;
}

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// An address as a package manager writes it: a URL, or the "user@host:path" short form.
bool looks_like_address(std::string_view s) { return has(s, "://") || (has(s, "@") && has(s, ":")); }

void go_mod_rule(std::string_view text, Acc& acc) {
  for (auto raw : lines(text)) {
    std::string_view line = text::trim_unicode(raw);
    // The module line names the repository itself. Entries inside a replace block do not start
    // with "replace ", so the arrow is what identifies them.
    if (line.starts_with("//") || line.starts_with("module ") || line.starts_with("replace ") || has(line, "=>"))
      continue;
    for (auto tok : tokens(line, true, "")) {
      size_t slash = tok.find('/');
      // The text before the first slash must be a known host, which drops versions (no slash) and
      // the "//" of a trailing comment (empty host).
      if (slash == std::string_view::npos || !is_host(tok.substr(0, slash))) continue;
      // The reason holds the whole token, so github.com/a/b and github.com/a/b/v2 both give slug
      // a/b but count as two reasons.
      if (auto hs = slug_from_url(tok)) acc.add(hs->first, hs->second, "go.mod requires " + std::string(tok));
    }
  }
}

void git_dependency_rule(std::string_view text, std::string_view file_name, Acc& acc) {
  // The reason is the same for the whole file, so a slug gains at most one from it however many
  // lines name it.
  const std::string reason = std::string(file_name) + " git dependency";
  for (auto raw : lines(text)) {
    std::string_view line = text::trim_unicode(raw);
    if (line.empty() || line.starts_with('#') || !has(line, "git")) continue;
    if (!has(line, "://") && !has(line, "@")) continue;
    for (auto tok : tokens(line, false, " \"='")) {
      if (!looks_like_address(tok)) continue;
      if (auto hs = slug_from_url(strip_git_plus(tok))) acc.add(hs->first, hs->second, reason);
    }
  }
}

// A relative address such as ../b.git adds nothing, because its first piece is not a known host.
void submodule_rule(std::string_view text, Acc& acc) {
  for (auto raw : lines(text)) {
    std::string_view line = text::trim_unicode(raw);
    if (line.starts_with("url = ")) acc.add_url(line.substr(6), "git submodule");
    else if (line.starts_with("url=")) acc.add_url(line.substr(4), "git submodule");
  }
}

void package_rule(std::string_view text, Acc& acc) {
  auto parsed = json::parse(text);
  // Text that does not parse as JSON is still searched for addresses, line by line.
  if (!parsed) {
    scan_urls_anywhere(text, "package.json", acc);
    return;
  }
  const qv::Json& top = *parsed;
  if (!top.is_object() || top.empty()) return;
  for (const char* section : {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}) {
    auto it = top.find(section);
    if (it == top.end() || !it->is_object()) continue;
    // The object keeps its members in byte order of their names.
    for (auto m = it->begin(); m != it->end(); ++m) {
      const std::string& name = m.key();
      std::string version = m.value().is_string() ? m.value().get<std::string>() : std::string();
      if (looks_like_address(version)) {
        if (auto hs = slug_from_url(strip_git_plus(version))) {
          acc.add(hs->first, hs->second, std::string(section) + " " + name + " → " + version);
          continue;
        }
      }
      std::string_view rest = name;
      if (!rest.starts_with('@')) continue;
      rest.remove_prefix(1);
      if (!has(rest, "/")) continue;
      // "@scope/package" names the repository "scope/package".
      acc.add(std::nullopt, std::string(rest), std::string(section) + " on " + name);
    }
  }
  auto repo = top.find("repository");
  if (repo == top.end()) return;
  std::optional<std::string> address;
  if (repo->is_string()) address = repo->get<std::string>();
  else if (repo->is_object()) address = json::get_string(*repo, "url");
  // Only an address with a host counts; a bare "a/b" has too few pieces and adds nothing.
  if (address) acc.add_url(strip_git_plus(*address), "package.json repository");
}

enum class Rule { GoMod, Package, GitDependency, AnyText, Submodule };

struct ScannedFile {
  const char* name;
  Rule rule;
};

// In this order; the order decides which host a slug keeps and the order of its reasons.
constexpr ScannedFile SCANNED[] = {
    {"go.mod", Rule::GoMod},
    {"package.json", Rule::Package},
    {"Cargo.toml", Rule::GitDependency},
    {"requirements.txt", Rule::AnyText},
    {"pyproject.toml", Rule::GitDependency},
    {"Pipfile", Rule::GitDependency},
    {"composer.json", Rule::AnyText},
    {"Gemfile", Rule::AnyText},
    {"pom.xml", Rule::AnyText},
    {"build.gradle", Rule::AnyText},
    {".gitmodules", Rule::Submodule},
    {"docker-compose.yml", Rule::AnyText},
    {".env", Rule::AnyText},
    {".env.example", Rule::AnyText},
    {".env.sample", Rule::AnyText},
    {".env.template", Rule::AnyText},
};

}  // namespace

// The comparison is case-sensitive, so slug_from_url lower-cases the host first. The length test
// keeps the index below from wrapping around, and the dot test refuses names that merely end in
// the same letters. The last test also admits hosts such as github.example.com.
bool is_host(std::string_view host) {
  if (host == GITHUB_HOST || host == GITLAB_HOST || host == BITBUCKET_HOST) return true;
  if (host.size() > GITHUB_HOST.size() && host.ends_with(GITHUB_HOST) &&
      host[host.size() - GITHUB_HOST.size() - 1] == '.')
    return true;
  return host.starts_with("github.");
}

std::optional<std::pair<std::string, std::string>> slug_from_url(std::string_view text) {
  std::string_view s = text::trim_unicode(text);
  auto quote_or_comma = [](char c) { return c == '"' || c == '\'' || c == ','; };
  while (!s.empty() && quote_or_comma(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote_or_comma(s.back())) s.remove_suffix(1);

  if (size_t scheme = s.find("://"); scheme != std::string_view::npos) {
    s = s.substr(scheme + 3);
  } else if (size_t at = s.find('@'); at != std::string_view::npos) {
    s = s.substr(at + 1);
    if (!has(s, ":")) return std::nullopt;
  }
  std::string rest(s);
  std::replace(rest.begin(), rest.end(), ':', '/');

  // The pieces are views into `rest`, which must stay unchanged while they are in use.
  std::vector<std::string_view> pieces;
  for (auto p : text::split(rest, '/'))
    if (!p.empty()) pieces.push_back(p);
  if (pieces.empty()) return std::nullopt;
  std::string host = text::ascii_lower(pieces[0]);
  // Host, owner and name are required; further pieces are ignored, so a link to a page inside a
  // repository gives that repository's slug.
  if (!is_host(host) || pieces.size() < 3) return std::nullopt;

  std::string_view name = pieces[2];
  // The query or fragment goes first, since b.git#v1 does not end in ".git" until "#v1" is cut.
  if (size_t cut = name.find_first_of("?#"); cut != std::string_view::npos) name = name.substr(0, cut);
  while (name.ends_with(".git")) name.remove_suffix(4);
  if (name.empty()) return std::nullopt;
  return std::pair{std::move(host), std::string(pieces[1]) + "/" + std::string(name)};
}

// Merges by slug: the first host that is known stays, and an entry added without one, as from a
// scoped package name, takes it from a later call. A repeated reason is dropped, so it does not
// raise the weight.
void Acc::add(std::optional<std::string> host, const std::string& slug, const std::string& reason) {
  if (own_slug_ && *own_slug_ == slug) return;
  auto [it, fresh] = entries_.try_emplace(slug);
  Entry& e = it->second;
  if (!e.host) e.host = std::move(host);
  if (std::find(e.reasons.begin(), e.reasons.end(), reason) == e.reasons.end()) e.reasons.push_back(reason);
}

void Acc::add_url(std::string_view address, const std::string& reason) {
  if (auto hs = slug_from_url(address)) add(hs->first, hs->second, reason);
}

std::vector<Recommendation> Acc::finish() const {
  std::vector<Recommendation> out;
  out.reserve(entries_.size());
  for (const auto& [slug, e] : entries_)
    out.push_back({slug, e.host, e.reasons, static_cast<uint32_t>(e.reasons.size())});
  sort(out);
  return out;
}

void scan_urls_anywhere(std::string_view text, std::string_view file_name, Acc& acc) {
  const std::string reason = "referenced in " + std::string(file_name);
  for (auto line : lines(text)) {
    // Only lines that start with "#" are skipped; an address before a trailing comment still
    // counts.
    if (text::trim_start_unicode(line).starts_with('#')) continue;
    for (auto tok : tokens(line, true, "\"'=,")) {
      if (!has(tok, GITHUB_HOST) && !has(tok, GITLAB_HOST) && !has(tok, BITBUCKET_HOST)) continue;
      if (auto hs = slug_from_url(strip_git_plus(tok))) acc.add(hs->first, hs->second, reason);
    }
  }
}

std::vector<Recommendation> scan(const fs::path& repo, const std::optional<std::string>& own_origin) {
  std::optional<std::string> own_slug;
  // Without an origin, or with one that yields no slug, nothing is filtered out and the repository
  // may appear in its own list.
  if (own_origin)
    if (auto hs = slug_from_url(*own_origin)) own_slug = hs->second;
  Acc acc(std::move(own_slug));
  for (const auto& f : SCANNED) {
    auto text = read_text(repo / f.name);
    if (!text) continue;
    switch (f.rule) {
      case Rule::GoMod: go_mod_rule(*text, acc); break;
      case Rule::Package: package_rule(*text, acc); break;
      case Rule::GitDependency: git_dependency_rule(*text, f.name, acc); break;
      case Rule::AnyText: scan_urls_anywhere(*text, f.name, acc); break;
      case Rule::Submodule: submodule_rule(*text, acc); break;
    }
  }
  return acc.finish();
}

// Heaviest first; equal weights are ordered by slug, so the order does not depend on how the list
// was built.
void sort(std::vector<Recommendation>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Recommendation& a, const Recommendation& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.slug < b.slug;
  });
}

}  // namespace recommend
