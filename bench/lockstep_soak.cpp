// lockstep-soak: a real daemon on a real git repository of a few hundred files, driven through
// seeded edits, creates, deletes, renames (of files and folders), commits, branch switches,
// branches and tags made and deleted, stashes (popped at once, or kept and later dropped or
// popped), settings set and unset, remotes added and removed, linked worktrees added and
// removed, notes written and removed, ignore-file changes at any depth and in
// .git/info/exclude, and links inside the tree whose targets are edited, removed and made
// again; each step may come with a service fault (503, 500, 429, 413, a reset, a reply lost
// after the chunk was processed, a failed job) or a kill -9 of the daemon while an upload or a
// job poll is held, and hook commands sometimes run inline beside the daemon. At rest, every
// few steps, the graph rebuilt from every chunk the service accepted is compared with a fresh
// full extraction of the tree, and its git nodes (the history and the live state) with fresh
// runs of the two git passes: first as the daemon left them by itself, then after the git pass
// requests that hooks send. Each mismatch is printed (missing, stale, old content; git nodes by
// label and id) with the operations since the last match. A daemon that ends by itself or does
// not come to rest is reported too.
//
//   lockstep-soak [--seed N] [--seeds K] [--minutes M] [--steps S] [--files F]
//                 [--fault-rate R] [--check-every C] [--pause-ms P] [--no-git] [--dump PREFIX]
//
// Exit status 0 when every check matched, 1 otherwise.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bin/quorvane-sync/config/config.hpp"
#include "identity/repo_key.hpp"
#include "lockstep_world.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"
#include "upload_world.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvtest::Fault;

