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

void DiffSplitter::store() {
  if (path_ && size_ > 0) {
    if (size_ > cap_) {
      patches.erase(*path_);
      omitted[*path_] = size_;
    } else {
      omitted.erase(*path_);
      patches[*path_] = std::move(section_);
    }
  }
  section_.clear();
  size_ = 0;
}

void DiffSplitter::line(std::string_view line) {
  if (line.size() >= 11 && line.starts_with("diff --git ")) {
    store();
    if (size_t q = line.rfind(" \"b/"); q != std::string_view::npos && line.back() == '"') {
      // Git quotes both paths of a header the way status quotes the path.
      path_ = "\"" + std::string(line.substr(q + 4));
    } else if (size_t b = line.rfind(" b/"); b != std::string_view::npos) {
      path_ = std::string(line.substr(b + 3));
    } else {
      path_ = std::string(line);
    }
  }
  if (!path_) return;
  size_ += line.size() + 1;
  if (size_ <= cap_) section_.append(line).append("\n");
  else section_.clear();
}

void DiffSplitter::finish() { store(); }

PatchMap split_diff_by_file(std::string_view diff) {
  DiffSplitter s;
  for (std::string_view l : lines(diff)) s.line(l);
  s.finish();
  return std::move(s.patches);
}

DiffSplitter stream_diff(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> git_args{"-c", "diff.autoRefreshIndex=false"};
  git_args.insert(git_args.end(), args.begin(), args.end());
  count_git_process();
  auto child = proc::Child::start(gitstate::git_argv(repo, git_args), gitstate::git_options());
  if (!child.ok()) return DiffSplitter{};
  DiffSplitter out(VALUE_CAP);
  std::string buf;
  auto take_lines = [&](bool at_end) {
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view l(buf.data() + start, nl - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      out.line(utf8::lossy(l));
    }
    buf.erase(0, start);
    if (at_end && !buf.empty()) out.line(utf8::lossy(buf));
  };
  while (child->read_some(buf)) take_lines(false);
  take_lines(true);
  out.finish();
  if (!child->finish().success()) return DiffSplitter{};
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

std::string untracked_diff(const fs::path& repo, const std::string& path,
                           const std::optional<std::vector<std::string>>& inert) {
  // Git exits 1 whenever the sides differ, so the exit status says nothing here.
  const auto argv =
      gitstate::git_argv(repo, {"diff", "--no-color", "--no-ext-diff", "--no-index", "--", "/dev/null", path}, inert);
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
  ++b.listings_answered;
  std::vector<StatusEntry> entries = parse_status(*status);
  // A diff is asked for only when status lists an entry that it would show: the diffs read the
  // same index and files as status, and a clean working tree then costs git status alone.
  bool any_staged = false, any_unstaged = false;
  for (const auto& e : entries) {
    any_staged |= !e.untracked && e.x != '.';
    any_unstaged |= !e.untracked && e.y != '.';
  }
  const DiffSplitter staged = any_staged ? stream_diff(repo, diff_args({"diff", "--cached"})) : DiffSplitter{};
  const DiffSplitter unstaged = any_unstaged ? stream_diff(repo, diff_args({"diff"})) : DiffSplitter{};
  const CountMap staged_counts = any_staged ? numstat_map(repo, true) : CountMap{};
  const CountMap unstaged_counts = any_unstaged ? numstat_map(repo, false) : CountMap{};
  // Asked once for all the untracked files' diffs.
  std::optional<std::vector<std::string>> inert;

  for (StatusEntry& e : entries) {
    auto count = [&](const CountMap& m) {
      auto it = m.find(e.path);
      return it == m.end() ? std::pair<int64_t, int64_t>{0, 0} : it->second;
    };
    // A patch's text, or the size of one over the cap.
    using Patch = std::pair<std::string, std::optional<uint64_t>>;
    auto patch = [&](const DiffSplitter& d) -> Patch {
      if (auto it = d.omitted.find(e.path); it != d.omitted.end()) return {"", it->second};
      auto it = d.patches.find(e.path);
      return {it == d.patches.end() ? std::string() : it->second, std::nullopt};
    };
    const auto sc = count(staged_counts);
    const auto uc = count(unstaged_counts);
    Patch staged_patch, unstaged_patch;
    if (!is_secret_path(e.path)) {
      staged_patch = patch(staged);
      if (!e.untracked) {
        unstaged_patch = patch(unstaged);
      } else {
        // A file over the cap is not read at all: git would hold it whole in memory.
        const std::string real = unquote_path(e.path);
        struct stat st {};
        if (::lstat((repo / real).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > VALUE_CAP) {
          unstaged_patch.second = static_cast<uint64_t>(st.st_size);
        } else {
          if (!inert) inert = gitstate::inert_filter_args(repo);
          unstaged_patch.first = untracked_diff(repo, real, inert);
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
    for (auto& [name, value] : {std::pair{"staged_patch", &staged_patch}, std::pair{"unstaged_patch", &unstaged_patch}}) {
      if (value->second) add_omitted(p, name, *value->second);
      else add_capped(p, name, std::move(value->first));
    }
    p.emplace_back("codefile_id", model::file_pk(b.repo_id, e.path));
    b.node("working", GIT_WORKING_CHANGE, node_id(b.repo_id, "working", e.path), std::move(p));
  }
}

}  // namespace git_state
