// Where the Claude Code program is, which of several copies runs, and what version each is.

#include <sys/stat.h>

#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "bin/quorvane-sync/agents/programs.hpp"
#include "bin/quorvane-sync/remote/claude.hpp"
#include "identity/repo_key.hpp"
#include "util/env.hpp"
#include "util/proc.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace remote::claude {

namespace {

// An upgrade in place changes the time, so a cached answer is kept only for the same time.
struct Stamp {
  int64_t sec = 0;
  // Tells apart two writes that fall within the same second.
  int64_t nsec = 0;
  bool operator==(const Stamp&) const = default;
};

// None when the file cannot be examined. Two such empty stamps compare equal, so a cached answer
// for the path also holds while it stays unreadable.
std::optional<Stamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// An absent version is an answer too: a program whose probe failed is not run again until its
// stamp changes.
struct Probe {
  std::optional<Stamp> stamp;
  std::optional<Version> version;
};

struct Cache {
  std::mutex mu;
  std::map<fs::path, Probe> probes;  // paths compare component by component
};

// The object is never deleted, so a thread still running while the process ends can go on using
// the lock and the map.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The arguments are swapped: a is newer when b sorts before it. {1,10,0} beats {1,9,3} because 10
// > 9 as numbers. Equal versions give false, which lets the earlier candidate keep its place on a
// tie.
bool newer(const Version& a, const Version& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

// Runs the program and takes the first word of its output that starts with a digit. From "tool v9
// 1.4.0" the words "tool" and "v9" are passed over and 1.4.0 is read. A timeout, more than 1 MiB
// of output or invalid UTF-8 gives none.
std::optional<Version> probe(const fs::path& program) {
  proc::Options opts;
  opts.timeout = std::chrono::seconds(5);
  opts.discard_stderr = true;
  opts.max_output = size_t{1} << 20;
  auto run = proc::run({program.string(), "--version"}, opts);
  if (!run.ok() || run->timed_out || run->overflowed) return std::nullopt;
  if (!utf8::valid(run->out)) return std::nullopt;
  const std::string& text = run->out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (start < i && text[start] >= '0' && text[start] <= '9') {
      Version v = parse_version(std::string_view(text).substr(start, i - start));
      // A word such as "3rd" starts with a digit but holds no version; the search ends there
      // instead of trying later words.
      if (v.empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

const agent_programs::Program& claude_code() { return agent_programs::of(agent_programs::Agent::ClaudeCode); }

// The newest native build that the Claude Code editor extension unpacked, read from folder names.
std::optional<ExtensionCandidate> newest_extension(const fs::path& home) {
  const std::string_view prefix = claude_code().extension;
  std::optional<ExtensionCandidate> best;
  for (const char* editor : {".vscode-server", ".vscode", ".vscode-insiders", ".cursor-server", ".cursor",
                             ".windsurf-server", ".windsurf"}) {
    std::error_code ec;
    fs::directory_iterator it(home / editor / "extensions", ec), end;
    // A missing extensions folder sets ec at construction, so the loop body never runs; an error
    // while advancing ends this editor's folder only.
    for (; !ec && it != end; it.increment(ec)) {
      std::string name = utf8::lossy(it->path().filename().native());
      if (!name.starts_with(prefix)) continue;
      fs::path exe = it->path() / claude_code().extension_program;
      if (!regular_file(exe)) continue;
      std::string rest = name.substr(prefix.size());
      // Cuts the platform suffix: "1.0.50-linux-x64" leaves "1.0.50". Without a dash the whole
      // rest is kept.
      rest = rest.substr(0, rest.find('-'));
      Version v = parse_version(rest);
      // A folder whose version cannot be read may still become the first best, with an empty list.
      // Any readable version replaces it, and pick_newest uses it only when no candidate has a
      // version.
      if (!best || newer(v, best->version)) best = ExtensionCandidate{exe, std::move(v)};
    }
  }
  return best;
}

}  // namespace

// Keeps what was read before the first bad piece: "2.1.x" gives {2,1}, "1..2" gives {1} and "x"
// gives an empty list. A number too large for 64 bits also ends the reading.
Version parse_version(std::string_view text) {
  Version out;
  size_t pos = 0;
  while (true) {
    size_t dot = text.find('.', pos);
    std::string_view piece = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // from_chars rejects a leading plus, so one is removed first.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) break;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size()) break;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

std::vector<fs::path> install_dirs(const fs::path& home) {
  return {home / ".local/bin", home / claude_code().install_dir, home / ".npm-global/bin", home / ".bun/bin",
          "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
}

// The stamp is taken before the probe. If the program is replaced while it runs, the answer is
// stored under the old stamp and the next call probes again.
std::optional<Version> cli_version(const fs::path& program) {
  std::optional<Stamp> stamp = stamp_of(program);
  Cache& c = cache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.probes.find(program);
    if (it != c.probes.end() && it->second.stamp == stamp) return it->second.version;
  }
  // Runs without the lock, so a slow program does not hold up lookups of others. Two threads may
  // probe the same path at once; the later store wins.
  std::optional<Version> version = probe(program);
  std::lock_guard lock(c.mu);
  c.probes[program] = Probe{stamp, version};
  return version;
}

std::optional<fs::path> pick_newest(const std::vector<fs::path>& candidates,
                                    const std::optional<ExtensionCandidate>& extension,
                                    const VersionOf& version_of) {
  std::set<fs::path> seen;
  std::optional<fs::path> first;
  std::optional<std::pair<fs::path, Version>> best;
  for (const auto& c : candidates) {
    if (!regular_file(c)) continue;
    std::error_code ec;
    // Resolves links, so a program and a link to it count as one file, under the path that came
    // first. That path is what gets returned, not the resolved one.
    fs::path real = fs::canonical(c, ec);
    if (ec) real = c;
    if (!seen.insert(real).second) continue;
    // Remembered before the version is asked for, as the fallback when no version is known at all.
    if (!first) first = c;
    std::optional<Version> v = version_of(c);
    if (!v) continue;
    if (!best || newer(*v, best->second)) best.emplace(c, std::move(*v));
  }
  // With 2.0.5 as best, an extension at 2.0.5 loses and one at 2.0.10 wins.
  if (extension && (!best || newer(extension->version, best->second))) return extension->path;
  if (best) return best->first;
  return first;
}

std::vector<fs::path> path_candidates(std::string_view program) {
  std::vector<fs::path> out;
  auto path = env::get("PATH");
  if (!path) return out;
  std::string_view rest = *path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // A relative entry (the empty one included) would run a program from whatever folder the
    // daemon happens to run in.
    if (!entry.empty() && entry.front() == '/') out.push_back(fs::path(entry) / program);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<fs::path> find_claude() {
  const agent_programs::Program& row = claude_code();
  // An override that is empty or names no regular file is passed over without an error, and the
  // normal search goes on.
  if (auto over = env::get(std::string(row.bin_override).c_str()); over && !over->empty() && regular_file(*over))
    return fs::path(*over);
  fs::path home = repo_key::home_dir();
  std::vector<fs::path> candidates = path_candidates(row.command);
  // PATH entries come first in the list, so they win ties. With a relative or empty home the
  // folders below it drop out and the fixed system folders remain.
  for (const auto& dir : install_dirs(home))
    if (dir.is_absolute()) candidates.push_back(dir / row.command);
  return pick_newest(candidates, home.is_absolute() ? newest_extension(home) : std::nullopt);
}

}  // namespace remote::claude
