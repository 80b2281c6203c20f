/*
 * Lists six kinds of repository items with git and adds one node to the Builder for each item
 * parsed. Each add or extract function runs its listing through listing(), which records in the
 * Builder whether git answered, then splits the text and strips or redacts addresses and values
 * before calling Builder::node. Stashes, submodules and notes need a second git command per item;
 * when that fails the node is still added, with an empty text in its place. The functions do not
 * depend on each other's results.
 */
#include "bin/quorvane-sync/git/repo_items.hpp"

#include <map>

#include "bin/quorvane-sync/git/git_graph_elements.hpp"
#include "bin/quorvane-sync/git/working_tree.hpp"
#include "util/text.hpp"

namespace git_state {

namespace fs = std::filesystem;

namespace {

// The listing's output, or none after recording why it failed.
std::optional<std::string> listing(Builder& b, const fs::path& repo, const std::string& kind,
                                   const std::vector<std::string>& args) {
  // Uses git_run instead of git because the error text is needed for the failure record. Empty
  // output is still an answer: it is counted and simply yields no nodes.
  auto out = git_run(repo, args);
  if (!out.ok()) {
    b.listing_failed(kind, out.error().to_string());
    return std::nullopt;
  }
  ++b.listings_answered;
  return std::move(out).value();
}



}  // namespace

std::vector<WorktreeRecord> parse_worktrees(std::string_view text) {
  std::vector<WorktreeRecord> out;
  WorktreeRecord cur;
  // A record is complete only when the next "worktree " line or the end of the text arrives, hence
  // the calls in both places. The path check stops the initial blank record from being emitted.
  auto emit = [&] {
    if (!cur.path.empty()) out.push_back(cur);
  };
  for (std::string_view line : lines(text)) {
    if (line.size() >= 9 && line.starts_with("worktree ")) {
      emit();
      cur = WorktreeRecord{std::string(line.substr(9)), "", "", false};
    } else if (line.size() < 5) {
      continue;
    } else if (line.starts_with("HEAD ")) {
      cur.head = std::string(line.substr(5));
    } else if (line.size() >= 7) {
      // Lines of seven or more characters end up here, so "locked" (six) reaches the test below
      // while "locked on a usb disk" does not and leaves the flag false.
      if (line.starts_with("branch ")) {
        std::string_view br = line.substr(7);
        while (br.starts_with("refs/heads/")) br.remove_prefix(11);
        cur.branch = std::string(br);
      }
    } else if (line == "locked") {
      cur.locked = true;
    }
  }
  emit();
  return out;
}

std::string drop_secret_sections(std::string_view patch) {
  std::string out;
  for (auto& [path, section] : split_diff_by_file(patch)) {
    if (!is_secret_path(path)) out += section;
  }
  return out;
}

std::string config_value(std::string_view key, std::string_view value) {
  if (is_credential_key(key) || has_userinfo(value)) return REDACTED;
  return std::string(value);
}

void add_stashes(Builder& b, const fs::path& repo) {
  // The unit separator 0x1f splits the columns because a stash message may itself contain spaces,
  // tabs or colons.
  auto out = listing(b, repo, "stash", {"stash", "list", "--format=%gd%x1f%H%x1f%gs%x1f%cI"});
  if (!out) return;
  for (std::string_view line : lines(*out)) {
    auto f = text::split(line, '\x1f');
    if (f.size() < 4) continue;
    const std::string ref(f[0]), sha(f[1]);
    auto patch = git(repo, {"stash", "show", "-p", "--no-color", "--no-ext-diff", ref});
    Pairs p{{"ref", ref}, {"sha", sha}, {"message", std::string(f[2])}, {"created", std::string(f[3])}};
    // Secret sections go first and the cap is applied afterwards, so an omitted-bytes count refers
    // to the filtered patch.
    add_capped(p, "patch", patch ? drop_secret_sections(*patch) : std::string());
    p.emplace_back("gitcommit_id", git_graph::commit_id(b.repo_id, sha));
    // Keyed by commit id, since stash@{0} names a different stash as soon as another one is
    // pushed.
    b.node("stash", GIT_STASH, node_id(b.repo_id, "stash", sha), std::move(p));
  }
}

void add_remotes(Builder& b, const fs::path& repo) {
  auto out = listing(b, repo, "remote", {"remote", "-v"});
  if (!out) return;
  std::map<std::string, std::pair<std::string, std::string>> remotes;  // name -> (fetch, push)
  for (std::string_view line : lines(*out)) {
    auto f = fields(line);
    if (f.size() < 3) continue;
    // git prints a fetch line and a push line per remote; both fill the same record, so each name
    // gives one node. With several push addresses the last one printed stays.
    auto& rec = remotes[std::string(f[0])];
    if (text::contains(f[2], "fetch")) rec.first = strip_userinfo(f[1]);
    else if (text::contains(f[2], "push")) rec.second = strip_userinfo(f[1]);
  }
  for (auto& [name, rec] : remotes) {
    b.node("remote", GIT_REMOTE, node_id(b.repo_id, "remote", name),
           {{"name", name}, {"fetch_url", rec.first}, {"push_url", rec.second}});
  }
}

void add_config(Builder& b, const fs::path& repo) {
  auto out = listing(b, repo, "config", {"config", "--local", "--list"});
  if (!out) return;
  for (std::string_view line : lines(*out)) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys such as url.<base>.insteadof or http.<url>.extraheader hold an address themselves.
    const std::string key = strip_userinfo(line.substr(0, eq));
    // The id uses the stripped key, so user information cannot enter through it, while
    // config_value tests the key as git printed it.
    b.node("config", GIT_CONFIG, node_id(b.repo_id, "config", key),
           {{"key", key}, {"value", config_value(line.substr(0, eq), line.substr(eq + 1))}});
  }
}

