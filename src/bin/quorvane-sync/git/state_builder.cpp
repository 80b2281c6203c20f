/*
 * Supplies what the git state steps share: the Builder that collects nodes, the wrappers that run
 * git, and helpers that split output, hash it, cap long values and remove credentials. A step
 * typically runs git_run or git, cuts the text with lines and fields, cleans the pieces and passes
 * them to Builder::node, which files the id under its kind and appends the element. lines and
 * fields return views into their input, so the git output must stay alive while they are used. The
 * process counter is the only state kept outside the Builder.
 */
#include "bin/quorvane-sync/git/state_builder.hpp"

#include <atomic>
#include <cstdio>

#include "bin/quorvane-sync/git/gitstate.hpp"
#include "filters/filters.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace git_state {

namespace fs = std::filesystem;

// Members are initialised in the order the class declares them, not the order written here;
// repo_node_id has to come first, because it reads r before repo_id moves from it.
Builder::Builder(std::string r) : repo_node_id("repo:" + r), repo_id(std::move(r)) {}

void Builder::node(const std::string& kind, const char* label, std::string id, Pairs props) {
  props.emplace_back("repository_id", repo_node_id);
  // Copies the id before the push_back below moves it away.
  keys[kind].insert(id);
  // The object's map keeps the names in byte order; assigning in list order lets the later of
  // two equal names win.
  model::Props obj = model::Props::object();
  for (auto& [name, value] : props) {
    // A null value is skipped, so it neither creates a property nor clears one set by an earlier
    // pair of the same name.
    if (!value.is_null()) obj[name] = std::move(value);
  }
  elements.push_back(model::node(label, std::move(id), std::move(obj)));
}

void Builder::listing_failed(const std::string& kind, std::string reason) {
  failed_listings[kind] = std::move(reason);
}

std::string node_id(std::string_view repo_id, std::string_view kind, std::string_view key) {
  std::string s;
  s.reserve(repo_id.size() + kind.size() + key.size() + 2);
  s.append(repo_id).append(":").append(kind).append(":").append(key);
  return s;
}

namespace {
std::atomic<uint64_t> GIT_PROCESSES{0};
}  // namespace

uint64_t git_processes() { return GIT_PROCESSES.load(); }

void count_git_process() { GIT_PROCESSES.fetch_add(1); }

qv::Result<std::string> git_run(const fs::path& repo, const std::vector<std::string>& args) {
  // `git diff` against the working tree rewrites .git/index when file times moved, whatever
  // GIT_OPTIONAL_LOCKS says; the daemon's watcher would take that write for a change of the live
  // state and queue this pass again, for ever.
  std::vector<std::string> argv{"-c", "diff.autoRefreshIndex=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Counted before the run, so a git that fails or cannot start is included.
  count_git_process();
  return utf8::lossy(QV_TRY(gitstate::git_output(repo, argv)));
}

std::optional<std::string> git(const fs::path& repo, const std::vector<std::string>& args) {
  auto r = git_run(repo, args);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // Only a carriage return that stands before a newline is dropped: "a\r\nb\r" gives "a" and
    // "b\r". Empty lines inside the text are kept, but a final newline adds no empty line after
    // it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t sp = text::unicode_space_len(line.substr(i));
    if (sp) {
      i += sp;
      continue;
    }
    size_t start = i;
    while (i < line.size() && text::unicode_space_len(line.substr(i)) == 0) ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string digest(std::string_view bytes) {
  // Digests are compared with ones from earlier passes, as in reflog_window, so changing either
  // constant or the order of the two steps would make every remembered line look new.
  uint64_t h = 0x14650fb0739d0383ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string elements_digest(const std::vector<model::Element>& elements) {
  std::string text = "[";
  // Elements are hashed in list order, so the same elements in another order give another digest.
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) text += ',';
    model::write_json(text, elements[i]);
  }
  text += ']';
  return digest(text);
}

void add_omitted(Pairs& pairs, const std::string& name, uint64_t size) {
  pairs.emplace_back(name + "_omitted_bytes", size);
  // The name itself stays present as an empty string, so a reader tells a capped value from a
  // truly empty one by the extra "_omitted_bytes" property.
  pairs.emplace_back(name, "");
}

void add_capped(Pairs& pairs, const std::string& name, std::string value) {
  // A value of exactly VALUE_CAP bytes is still stored whole.
  if (value.size() > VALUE_CAP) add_omitted(pairs, name, value.size());
  else pairs.emplace_back(name, std::move(value));
}

namespace {

// The user information of the URL whose scheme separator "://" ends at `after`: [begin, end) of
// "user:password@" within the text, or an empty range.
std::pair<size_t, size_t> userinfo_at(std::string_view s, size_t after) {
  size_t auth_end = s.find_first_of("/?#", after);
  if (auth_end == std::string_view::npos) auth_end = s.size();
  // The last '@' is used, so a password that itself contains one is removed whole.
  size_t at = s.substr(after, auth_end - after).rfind('@');
  if (at == std::string_view::npos) return {after, after};
  return {after, after + at + 1};
}

}  // namespace

std::string strip_userinfo(std::string_view address) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t sep = address.find("://", pos);
    if (sep == std::string_view::npos) break;
    auto [b, e] = userinfo_at(address, sep + 3);
    out.append(address.substr(pos, b - pos));
    pos = e;
  }
  out.append(address.substr(pos));
  return out;
}

bool has_userinfo(std::string_view text) {
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    auto [b, e] = userinfo_at(text, sep + 3);
    if (e > b) return true;
  }
  return false;
}

bool is_credential_key(std::string_view key) {
  // The words match anywhere in the lowered key, so the test errs towards hiding: author.name is
  // caught by "auth" and user.signingkey by "key".
  const std::string k = text::ascii_lower(key);
  // Words seen in the keys of credential settings: "pass" covers password, passwd, smtppass and
  // imap.pass; "key" covers apikey, accesskey, privatekey and sslkey.
  for (std::string_view word : {"extraheader", "token", "pass", "secret", "credential", "auth", "key", "cookie",
                                "private", "bearer"}) {
    if (text::contains(k, word)) return true;
  }
  return false;
}

std::string unquote_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '"' || path.back() != '"') return std::string(path);
  std::string out;
  std::string_view s = path.substr(1, path.size() - 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c >= '0' && c <= '7') {
      int v = 0, n = 0;
      // git writes non-ASCII bytes as three octal digits: \303\251 becomes 0xC3 0xA9, the two
      // UTF-8 bytes of "é".
      while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') {
        v = v * 8 + (s[i] - '0');
        ++i;
        ++n;
      }
      // The digit loop stops one past the escape and the for loop steps again, so without this the
      // next character would be lost.
      --i;
      out += static_cast<char>(v & 0xff);
      continue;
    }
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      default: out += c; break;
    }
  }
  return out;
}

bool is_secret_path(std::string_view path) {
  // Unquoting comes first, or the closing quote would stay on the file name and keep it from
  // matching. Only the last path component is tested, so folder names play no part.
  const std::string p = unquote_path(path);
  const size_t slash = p.rfind('/');
  return filters::is_secret_file(slash == std::string::npos ? std::string_view(p)
                                                            : std::string_view(p).substr(slash + 1));
}

}  // namespace git_state
