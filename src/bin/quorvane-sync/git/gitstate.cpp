#include "bin/quorvane-sync/git/gitstate.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "util/chars.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace gitstate {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> trimmed(qv::Result<std::string> out) {
  if (!out.ok()) return std::nullopt;
  return std::string(text::trim_unicode(utf8::lossy(*out)));
}

qv::Result<std::string> run_git(const std::vector<std::string>& argv, const proc::Options& opts) {
  proc::Output out = QV_TRY(proc::run(argv, opts));
  if (!out.success()) return qv::fail(proc::failure_message(argv, out));
  return std::move(out.out);
}

// Settings every git child runs with: no file-system monitor, and no signature checks that log
// and stash list would otherwise run the repository's gpg.program for.
const std::vector<std::string> BASE_ARGV{"git", "-c", "core.fsmonitor=false", "-c", "log.showSignature=false"};

// Environment variables that --config-env reads: an empty value and "false".
constexpr const char* NO_VALUE_VAR = "QUORVANE_GIT_NO_VALUE";
constexpr const char* FALSE_VAR = "QUORVANE_GIT_FALSE";

// From `git config --show-scope -z --get-regexp` of the filter drivers and core.worktree, the
// arguments that empty every filter driver command of the repository's own settings and make
// none of them required, and that keep the work tree the repository's folder when those
// settings name another one (whose files would otherwise be read and sent as this one's).
// Drivers of the user's and the system's settings (such as a large-file store's) keep working.
std::vector<std::string> inert_filters(const fs::path& repo, std::string_view listing) {
  std::vector<std::string> out;
  // Each entry is the scope, NUL, then the key with its value after a newline, NUL.
  const std::vector<std::string_view> parts = text::split(listing, '\0');
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string_view scope = parts[i];
    if (scope != "local" && scope != "worktree") continue;
    const std::string_view key = parts[i + 1].substr(0, parts[i + 1].find('\n'));
    if (key == "core.worktree") {
      std::error_code ec;
      const fs::path own = fs::absolute(repo, ec);
      // Only the option (or the environment) overrides the file's setting, not "-c".
      const std::string pin = "--work-tree=" + (ec ? repo : own).string();
      if (std::find(out.begin(), out.end(), pin) == out.end()) out.push_back(pin);
      continue;
    }
    const size_t dot = key.rfind('.');
    if (!key.starts_with("filter.") || dot == std::string_view::npos || dot < 7) continue;
    const std::string_view var = key.substr(dot + 1);
    const char* value = var == "required" ? FALSE_VAR : NO_VALUE_VAR;
    if (var != "clean" && var != "smudge" && var != "process" && var != "required") continue;
    // --config-env splits at its last '=', so a driver name holding one is still named whole.
    std::string arg = "--config-env=" + std::string(key) + "=" + value;
    if (std::find(out.begin(), out.end(), arg) == out.end()) out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace

std::atomic<int64_t> GIT_TIME_LIMIT_MS{DEFAULT_GIT_TIME_LIMIT_MS};

proc::Options git_options() {
  proc::Options opts;
  opts.env = {"GIT_OPTIONAL_LOCKS=0", std::string(NO_VALUE_VAR) + "=", std::string(FALSE_VAR) + "=false"};
  opts.timeout = std::chrono::milliseconds(GIT_TIME_LIMIT_MS.load());
  opts.max_output = QUERY_MAX_OUTPUT;
  return opts;
}

std::vector<std::string> inert_filter_args(const fs::path& repo) {
  std::vector<std::string> query = BASE_ARGV;
  query.insert(query.end(),
               {"-C", repo.string(), "config", "--show-scope", "-z", "--get-regexp", "^filter\\.|^core\\.worktree$"});
  // No such setting is exit status 1 with nothing printed.
  proc::Options opts = git_options();
  opts.discard_stderr = true;
  auto listed = proc::run(query, opts);
  return listed.ok() ? inert_filters(repo, listed->out) : std::vector<std::string>{};
}

std::vector<std::string> git_argv(const fs::path& repo, const std::vector<std::string>& args) {
  return git_argv(repo, args, std::nullopt);
}

std::vector<std::string> git_argv(const fs::path& repo, const std::vector<std::string>& args,
                                  const std::optional<std::vector<std::string>>& inert) {
  // A repository's own configuration and attributes may name commands: a file-system monitor
  // that status and diff start, and diff drivers (textconv, external diff) that diff, log, show
  // and stash show run on changed files. A repository that is only read never runs them.
  // Reading the work tree also runs the clean filters that attributes name for the files read:
  // the drivers that the repository's own settings define become empty there, and submodules,
  // whose settings name drivers of their own, are compared by commit alone.
  std::vector<std::string> argv = BASE_ARGV;
  // Past the caller's own "-c name=value" pairs, the subcommand (two words for stash show).
  size_t sub = 0;
  while (sub + 1 < args.size() && args[sub] == "-c") sub += 2;
  size_t sub_end = std::min(sub + 1, args.size());
  bool diffs = false;
  bool reads_tree = false;
  auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  if (sub < args.size()) {
    const std::string& a = args[sub];
    diffs = a == "diff" || a == "log" || a == "show";
    reads_tree = a == "status" || (a == "diff" && !has("--cached") && !has("--staged"));
    if (a == "stash" && sub + 1 < args.size() && args[sub + 1] == "show") {
      diffs = true;
      sub_end = sub + 2;
    }
  }
  if (reads_tree) {
    const std::vector<std::string> filters = inert ? *inert : inert_filter_args(repo);
    argv.insert(argv.end(), filters.begin(), filters.end());
  }
  argv.insert(argv.end(), {"-C", repo.string()});
  argv.insert(argv.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub_end));
  for (const char* flag : {"--no-textconv", "--no-ext-diff"})
    if (diffs && !has(flag)) argv.emplace_back(flag);
  if (reads_tree && !has("--no-index")) argv.emplace_back("--ignore-submodules=dirty");
  argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(sub_end), args.end());
  return argv;
}

