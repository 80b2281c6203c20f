#include "bin/quorvane-sync/git/working_tree.hpp"

#include <sys/stat.h>

#include <charconv>

#include "bin/quorvane-sync/git/gitstate.hpp"
#include "model/model.hpp"
#include "util/proc.hpp"
#include "util/utf8.hpp"

namespace git_state {

namespace fs = std::filesystem;

namespace {

// Diff options that keep the output a plain patch whatever the user's configuration says: no
// colour codes, no external diff program, and each path on its own (status lists renames as a
// deletion and an addition).
const std::vector<std::string> DIFF_FLAGS{"--no-color", "--no-ext-diff", "--no-renames"};

std::vector<std::string> diff_args(std::initializer_list<std::string> head) {
  std::vector<std::string> args(head);
  args.insert(args.begin() + 1, DIFF_FLAGS.begin(), DIFF_FLAGS.end());
  return args;
}

// A signed decimal with an optional sign; anything else (the "-" of a binary file) gives 0.
int64_t count_of(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::vector<StatusEntry> parse_status(std::string_view text) {
  std::vector<StatusEntry> out;
  for (std::string_view line : lines(text)) {
    if (line.size() < 2) continue;
    if (line.starts_with("1 ")) {
      std::string_view rest = line.substr(2);
      std::vector<std::string_view> f;
      while (f.size() < 7) {
        size_t sp = rest.find(' ');
        if (sp == std::string_view::npos) break;
        f.push_back(rest.substr(0, sp));
        rest.remove_prefix(sp + 1);
      }
      if (f.size() < 7) continue;
      StatusEntry e;
      e.x = f[0].size() > 0 ? f[0][0] : '.';
      e.y = f[0].size() > 1 ? f[0][1] : '.';
      e.path = std::string(rest);
      out.push_back(std::move(e));
    } else if (line.starts_with("? ")) {
      out.push_back(StatusEntry{std::string(line.substr(2)), '?', '?', true});
    }
  }
  return out;
}

PatchMap split_diff_by_file(std::string_view diff) {
  PatchMap out;
  std::optional<std::string> path;
  std::string section;
  auto store = [&] {
    if (path && !section.empty()) out[*path] = std::move(section);
    section.clear();
  };
  for (std::string_view line : lines(diff)) {
    if (line.size() >= 11 && line.starts_with("diff --git ")) {
      store();
      if (size_t q = line.rfind(" \"b/"); q != std::string_view::npos && line.back() == '"') {
        // Git quotes both paths of a header the way status quotes the path.
        path = "\"" + std::string(line.substr(q + 4));
      } else if (size_t b = line.rfind(" b/"); b != std::string_view::npos) {
        path = std::string(line.substr(b + 3));
      } else {
        path = std::string(line);
      }
    }
    if (path) section.append(line).append("\n");
  }
  store();
  return out;
}

CountMap parse_numstat(std::string_view text) {
  CountMap out;
  for (std::string_view line : lines(text)) {
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    std::string_view key = line.substr(t2 + 1);
    key = key.substr(0, key.find('\t'));
    out[std::string(key)] = {count_of(line.substr(0, t1)), count_of(line.substr(t1 + 1, t2 - t1 - 1))};
  }
  return out;
}

CountMap numstat_map(const fs::path& repo, bool staged) {
  auto out = staged ? git(repo, diff_args({"diff", "--cached", "--numstat"})) : git(repo, diff_args({"diff", "--numstat"}));
  return out ? parse_numstat(*out) : CountMap{};
}

std::string untracked_diff(const fs::path& repo, const std::string& path) {
  // Git exits 1 whenever the sides differ, so the exit status says nothing here.
  const auto argv =
      gitstate::git_argv(repo, {"diff", "--no-color", "--no-ext-diff", "--no-index", "--", "/dev/null", path});
  proc::Options opts = gitstate::git_options();
  opts.discard_stderr = true;
  count_git_process();
  auto out = proc::run(argv, opts);
  return out.ok() ? utf8::lossy(out->out) : std::string();
}

void add_working_changes(Builder& b, const fs::path& repo) {
  auto status = git_run(repo, {"status", "--porcelain=v2", "--untracked-files=all", "--no-renames"});
  if (!status.ok()) {
    b.listing_failed("working", status.error().to_string());
    return;
  }
  std::vector<StatusEntry> entries = parse_status(*status);
  // A diff is asked for only when status lists an entry that it would show: the diffs read the
  // same index and files as status, and a clean working tree then costs git status alone.
  bool any_staged = false, any_unstaged = false;
  for (const auto& e : entries) {
    any_staged |= !e.untracked && e.x != '.';
    any_unstaged |= !e.untracked && e.y != '.';
  }
  auto split = [&](bool needed, std::vector<std::string> args) {
    auto out = needed ? git(repo, args) : std::nullopt;
    return out ? split_diff_by_file(*out) : PatchMap{};
  };
  const PatchMap staged = split(any_staged, diff_args({"diff", "--cached"}));
  const PatchMap unstaged = split(any_unstaged, diff_args({"diff"}));
  const CountMap staged_counts = any_staged ? numstat_map(repo, true) : CountMap{};
  const CountMap unstaged_counts = any_unstaged ? numstat_map(repo, false) : CountMap{};

  for (StatusEntry& e : entries) {
    auto count = [&](const CountMap& m) {
      auto it = m.find(e.path);
      return it == m.end() ? std::pair<int64_t, int64_t>{0, 0} : it->second;
    };
    auto patch = [&](const PatchMap& m) {
      auto it = m.find(e.path);
      return it == m.end() ? std::string() : it->second;
    };
    const auto sc = count(staged_counts);
    const auto uc = count(unstaged_counts);
    std::string staged_patch, unstaged_patch;
    std::optional<uint64_t> untracked_too_large;
    if (!is_secret_path(e.path)) {
      staged_patch = patch(staged);
      if (!e.untracked) {
        unstaged_patch = patch(unstaged);
      } else {
        // A file over the cap is not read at all: git would hold it whole in memory.
        const std::string real = unquote_path(e.path);
        struct stat st {};
        if (::lstat((repo / real).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > VALUE_CAP) {
          untracked_too_large = static_cast<uint64_t>(st.st_size);
        } else {
          unstaged_patch = untracked_diff(repo, real);
        }
      }
    }
    const char* state = e.untracked ? "untracked" : e.x == '.' ? "unstaged" : e.y == '.' ? "staged" : "staged+unstaged";
    Pairs p{{"path", e.path},
            {"state", state},
            {"index_status", std::string(1, e.x)},
            {"worktree_status", std::string(1, e.y)},
            {"is_untracked", e.untracked},
            {"staged_additions", sc.first},
            {"staged_deletions", sc.second},
            {"unstaged_additions", uc.first},
            {"unstaged_deletions", uc.second}};
    add_capped(p, "staged_patch", std::move(staged_patch));
    if (untracked_too_large) {
      p.emplace_back("unstaged_patch_omitted_bytes", *untracked_too_large);
      p.emplace_back("unstaged_patch", "");
    } else {
      add_capped(p, "unstaged_patch", std::move(unstaged_patch));
    }
    p.emplace_back("codefile_id", model::file_pk(b.repo_id, e.path));
    b.node("working", GIT_WORKING_CHANGE, node_id(b.repo_id, "working", e.path), std::move(p));
  }
}

}  // namespace git_state
