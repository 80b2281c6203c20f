#include "bin/quorvane-sync/git/gitstate.hpp"

#include <sys/stat.h>

#include "util/chars.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace gitstate {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> run_git(std::vector<std::string> argv, const proc::Options& opts) {
  auto out = proc::run(argv, opts);
  if (!out.ok() || !out->success()) return std::nullopt;
  return std::string(text::trim_unicode(utf8::lossy(out->out)));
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
  // No commit id or ref name begins with "-"; git would take such a text for an option (one of
  // which writes the diff to a file of the caller's choosing).
  if (from.front() == '-' || to.front() == '-') return std::nullopt;
  auto out = git(repo, {"diff", "--name-only", from, to});
  if (!out) return std::nullopt;
  std::vector<std::string> paths;
  for (auto line : text::split(*out, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string p(text::trim_unicode(line));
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
  std::string s(text::trim_unicode(utf8::lossy(address)));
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
  if (slash == std::string::npos) return chars::lower(rest);
  return chars::lower(rest.substr(0, slash)) + rest.substr(slash);
}

}  // namespace gitstate