void add_submodules(Builder& b, const fs::path& repo) {
  // Without a .gitmodules file git names no submodule (it prints nothing, or fails for want of a
  // mapping), and `git submodule status` costs more than all other listings together.
  std::error_code ec;
  // symlink_status does not follow links, so a dangling .gitmodules link still counts as present.
  // Returning here records neither an answer nor a failure for this kind.
  if (!fs::exists(fs::symlink_status(repo / ".gitmodules", ec))) return;
  auto out = listing(b, repo, "submodule", {"submodule", "status"});
  if (!out) return;
  for (std::string_view line : lines(*out)) {
    // Removes the state mark git puts before the hash, so "+abc lib" and " abc lib" both give
    // "abc" as the first field.
    while (!line.empty() && (line.front() == ' ' || line.front() == '+' || line.front() == '-' || line.front() == 'U'))
      line.remove_prefix(1);
    auto f = fields(line);
    if (f.size() < 2) continue;
    const std::string path(f[1]);
    auto url = git(repo, {"config", "--file", ".gitmodules", "submodule." + path + ".url"});
    b.node("submodule", GIT_SUBMODULE, node_id(b.repo_id, "submodule", path),
           {{"path", path},
            {"sha", std::string(f[0])},
            {"url", url ? strip_userinfo(text::trim_unicode(*url)) : std::string()}});
  }
}

void extract_worktrees(Builder& b, const fs::path& repo) {
  auto out = listing(b, repo, "worktree", {"worktree", "list", "--porcelain"});
  if (!out) return;
  for (WorktreeRecord& w : parse_worktrees(*out)) {
    // A record without a HEAD line gets a null here, and Builder::node leaves null properties out,
    // so the node has no gitcommit_id at all.
    qv::Json commit = w.head.empty() ? qv::Json() : qv::Json(git_graph::commit_id(b.repo_id, w.head));
    std::string id = node_id(b.repo_id, "worktree", w.path);
    b.node("worktree", GIT_WORKTREE, std::move(id),
           {{"path", w.path},
            {"head_sha", w.head},
            {"branch", w.branch},
            {"is_locked", w.locked},
            {"gitcommit_id", std::move(commit)}});
  }
}

void add_notes(Builder& b, const fs::path& repo) {
  auto out = listing(b, repo, "note", {"notes", "list"});
  if (!out) return;
  for (std::string_view line : lines(*out)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    // Each line holds the note's own object first and the annotated object second; the second is
    // what `notes show` takes and what the node is keyed by.
    const std::string target(f[1]);
    auto content = git(repo, {"notes", "show", target});
    Pairs p{{"target_sha", target}};
    add_capped(p, "content", content ? std::string(text::trim_end(*content)) : std::string());
    p.emplace_back("gitcommit_id", git_graph::commit_id(b.repo_id, target));
    b.node("note", GIT_NOTE, node_id(b.repo_id, "note", target), std::move(p));
  }
}

}  // namespace git_state
