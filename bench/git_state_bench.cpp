// Times live git state reconciles against a stand-in graph service on 127.0.0.1 and prints each
// beside a bare `git status` of the same repository and the ratio:
//   1. one reconcile of a repository with --modified modified files and --stashes stashes (wall
//      time, git processes started, bytes sent), then the unchanged reconcile that follows;
//   2. the unchanged reconcile of a clean repository of --clean files (median of --runs).
// Repositories and HOME live in a temporary folder made for the run and removed afterwards.
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/jobs/git_state.hpp"
#include "bin/quorvane-sync/upload/pacer.hpp"
#include "identity/repo_key.hpp"
#include "support/ingest_service.hpp"
#include "util/files.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Runs one git command in repo and ends the whole benchmark if git cannot start or exits non-zero,
// so callers need no checks. args is taken by value because the prefix is inserted into it, and
// the failure message then shows the full command.
void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo.string()});
  auto out = proc::run(args);
  if (!out.ok() || !out->success()) {
    std::fprintf(stderr, "%s\n", out.ok() ? proc::failure_message(args, *out).c_str() : out.error().to_string().c_str());
    std::exit(1);
  }
}

// The result of creating the parent folder is dropped; only the outcome of the write itself
// decides whether the run goes on.
void write(const fs::path& p, const std::string& text) {
  (void)files::create_dirs(p.parent_path());
  if (auto w = files::write_atomic(p, text); !w.ok()) {
    std::fprintf(stderr, "write %s: %s\n", p.c_str(), w.error().to_string().c_str());
    std::exit(1);
  }
}

// A source-like file of about 40 lines.
std::string content(size_t i, int version) {
  std::string s;
  for (int l = 0; l < 40; ++l)
    s += "line " + std::to_string(l) + " of file " + std::to_string(i) + (l == 7 ? " v" + std::to_string(version) : "") + "\n";
  return s;
}

// Spreads files over 40 folders: index 85 gives dir5/file85.txt. The path depends on the index
// alone, so main can later overwrite exactly the files that make_repo committed.
fs::path file_path(const fs::path& repo, size_t i) {
  return repo / ("dir" + std::to_string(i % 40)) / ("file" + std::to_string(i) + ".txt");
}

// Commits every file at version 0, which is the base that later versions count as modifications
// of. It needs the identity variables that main sets first, and at least one file, since git
// commit fails when nothing is staged and git() then exits.
fs::path make_repo(const fs::path& dir, size_t files) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  for (size_t i = 0; i < files; ++i) write(file_path(dir, i), content(i, 0));
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "base"});
  return dir;
}