namespace {

const std::string REPO_ID = "r1";

struct Options {
  uint64_t seed = 1;
  int seeds = 1;
  double minutes = 0;
  int steps = 200;
  int files = 300;
  double fault_rate = 0.3;
  int check_every = 10;
  int pause_ms = 300;
  bool git = true;   // compare the git nodes too
  std::string dump;  // prefix of the files the accepted chunks of a mismatching seed go to
};

struct Totals {
  int seeds = 0;
  long operations = 0;
  int checks = 0;
  int mismatches = 0;
  int crashes = 0;
  int hangs = 0;
};

std::string tail_lines(const std::string& text, size_t n) {
  size_t at = text.size();
  for (size_t i = 0; i < n && at > 0; ++i) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

class Soak {
 public:
  Soak(const Options& o, uint64_t seed, Totals& totals)
      : opt_(o), seed_(seed), rng_(seed), totals_(totals), repo_(world_.home() / "work/app"), root_(repo_.path()),
        daemon_(world_, root_), faults_(world_.svc(), daemon_) {}

  // False when a check failed (the seed's run stops there: the service's graph is off from then on).
  bool run() {
    make_tree();
    config::SyncConfig cfg = world_.register_repo(root_, REPO_ID);
    cfg.sync_git_state = true;
    if (auto put = config::put_repo_entry(repo_key::canonical_key(root_), cfg); !put.ok())
      return report("the registry entry was not written: " + put.error().to_string(), "");
    if (!daemon_.start()) return report("the daemon did not listen", daemon_.output());
    if (!check("after the first sync")) return false;
    for (int step = 0; step < opt_.steps; ++step) {
      if (deadline_passed()) break;
      one_step(step);
      ++totals_.operations;
      if (auto st = daemon_.ended()) {
        ++totals_.crashes;
        report("the daemon ended by itself (status " + std::to_string(*st) + ")", daemon_.output());
        if (!daemon_.start()) return false;
      }
      if ((step + 1) % opt_.check_every == 0 && !check("after step " + std::to_string(step))) return false;
    }
    return check("at the end");
  }

  static std::chrono::steady_clock::time_point end_at;

 private:
  static bool deadline_passed() {
    return end_at != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= end_at;
  }

  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  bool git(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{"git", "-C", root_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::run(argv);
    const bool ok = r.ok() && r->exit_code == 0;
    if (out) *out = r.ok() ? r->out : "";
    if (!ok) note("  (git " + args[0] + " failed: " + (r.ok() ? std::string(text::trim(r->err)) : r.error().to_string()) + ")");
    return ok;
  }
  std::string head() {
    std::string out;
    git({"rev-parse", "HEAD"}, &out);
    return std::string(text::trim(out));
  }
  std::string branch() {
    std::string out;
    git({"rev-parse", "--abbrev-ref", "HEAD"}, &out);
    return std::string(text::trim(out));
  }
  std::string commit_all(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message});
    return head();
  }

  void write(const std::string& rel, const std::string& content) { qvtest::write_file(root_ / rel, content); }

  std::string content(const std::string& rel) {
    const std::string name = "s" + std::to_string(++version_);
    if (rel.ends_with(".md")) return "# Note " + name + "\n\n## Part " + name + "\n\nText " + name + ".\n";
    if (rel.ends_with(".js"))
      return "export function " + name + "() {\n  return " + std::to_string(version_) + ";\n}\n";
    return qvtest::py_module(name, version_);
  }

  std::string new_path() {
    static const char* exts[] = {".py", ".py", ".py", ".md", ".js"};
    std::string dir = "d" + std::to_string(pick(10));
    if (chance(0.5)) dir += "/sub" + std::to_string(pick(3));
    return dir + "/n" + std::to_string(++version_) + exts[pick(5)];
  }

  void make_tree() {
    for (int i = 0; i < opt_.files; ++i) write(new_path(), content("x"));
    write(".gitignore", "*.log\n");
    commit_all("first");
    // A side branch whose files differ, so that switching changes the tree.
    git({"checkout", "-q", "-b", "side"});
    auto files = tree_files();
    for (int i = 0; i < 20 && !files.empty(); ++i) write(files[pick(files.size())], content("side"));
    for (int i = 0; i < 5; ++i) write(new_path(), content("side"));
    commit_all("side");
    git({"checkout", "-q", "main"});
  }

  // The regular files of the tree (no links, nothing under .git).
  std::vector<std::string> tree_files(bool links = false) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string rel = fs::relative(it->path(), root_).string();
      if (rel == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      const bool link = it->is_symlink();
      if (links ? link : (!link && it->is_regular_file() && !rel.ends_with(".gitignore"))) out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> tree_dirs() {
    std::vector<std::string> out;
    for (const auto& f : tree_files()) {
      const std::string d = fs::path(f).parent_path().string();
      if (!d.empty() && !d.starts_with("links") && (out.empty() || out.back() != d)) out.push_back(d);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  void note(const std::string& line) { log_.push_back(line); }

  // A hook command: inline as when its daemon request failed, or handed to the running daemon.
  void hook_inline(const std::vector<std::string>& args) {
    if (chance(0.5) || !daemon_.running()) {
      note("  hook inline: " + args[0]);
      (void)daemon_.run_inline(args);
      return;
    }
    note("  hook through the daemon: " + args[0]);
    std::vector<std::string> argv{(qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options o;
    o.env = {"QUORVANE_DAEMON_ADDR=127.0.0.1:" + std::to_string(daemon_.port())};
    o.timeout = 60s;
    (void)proc::run(argv, o);
  }

  void one_step(int step) {
    const Fault fault = chance(opt_.fault_rate) ? static_cast<Fault>(1 + pick(qvtest::FAULT_COUNT - 1)) : Fault::None;
    faults_.arm(fault);
    std::string what;
    auto files = tree_files();
    const size_t op = pick(34);
    if (op < 7) {
      const size_t n = 1 + pick(3);
      what = "edit";
      for (size_t i = 0; i < n && !files.empty(); ++i) {
        const std::string& rel = files[pick(files.size())];
        write(rel, content(rel));
        what += " " + rel;
      }
    } else if (op < 9) {
      std::string rel = dead_target_.empty() || chance(0.5) ? new_path() : dead_target_;
      if (rel == dead_target_) dead_target_.clear();
      write(rel, content(rel));
      what = "create " + rel;
    } else if (op < 11 && !files.empty()) {
      const std::string rel = files[pick(files.size())];
      fs::remove(root_ / rel);
      what = "delete " + rel;
      if (targets_.count(rel)) dead_target_ = rel;
    } else if (op < 13 && !files.empty()) {
      const std::string from = files[pick(files.size())];
      const std::string to = fs::path(new_path()).parent_path().string() + "/m" + std::to_string(++version_) +
                             fs::path(from).extension().string();
      fs::create_directories((root_ / to).parent_path());
      fs::rename(root_ / from, root_ / to);
      what = "rename " + from + " -> " + to;
    } else if (op == 13) {
      auto dirs = tree_dirs();
      if (dirs.empty()) return;
      const std::string from = dirs[pick(dirs.size())];
      const std::string to = "moved" + std::to_string(++version_);
      std::error_code ec;
      fs::rename(root_ / from, root_ / to, ec);
      what = "rename folder " + from + " -> " + to + (ec ? " (failed)" : "");
    } else if (op < 16) {
      if (!files.empty()) {
        const std::string& rel = files[pick(files.size())];
        write(rel, content(rel));
      }
      const std::string from = head();
      const std::string to = commit_all("step " + std::to_string(step));
      what = "commit " + to.substr(0, 8);
      note("step " + std::to_string(step) + ": " + what + " [" + qvtest::fault_name(fault) + "]");
      what.clear();
      if (chance(0.5)) hook_inline({"branch-switch", "--repo", root_.string(), "--from", from, "--to", to});
      if (chance(0.3)) hook_inline({"git-sync", "--repo", root_.string()});
    } else if (op == 16) {
      commit_all("before switch " + std::to_string(step));
      const std::string from = head();
      const std::string other = branch() == "main" ? "side" : "main";
      git({"checkout", "-q", other});
      note("step " + std::to_string(step) + ": switch to " + other + " [" + qvtest::fault_name(fault) + "]");
      if (chance(0.5)) hook_inline({"branch-switch", "--repo", root_.string(), "--from", from, "--to", head()});
    } else if (op == 17) {
      if (!files.empty()) {
        const std::string& rel = files[pick(files.size())];
        write(rel, content(rel));
      }
      const bool untracked = chance(0.3);
      if (untracked) write(new_path(), content("untracked"));
      std::vector<std::string> push = {"stash", "push", "-q"};
      if (untracked) push.push_back("-u");
      git(push);
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(400)));
      git({"stash", "pop", "-q"});
      what = std::string("stash and pop") + (untracked ? " with untracked files" : "");
    } else if (op == 18) {
      // A pattern in the root .gitignore, for a folder, a kind of file or a folder's kind.
      auto dirs = tree_dirs();
      std::string pattern;
      switch (pick(3)) {
        case 0: pattern = dirs.empty() ? "d1/" : dirs[pick(dirs.size())] + "/"; break;
        case 1: pattern = chance(0.5) ? "*.js" : "*.md"; break;
        default: pattern = (dirs.empty() ? std::string("d2") : dirs[pick(dirs.size())]) + "/*.py"; break;
      }
      root_patterns_.push_back(pattern);
      write_root_ignore();
      what = "root .gitignore adds " + pattern;
    } else if (op == 19) {
      if (root_patterns_.empty()) return;
      const size_t i = pick(root_patterns_.size());
      what = "root .gitignore drops " + root_patterns_[i];
      root_patterns_.erase(root_patterns_.begin() + static_cast<ptrdiff_t>(i));
      write_root_ignore();
    } else if (op == 20) {
      auto dirs = tree_dirs();
      if (dirs.empty()) return;
      const std::string dir = dirs[pick(dirs.size())];
      const fs::path file = root_ / dir / ".gitignore";
      if (fs::exists(file) && chance(0.6)) {
        fs::remove(file);
        what = "remove " + dir + "/.gitignore";
      } else {
        auto in_dir = tree_files();
        std::string pattern = chance(0.5) ? "*.py" : "*.md";
        for (const auto& f : in_dir)
          if (f.starts_with(dir + "/") && chance(0.2)) {
            pattern = fs::path(f).filename().string();
            break;
          }
        write(dir + "/.gitignore", pattern + "\n");
        what = "write " + dir + "/.gitignore: " + pattern;
      }
    } else if (op == 21) {
      std::string text;
      if (chance(0.6)) {
        text = chance(0.5) ? "*.md\n" : "d" + std::to_string(pick(10)) + "/sub" + std::to_string(pick(3)) + "/\n";
      }
      write(".git/info/exclude", text);
      what = "info/exclude: " + (text.empty() ? std::string("emptied") : std::string(text::trim(text)));
    } else if (op < 24 && !files.empty()) {
      // A link inside the tree to one of its files.
      const std::string target = files[pick(files.size())];
      const std::string link = "links/l" + std::to_string(++version_) + fs::path(target).extension().string();
      fs::create_directories(root_ / "links");
      std::error_code ec;
      fs::create_symlink(fs::path("..") / target, root_ / link, ec);
      targets_.insert(target);
      what = "link " + link + " -> " + target;
    } else if (op == 24 && !targets_.empty()) {
      // Edit, remove or make again the target of a link.
      auto it = targets_.begin();
      std::advance(it, static_cast<ptrdiff_t>(pick(targets_.size())));
      const std::string target = *it;
      if (!fs::exists(root_ / target)) {
        write(target, content(target));
        what = "make link target again " + target;
      } else if (chance(0.5)) {
        write(target, content(target));
        what = "edit link target " + target;
      } else {
        fs::remove(root_ / target);
        what = "remove link target " + target;
      }
    } else if (op == 25) {
      auto links = tree_files(true);
      if (links.empty()) return;
      const std::string link = links[pick(links.size())];
      fs::remove(root_ / link);
      what = "remove link " + link;
    } else if (op == 26) {
      // A branch or a tag (lightweight or annotated) made at the current commit.
      const std::string name = "r" + std::to_string(++version_);
      switch (pick(3)) {
        case 0: git({"branch", name}); what = "make branch " + name; break;
        case 1: git({"tag", name}); what = "make tag " + name; break;
        default: git({"tag", "-a", name, "-m", "tag " + name}); what = "make annotated tag " + name; break;
      }
      refs_.push_back(name);
    } else if (op == 27) {
      if (refs_.empty()) return;
      const size_t i = pick(refs_.size());
      const std::string name = refs_[i];
      refs_.erase(refs_.begin() + static_cast<ptrdiff_t>(i));
      std::string out;
      git({"for-each-ref", "--format=%(refname)", "refs/tags/" + name, "refs/heads/" + name}, &out);
      if (out.find("refs/tags/") != std::string::npos) git({"tag", "-d", name});
      else git({"branch", "-D", name});
      what = "delete ref " + name;
    } else if (op == 28) {
      // A stash entry that stays.
      if (!files.empty()) {
        const std::string& rel = files[pick(files.size())];
        write(rel, content(rel));
      }
      git({"stash", "push", "-q"});
      what = "stash (kept)";
    } else if (op == 29) {
      std::string list;
      git({"stash", "list"}, &list);
      if (text::trim(list).empty()) return;
      if (chance(0.5)) {
        git({"stash", "drop", "-q"});
        what = "stash drop";
      } else {
        // Over changes made since, the pop may conflict: those are then taken back.
        if (!git({"stash", "pop", "-q"})) {
          git({"checkout", "-q", "--", "."});
          git({"reset", "-q"});
        }
        what = "stash pop";
      }
    } else if (op == 30) {
      // A setting of the repository set or unset.
      const std::string key = "soak.k" + std::to_string(pick(4));
      if (chance(0.6)) {
        git({"config", key, "v" + std::to_string(++version_)});
        what = "config set " + key;
      } else {
        std::string out;
        git({"config", "--get-all", key}, &out);
        if (text::trim(out).empty()) return;
        git({"config", "--unset-all", key});
        what = "config unset " + key;
      }
    } else if (op == 31) {
      // A remote added (with a remote-tracking branch at the current commit) or removed.
      const std::string name = "up" + std::to_string(pick(3));
      std::string out;
      git({"remote"}, &out);
      if (out.find(name + "\n") != std::string::npos) {
        git({"remote", "remove", name});
        what = "remote remove " + name;
      } else {
        git({"remote", "add", name, "https://git.example.test/" + name + ".git"});
        git({"update-ref", "refs/remotes/" + name + "/main", head()});
        what = "remote add " + name;
      }
    } else if (op == 32) {
      // A linked worktree (detached at the current commit) added or removed.
      const fs::path wt = world_.home() / "work" / ("wt" + std::to_string(pick(2)));
      if (fs::exists(wt)) {
        git({"worktree", "remove", "--force", wt.string()});
        what = "worktree remove " + wt.filename().string();
      } else {
        git({"worktree", "add", "-q", "--detach", wt.string()});
        what = "worktree add " + wt.filename().string();
      }
    } else if (op == 33) {
      // A note on the current commit written or removed.
      if (chance(0.6)) {
        git({"notes", "add", "-f", "-m", "note " + std::to_string(++version_)});
        what = "note written";
      } else {
        std::string out;
        git({"notes", "list"}, &out);
        if (text::trim(out).empty()) return;
        git({"notes", "remove", "--ignore-missing"});
        what = "note removed";
      }
    } else {
      what = "nothing";
    }
    if (!what.empty()) note("step " + std::to_string(step) + ": " + what + " [" + qvtest::fault_name(fault) + "]");
    if (!faults_.finish(fault, 5s)) note("  the daemon did not listen again");
    else if (fault == Fault::KillInUpload || fault == Fault::KillInPoll) note("  killed and restarted");
    if (fault == Fault::None && chance(opt_.fault_rate / 4)) {
      // A kill at no particular moment: walking, extracting, between jobs or idle.
      const auto after = std::chrono::milliseconds(pick(800));
      std::this_thread::sleep_for(after);
      daemon_.kill();
      note("  killed " + std::to_string(after.count()) + " ms later and restarted");
      if (!daemon_.start()) note("  the daemon did not listen again");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(static_cast<size_t>(opt_.pause_ms) + 1)));
  }

  void write_root_ignore() {
    std::string text = "*.log\n";
    for (const auto& p : root_patterns_) text += p + "\n";
    write(".gitignore", text);
  }

  bool check(const std::string& when) {
    ++totals_.checks;
    if (!daemon_.settle(120s)) {
      ++totals_.hangs;
      report(when + ": the daemon did not come to rest", daemon_.output());
      return false;
    }
    std::string error;
    const auto want = qvtest::fresh_graph(root_, REPO_ID, &error);
    if (!error.empty()) return report(when + ": the fresh extraction failed: " + error, "");
    std::string diff = qvtest::compare_graphs(want, qvtest::rebuild_graph(world_.svc().chunks(), REPO_ID), REPO_ID);
    if (diff.empty() && opt_.git) {
      // The daemon's own passes first: what its watcher and its retries leave at rest; then the
      // passes the hooks ask for, which every commit, switch and merge brings.
      diff = git_diff("left by the daemon alone");
      if (diff.empty()) {
        if (!daemon_.request_git_passes()) return report(when + ": the daemon did not take the git pass requests", daemon_.output());
        if (!daemon_.settle(120s)) {
          ++totals_.hangs;
          return report(when + ": the daemon did not come to rest after the git pass requests", daemon_.output());
        }
        diff = git_diff("after the hooks' git pass requests");
      }
    }
    if (!diff.empty()) {
      ++totals_.mismatches;
      if (!opt_.dump.empty()) {
        // Every accepted chunk, one a line, for a reader to follow an element through them.
        std::string lines;
        for (const auto& c : world_.svc().chunks()) lines += c.dump() + "\n";
        qvtest::write_file(opt_.dump + "-" + std::to_string(seed_) + ".jsonl", lines);
      }
      return report(when + ": the graph differs from the tree\n" + diff, daemon_.output());
    }
    std::printf("seed %llu: %s: match (%zu operations since the last; %zu file nodes, %zu git nodes)\n",
                static_cast<unsigned long long>(seed_), when.c_str(), log_.size(), want.nodes.size(), git_nodes_);
    std::fflush(stdout);
    log_.clear();
    return true;
  }

  // Empty when the git nodes the service holds equal fresh runs of the git passes.
  std::string git_diff(const std::string& when) {
    std::string error;
    const auto want = qvtest::fresh_git_graph(root_, REPO_ID, &error);
    if (!error.empty()) return "the fresh git read failed: " + error;
    const std::string diff =
        qvtest::compare_git_graphs(want, qvtest::rebuild_graph(world_.svc().chunks(), REPO_ID, qvtest::GraphPart::Git));
    git_nodes_ = want.nodes.size();
    return diff.empty() ? diff : "git nodes differ (" + when + "):\n" + diff;
  }

  bool report(const std::string& what, const std::string& daemon_log) {
    std::printf("seed %llu: MISMATCH %s\noperations since the last match:\n", static_cast<unsigned long long>(seed_),
                what.c_str());
    for (const auto& l : log_) std::printf("  %s\n", l.c_str());
    if (!daemon_log.empty()) std::printf("daemon log (end):\n%s\n", tail_lines(daemon_log, 40).c_str());
    std::fflush(stdout);
    return false;
  }

  const Options& opt_;
  uint64_t seed_;
  std::mt19937_64 rng_;
  Totals& totals_;
  qvtest::UploadWorld world_;
  qvtest::GitRepo repo_;
  fs::path root_;
  qvtest::LockstepDaemon daemon_;
  qvtest::FaultPlan faults_;
  int version_ = 0;
  size_t git_nodes_ = 0;  // at the last git comparison
  std::vector<std::string> log_;
  std::vector<std::string> root_patterns_;
  std::set<std::string> targets_;
  std::vector<std::string> refs_;  // branches and tags made by the steps
  std::string dead_target_;
};

std::chrono::steady_clock::time_point Soak::end_at{};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"lockstep-soak: seeded changes, faults and kills against a real daemon; the graph compared with the tree at rest"};
  app.add_option("--seed", o.seed, "first seed");
  app.add_option("--seeds", o.seeds, "number of seeds run one after another (with --minutes: at most)");
  app.add_option("--minutes", o.minutes, "run further seeds until this much time has passed");
  app.add_option("--steps", o.steps, "operations per seed");
  app.add_option("--files", o.files, "files of the repository at the start");
  app.add_option("--fault-rate", o.fault_rate, "share of operations that come with a fault or a kill (0..1)");
  app.add_option("--check-every", o.check_every, "operations between comparisons at rest");
  app.add_option("--pause-ms", o.pause_ms, "most milliseconds between operations");
  app.add_flag("!--no-git", o.git, "compare the files' nodes only, not the git history and live state");
  app.add_option("--dump", o.dump, "on a mismatch, write the accepted chunks to PREFIX-SEED.jsonl");
  CLI11_PARSE(app, argc, argv);
  if (o.check_every < 1) o.check_every = 1;

  qvtest::pin_git_env();
  const auto started = std::chrono::steady_clock::now();
  if (o.minutes > 0) {
    Soak::end_at = started + std::chrono::milliseconds(static_cast<int64_t>(o.minutes * 60000));
    if (o.seeds == 1) o.seeds = 1 << 30;
  }
  Totals totals;
  for (int i = 0; i < o.seeds; ++i) {
    if (Soak::end_at != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= Soak::end_at) break;
    ++totals.seeds;
    Soak soak(o, o.seed + static_cast<uint64_t>(i), totals);
    soak.run();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("seeds %d, operations %ld, checks %d, mismatches %d, daemon crashes %d, not at rest %d, %.0f s\n",
              totals.seeds, totals.operations, totals.checks, totals.mismatches, totals.crashes, totals.hangs, secs);
  return totals.mismatches + totals.crashes + totals.hangs == 0 ? 0 : 1;
}