qv::Result<std::string> git_output(const fs::path& repo, const std::vector<std::string>& args) {
  return run_git(git_argv(repo, args), git_options());
}

bool is_object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> git(const fs::path& repo, const std::vector<std::string>& args) {
  return trimmed(git_output(repo, args));
}

std::optional<std::string> git(const fs::path& repo, std::initializer_list<std::string_view> args) {
  std::vector<std::string> v;
  v.reserve(args.size());
  for (auto a : args) v.emplace_back(a);
  return git(repo, v);
}

namespace {

bool has_dot_git(const fs::path& repo) {
  struct stat st {};
  return ::stat((repo / ".git").c_str(), &st) == 0;
}

}  // namespace

GitSnapshot position(const fs::path& repo) {
  GitSnapshot snap;
  if (!has_dot_git(repo)) return snap;
  auto non_empty = [](std::optional<std::string> s) {
    return s && !s->empty() ? std::move(s) : std::nullopt;
  };
  // One process answers both: the commit id, then the short name that --abbrev-ref gives the
  // revisions after it. Any other shape of answer is asked again the long way.
  if (auto both = git(repo, {"rev-parse", "HEAD", "--abbrev-ref", "HEAD"})) {
    const std::vector<std::string_view> lines = text::split(*both, '\n');
    if (lines.size() == 2 && is_object_id(text::trim(lines[0])) && !text::trim(lines[1]).empty()) {
      snap.head = std::string(text::trim(lines[0]));
      snap.branch = std::string(text::trim(lines[1]));
      return snap;
    }
  }
  snap.branch = non_empty(git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}));
  snap.head = non_empty(git(repo, {"rev-parse", "HEAD"}));
  return snap;
}

bool is_dirty(const fs::path& repo, bool tracked_first) {
  if (!has_dot_git(repo)) return false;
  // Only whether status prints anything matters: its first bytes answer that, and a working tree
  // with more changes than the probe keeps is dirty, not a failed query. Both probes read the
  // work tree with the same filter arguments: they are asked of git once.
  const std::vector<std::string> inert = inert_filter_args(repo);
  auto prints = [&](std::vector<std::string> args) {
    proc::Options opts = git_options();
    opts.max_output = DIRTY_PROBE_BYTES;
    auto status = proc::run(git_argv(repo, args, inert), opts);
    return status.ok() && (status->success() || status->overflowed) &&
           !text::trim_unicode(utf8::lossy(status->out)).empty();
  };
  // What the tracked files' status prints, the whole status prints too; the untracked files are
  // most of its cost, as finding them walks every folder.
  if (tracked_first && prints({"status", "--porcelain", "--untracked-files=no"})) return true;
  return prints({"status", "--porcelain"});
}

GitSnapshot snapshot(const fs::path& repo) {
  GitSnapshot snap = position(repo);
  snap.dirty = is_dirty(repo);
  return snap;
}

std::optional<std::vector<std::string>> diff_paths(const fs::path& repo, std::string_view from,
                                                   std::string_view to) {
  if (from == to || !is_object_id(from) || !is_object_id(to)) return std::nullopt;
  // NUL-separated names come back exactly as stored, where the line form quotes unusual ones.
  auto out = git_output(repo, {"diff", "--name-only", "-z", std::string(from), std::string(to)});
  if (!out.ok()) return std::nullopt;
  std::vector<std::string> paths;
  for (auto p : text::split(*out, '\0')) {
    if (!p.empty()) paths.push_back(utf8::lossy(p));
  }
  return paths;
}

std::optional<std::string> remote_url(const fs::path& repo) {
  auto out = trimmed(git_output(repo, {"config", "--get", "remote.origin.url"}));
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