// Takes the element at size / 2 after sorting: index 2 of 5 runs, and for an even count the upper
// of the two middle values. runs must be at least 1, which the check on --runs ensures.
double median_ms(const std::function<void()>& f, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Goes through git(), so each sample includes starting the process, not just git's own work.
double bare_status_ms(const fs::path& repo, int runs) {
  return median_ms([&] { git(repo, {"status", "--porcelain=v2", "--untracked-files=all"}); }, runs);
}

// The cost of one reconcile: processes and bytes are differences taken around the call, while
// elements and deletes come from its result.
struct Pass {
  double ms;
  uint64_t processes, bytes, elements, deletes;
};

// The service's upload list and the git process counter keep growing over the run, so both are
// read before and after and subtracted. Summing the bodies stays outside the span that ms covers.
Pass reconcile(const fs::path& repo, const config::SyncConfig& cfg, qvtest::IngestService& svc) {
  uint64_t bytes0 = 0;
  for (const auto& u : svc.uploads()) bytes0 += u.body.size();
  const uint64_t p0 = git_state::git_processes();
  auto t0 = Clock::now();
  auto r = git_state::reconcile(repo, cfg);
  double ms = ms_since(t0);
  if (!r.ok()) {
    std::fprintf(stderr, "reconcile: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
  uint64_t bytes = 0;
  for (const auto& u : svc.uploads()) bytes += u.body.size();
  return {ms, git_state::git_processes() - p0, bytes - bytes0, r->elements, r->deletes};
}

// Stores the entry under the repository's canonical key and also returns it, because reconcile()
// is handed the configuration directly.
config::SyncConfig register_repo(const fs::path& repo, const std::string& id, const qvtest::IngestService& svc) {
  config::SyncConfig cfg;
  cfg.repo_id = id;
  cfg.api_url = svc.url();
  if (auto put = config::put_repo_entry(repo_key::canonical_key(repo), cfg); !put.ok()) {
    std::fprintf(stderr, "register: %s\n", put.error().to_string().c_str());
    std::exit(1);
  }
  return cfg;
}

void line(const char* what, double ms, double ref_ms) {
  std::printf("%-34s %9.1f ms   git status %7.1f ms   ratio %6.1f\n", what, ms, ref_ms, ms / ref_ms);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Live git state benchmark: reconciles on generated repositories against a stand-in service"};
  size_t modified = 1000, stashes = 20, clean = 4000;
  int runs = 5;
  app.add_option("--modified", modified, "modified files of the first repository");
  app.add_option("--stashes", stashes, "stash entries of the first repository");
  app.add_option("--clean", clean, "files of the clean repository");
  app.add_option("--runs", runs, "timed runs per median")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  std::string tmpl = (fs::temp_directory_path() / "qv-git-state-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name only after this
  // call.
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = tmpl;
  // Set before the service signs in and before a repository is registered, so that the state of
  // the run stays out of the user's own home. Child processes inherit it too.
  setenv("HOME", home.c_str(), 1);
  // A proxy taken from the environment could divert the loopback traffic and distort the timings.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                        "QUORVANE_TOKEN"})
    unsetenv(v);
  // Keeps the user's and the system's git settings, such as commit signing, from changing the work
  // done. It also hides any configured user name, hence the identity variables below.
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(v, "Bench", 1);
  for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(v, "bench@example.test", 1);
  // With fixed dates, as with the fixed names, the same options give the same commit hashes on
  // each run.
  for (const char* v : {"GIT_AUTHOR_DATE", "GIT_COMMITTER_DATE"}) setenv(v, "2024-01-02T03:04:05Z", 1);
  // The stand-in finishes every job at once; the real client's first poll waits for the service.
  ingest::set_pacer({nullptr, [](std::chrono::milliseconds) {}});

  qvtest::IngestService svc;
  svc.set_keep_chunks(false);
  svc.sign_in(home);

  // 1. Modified files and stashes.
  const fs::path busy = make_repo(home / "busy", modified);
  // Each push puts the work tree back to the base, so every entry holds one file: stash 3 holds
  // file3 at version 103. Stash takes tracked files only, so s has to stay below modified, as with
  // the defaults of 20 and 1000.
  for (size_t s = 0; s < stashes; ++s) {
    write(file_path(busy, s), content(s, 100 + static_cast<int>(s)));
    git(busy, {"stash", "push", "-q", "-m", "stash " + std::to_string(s)});
  }
  // Must come after the stashes, or the first push would sweep these changes away. Version 1
  // differs from the committed version 0 in every file.
  for (size_t i = 0; i < modified; ++i) write(file_path(busy, i), content(i, 1));
  const auto busy_cfg = register_repo(busy, "busy", svc);
  const double busy_status = bare_status_ms(busy, runs);
  // Order matters: the first call uploads everything, and the second measures a reconcile where
  // nothing has changed since.
  Pass first = reconcile(busy, busy_cfg, svc);
  Pass again = reconcile(busy, busy_cfg, svc);
  std::printf("repository 1: %zu files, all modified, %zu stashes\n", modified, stashes);
  line("first reconcile (uploads all)", first.ms, busy_status);
  std::printf("  git processes %llu, elements %llu, deletes %llu, bytes sent %llu (%.2f MiB)\n",
              static_cast<unsigned long long>(first.processes), static_cast<unsigned long long>(first.elements),
              static_cast<unsigned long long>(first.deletes), static_cast<unsigned long long>(first.bytes),
              static_cast<double>(first.bytes) / (1 << 20));
  line("unchanged reconcile", again.ms, busy_status);
  std::printf("  git processes %llu, bytes sent %llu\n", static_cast<unsigned long long>(again.processes),
              static_cast<unsigned long long>(again.bytes));

  // 2. A clean repository.
  const fs::path calm = make_repo(home / "calm", clean);
  const auto calm_cfg = register_repo(calm, "calm", svc);
  // Untimed: it gets the initial upload out of the way, so that the median below covers unchanged
  // reconciles only.
  reconcile(calm, calm_cfg, svc);
  const double calm_status = bare_status_ms(calm, runs);
  uint64_t procs = 0, bytes = 0;
  // The median times the whole helper call, including its sums over the uploads, and not Pass::ms.
  // procs and bytes keep the values of the last run.
  const double calm_ms = median_ms(
      [&] {
        Pass p = reconcile(calm, calm_cfg, svc);
        procs = p.processes;
        bytes = p.bytes;
      },
      runs);
  std::printf("repository 2: %zu clean files\n", clean);
  line("unchanged reconcile (median)", calm_ms, calm_status);
  std::printf("  git processes %llu, bytes sent %llu (target: under 100 ms)\n", static_cast<unsigned long long>(procs),
              static_cast<unsigned long long>(bytes));

  // The error_code overload does not throw, so a failed removal leaves the exit status at 0.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
