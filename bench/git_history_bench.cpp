// A full git history pass over a synthetic history of N commits (written straight into the
// object store with git fast-import) to a stand-in graph service on 127.0.0.1: wall time, the
// pass's peak memory and the bytes it sent, beside the bare git commands the pass runs (the
// three logs and the ref list), timed on the same repository. The pass runs in a child process
// of its own, so its peak memory is its own and not the stand-in's, which keeps every request.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/jobs/git_graph.hpp"
#include "bin/quorvane-sync/upload/pacer.hpp"
#include "identity/repo_key.hpp"
#include "support/ingest_service.hpp"
#include "util/files.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "git-history-bench: %s\n", what.c_str());
  std::exit(1);
}

fs::path make_home() {
  std::string tmpl = (fs::temp_directory_path() / "qv-git-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  return tmpl;
}

// N commits on main, each changing three of 2000 files; every 50th renames one; 40 authors; a
// branch and a tag every 1000 commits.
std::string fast_import_stream(int commits) {
  std::string s;
  s.reserve(static_cast<size_t>(commits) * 600);
  for (int i = 1; i <= commits; ++i) {
    const int a = i % 40;
    std::string msg = "change " + std::to_string(i) + "\n\nTouches three files of the tree; body line.\n";
    s += "commit refs/heads/main\nmark :" + std::to_string(i) + "\n";
    s += "author Dev " + std::to_string(a) + " <dev" + std::to_string(a) + "@bench.test> " +
         std::to_string(1600000000 + i * 60) + " +0100\n";
    s += "committer Dev " + std::to_string(a) + " <dev" + std::to_string(a) + "@bench.test> " +
         std::to_string(1600000000 + i * 60) + " +0100\n";
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (i > 1) s += "from :" + std::to_string(i - 1) + "\n";
    for (int k = 0; k < 3; ++k) {
      const int f = (i * 7 + k * 613) % 2000;
      std::string content = "file " + std::to_string(f) + " revision " + std::to_string(i) + "\nline two\n";
      s += "M 644 inline src/dir" + std::to_string(f % 40) + "/file" + std::to_string(f) + ".txt\ndata " +
           std::to_string(content.size()) + "\n" + content;
    }
    if (i % 50 == 0) {
      s += "R src/dir" + std::to_string((i * 7) % 2000 % 40) + "/file" + std::to_string((i * 7) % 2000) +
           ".txt moved/file" + std::to_string(i) + ".txt\n";
    }
    s += "\n";
    if (i % 1000 == 0) {
      s += "reset refs/heads/release-" + std::to_string(i) + "\nfrom :" + std::to_string(i) + "\n\n";
      s += "reset refs/tags/v" + std::to_string(i) + "\nfrom :" + std::to_string(i) + "\n\n";
    }
  }
  return s;
}

// Runs git and reads its output away; seconds of wall time.
double time_git(const fs::path& repo, const std::vector<std::string>& args) {
  auto t0 = Clock::now();
  auto child = proc::Child::start(gitstate::git_argv(repo, args));
  if (!child.ok()) die(child.error().to_string());
  std::string buf;
  while (child->read_some(buf)) buf.clear();
  if (!child->finish().success()) die("git failed: " + proc::display_command(args));
  return secs_since(t0);
}

// The same commands run side by side, as the pass runs its three logs.
double time_git_together(const fs::path& repo, const std::vector<std::vector<std::string>>& cmds) {
  auto t0 = Clock::now();
  std::vector<proc::Child> children;
  for (const auto& args : cmds) {
    auto c = proc::Child::start(gitstate::git_argv(repo, args));
    if (!c.ok()) die(c.error().to_string());
    children.push_back(std::move(*c));
  }
  std::string buf;
  for (bool open = true; open;) {
    open = false;
    for (auto& c : children) {
      if (c.read_some(buf)) open = true;
      buf.clear();
    }
  }
  for (auto& c : children)
    if (!c.finish().success()) die("git failed");
  return secs_since(t0);
}

struct PassReport {
  double wall = 0;
  long max_rss_kib = 0;
  uint64_t elements = 0, chunks = 0, commits = 0;
  int ok = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Git history benchmark: a full history pass over a synthetic history to a stand-in service"};
  int commits = 20000;
  app.add_option("--commits", commits, "commits in the synthetic history")->check(CLI::Range(10, 10'000'000));
  CLI11_PARSE(app, argc, argv);

  const fs::path home = make_home();
  setenv("HOME", home.c_str(), 1);
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                        "QUORVANE_TOKEN"})
    unsetenv(v);

  const fs::path repo = home / "repo";
  auto t0 = Clock::now();
  if (!proc::run_checked({"git", "init", "-q", "-b", "main", repo.string()}).ok()) die("git init failed");
  proc::Options in;
  in.input = fast_import_stream(commits);
  if (auto r = proc::run_checked({"git", "-C", repo.string(), "fast-import", "--quiet"}, in); !r.ok())
    die(r.error().to_string());
  in.input.reset();
  if (!proc::run_checked({"git", "-C", repo.string(), "checkout", "-q", "main"}).ok()) die("checkout failed");
  const double build_s = secs_since(t0);

  int go[2], back[2];
  if (pipe(go) != 0 || pipe(back) != 0) die("pipe failed");
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    // The pass: waits until the stand-in runs and the repository is registered.
    close(go[1]);
    close(back[0]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    ingest::set_pacer({nullptr, [](std::chrono::milliseconds) {}});
    PassReport rep;
    auto cfg = config::SyncConfig::load(repo);
    if (cfg.ok()) {
      auto s0 = Clock::now();
      auto r = git_graph::sync_repo(repo, *cfg, true);
      rep.wall = secs_since(s0);
      if (r.ok()) {
        rep.ok = 1;
        rep.elements = r->totals.elements;
        rep.chunks = r->totals.chunks;
        rep.commits = r->commits;
      } else {
        std::fprintf(stderr, "pass: %s\n", r.error().to_string().c_str());
      }
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    rep.max_rss_kib = ru.ru_maxrss;
    if (write(back[1], &rep, sizeof rep) != sizeof rep) _exit(3);
    _exit(0);
  }
  close(go[0]);
  close(back[1]);

  qvtest::IngestService svc;
  svc.set_keep_chunks(false);
  svc.sign_in(home);
  config::SyncConfig cfg;
  cfg.repo_id = "bench";
  cfg.api_url = svc.url();
  if (auto put = config::put_repo_entry(repo_key::canonical_key(repo), cfg); !put.ok()) die(put.error().to_string());
  if (write(go[1], "g", 1) != 1) die("signal the pass");
  PassReport rep;
  const bool got = read(back[0], &rep, sizeof rep) == sizeof rep;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !rep.ok) die("the pass failed");
  uint64_t sent = 0;
  for (const auto& u : svc.uploads()) sent += u.body.size();

  // The bare git commands of the pass (the whole history, so the author walk is the commit log).
  const git_graph::Range all = git_graph::Range::whole();
  const auto log = git_graph::commit_log_args(all), ns = git_graph::name_status_args(all),
             nu = git_graph::numstat_args(all), refs = git_graph::ref_list_args();
  const double refs_s = time_git(repo, refs);
  const double log_s = time_git(repo, log), ns_s = time_git(repo, ns), nu_s = time_git(repo, nu);
  const double together_s = time_git_together(repo, {log, ns, nu}) + refs_s;
  const double sequential_s = refs_s + log_s + ns_s + nu_s;

  std::printf("history        %d commits (built in %.1f s)\n", commits, build_s);
  std::printf("uploaded       %llu commits, %llu elements, %llu chunks, %.1f MiB sent\n",
              static_cast<unsigned long long>(rep.commits), static_cast<unsigned long long>(rep.elements),
              static_cast<unsigned long long>(rep.chunks), static_cast<double>(sent) / (1 << 20));
  std::printf("pass           %7.3f s wall, peak memory %.1f MiB\n", rep.wall, static_cast<double>(rep.max_rss_kib) / 1024);
  std::printf("bare git       %7.3f s one after another (for-each-ref %.3f, log %.3f, name-status %.3f, numstat %.3f)\n",
              sequential_s, refs_s, log_s, ns_s, nu_s);
  std::printf("               %7.3f s with the three logs side by side, as the pass runs them\n", together_s);
  std::printf("ratio          %.2fx of the side-by-side git time, %.2fx of the one-after-another time\n",
              rep.wall / together_s, rep.wall / sequential_s);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
