// Runs a full pass over a folder, stores its manifest and stat cache, then runs no-change passes
// over the same folder with the stat cache and one without it, and prints for each: files, files
// read, bytes, elements, wall time, throughput and peak memory.
// The state lives under a temporary HOME made for the run. With --compare-ctags it also times
// `ctags -R` over the folder, after a warm-up read so that both see a warm page cache. With
// --parse-floor it also times the floor of any extraction: the same walk, every eligible file
// read and parsed on the same threads, nothing else done.

#include <stdlib.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "extract/manifest.hpp"
#include "extract/pool.hpp"
#include "extract/repo.hpp"
#include "extract/stat_cache.hpp"
#include "extract/symbols.hpp"
#include "extract/tooling.hpp"
#include "extract/walk.hpp"
#include "util/files.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double peak_mib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // Linux reports KiB
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the whole process so far (every thread, user and system).
double cpu_seconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void report(const char* name, const extract::ExtractResult& r, double secs, double cpu) {
  double mb = static_cast<double>(r.bytes_total) / 1e6;
  std::printf("%-10s files %8llu  read %8llu  changed %8llu  bytes %12llu  elements %9zu  deleted %6zu  %8.3f s  cpu %8.3f s  %9.1f MB/s  peak %8.1f MiB\n",
              name, static_cast<unsigned long long>(r.files_total), static_cast<unsigned long long>(r.files_read),
              static_cast<unsigned long long>(r.files_changed),
              static_cast<unsigned long long>(r.bytes_total), r.elements.size(), r.deleted.size(), secs, cpu,
              secs > 0 ? mb / secs : 0.0, peak_mib());
}

qv::Result<extract::ExtractResult> timed(const extract::ExtractOptions& o, const char* name,
                                         double* took = nullptr) {
  auto t0 = Clock::now();
  double cpu0 = cpu_seconds();
  auto r = extract::extract_repo(o);
  double secs = seconds_since(t0);
  if (r) report(name, *r, secs, cpu_seconds() - cpu0);
  if (took) *took = secs;
  return r;
}

// Wall time of a reference program over the folder, or a negative value when it failed.
double time_reference(const char* name, const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  auto r = proc::run(argv);
  double secs = seconds_since(t0);
  if (!r || !r->success()) {
    std::fprintf(stderr, "%s failed\n", name);
    return -1;
  }
  std::printf("%-10s %8.3f s\n", name, secs);
  return secs;
}

void ratio(const char* what, double ours, double theirs, double target) {
  if (ours < 0 || theirs <= 0) return;
  std::printf("ratio %-28s %6.2f  (target at most %.2f: %s)\n", what, ours / theirs, target,
              ours / theirs <= target ? "met" : "not met");
}

// Reads every file of the tree once, so that the timed runs all start from a warm page cache.
void warm(const fs::path& root) {
  std::vector<fs::path> files;
  walk::Options o;
  o.standard_filters = false;
  walk::walk(root, o, [&](walk::Entry&& e) { files.push_back(std::move(e.abs)); });
  pool::for_each_index(files.size(), [&](size_t i) { (void)files::read_file(files[i]); });
}

// The floor of a full pass: its walk, and every eligible file read and parsed by this thread's
// parser on the pool as the extraction parses it (a Go file without its data tables), largest
// first as the full pass takes them, with nothing else done; the wall time.
double time_parse_floor(const fs::path& root) {
  std::atomic<uint64_t> files{0}, bytes{0};
  auto t0 = Clock::now();
  double cpu0 = cpu_seconds();
  (void)extract::walk_pass_largest_first(root, false, [&](const extract::WorkItem& item) -> std::optional<extract::FileOut> {
    auto text = extract::read_item(item, root);
    if (!text) return std::nullopt;
    files.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(text->size(), std::memory_order_relaxed);
    const lang::Lang l = lang::resolve(item.lang, *text);
    if (extract::Tools* tools = extract::TOOLING.get(l)) {
      budget::Meter meter(budget::for_size(text->size()));
      if (TSTree* tree = extract::parse_for_symbols(l, tools->parser, *text, meter)) ts_tree_delete(tree);
    }
    return std::nullopt;
  });
  double secs = seconds_since(t0);
  std::printf("%-10s files %8llu  bytes %12llu  %8.3f s  cpu %8.3f s  peak %8.1f MiB\n", "parse",
              static_cast<unsigned long long>(files.load()), static_cast<unsigned long long>(bytes.load()), secs,
              cpu_seconds() - cpu0, peak_mib());
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Extraction benchmark: a full pass and a no-change pass over FOLDER"};
  std::string folder, dump_path, repo_id = "bench";
  size_t threads = 0;
  bool compare_ctags = false, parse_floor = false;
  int repeat = 1;
  app.add_option("folder", folder, "Folder to extract")->required();
  app.add_option("--dump", dump_path, "Write every element of the full pass as compact JSON, one per line");
  app.add_option("--repo-id", repo_id, "Repository id used in node ids");
  app.add_option("--threads", threads, "Worker threads (default: one per processor)");
  app.add_option("--repeat", repeat,
                 "Run the no-change pass and `rg --files` this many times each and keep the best time");
  app.add_flag("--compare-ctags", compare_ctags,
               "Also time `ctags -R` (against the full pass) and `rg --files` (against the no-change "
               "pass) over the folder, and print the ratios");
  app.add_flag("--parse-floor", parse_floor,
               "Also time the walk with every eligible file read and parsed and nothing else (before "
               "the full pass), and print the full pass's ratio to it");
  CLI11_PARSE(app, argc, argv);

  std::string home_tmpl = (fs::temp_directory_path() / "extract-bench-XXXXXX").string();
  if (!mkdtemp(home_tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = home_tmpl;
  setenv("HOME", home.c_str(), 1);
  if (threads) pool::set_threads(threads);
  std::printf("folder %s, %zu threads\n", folder.c_str(), pool::threads());

  int status = 0;
  double ctags_secs = -1, rg_secs = -1, full_secs = -1, again_secs = -1;
  if (compare_ctags) {
    warm(folder);
    ctags_secs = time_reference("ctags -R", {"ctags", "-R", "-f", (home / "tags").string(), folder});
  }

  double parse_secs = -1;
  if (parse_floor) {
    if (!compare_ctags) warm(folder);
    parse_secs = time_parse_floor(fs::canonical(folder));
  }

  extract::ExtractOptions o;
  o.root = folder;
  o.state_dir = config::RepoIdentity::resolve(folder).state_dir;
  o.repo_id = repo_id;
  {
    auto full = timed(o, "full", &full_secs);
    if (!full) {
      std::fprintf(stderr, "Error: %s\n", full.error().to_string().c_str());
      status = 1;
    } else {
      if (!dump_path.empty()) {
        std::ofstream out(dump_path, std::ios::binary | std::ios::trunc);
        std::string line;
        for (const auto& e : full->elements) {
          line.clear();
          model::write_json(line, e);
          line += '\n';
          out.write(line.data(), static_cast<std::streamsize>(line.size()));
        }
      }
      if (auto c = manifest::commit_manifest(o.state_dir, full->manifest); !c) {
        std::fprintf(stderr, "Error: commit manifest: %s\n", c.error().to_string().c_str());
        status = 1;
      }
      if (auto c = stat_cache::store(o.state_dir, full->stats); !c) {
        std::fprintf(stderr, "Error: store stat cache: %s\n", c.error().to_string().c_str());
        status = 1;
      }
    }
  }
  // The no-change pass as the sync job runs it (the stat cache in place), then without the cache,
  // which reads and hashes every file.
  for (int i = 0; status == 0 && i < repeat; ++i) {
    double secs = 0;
    auto again = timed(o, "no-change", &secs);
    if (!again) status = 1;
    if (again_secs < 0 || secs < again_secs) again_secs = secs;
  }
  double uncached_secs = -1;
  if (status == 0) {
    std::error_code ec;
    fs::remove(o.state_dir / stat_cache::FILE_NAME, ec);
    if (!timed(o, "no-cache", &uncached_secs)) status = 1;
  }
  // The floor of any pass: the walk alone, under the same ignore rules, with nothing done per file.
  double walk_secs = -1;
  for (int i = 0; status == 0 && i < repeat; ++i) {
    walk::Options wo;
    wo.require_git = fs::exists(fs::path(folder) / ".git");
    size_t n = 0;
    auto t0 = Clock::now();
    walk::walk(folder, wo, [&](walk::Entry&&) { ++n; });
    double secs = seconds_since(t0);
    if (walk_secs < 0 || secs < walk_secs) walk_secs = secs;
    if (i + 1 == repeat) std::printf("%-10s entries %8zu  %8.3f s (best of %d)\n", "walk", n, walk_secs, repeat);
  }
  if (parse_floor && status == 0) ratio("full pass / parse alone", full_secs, parse_secs, 1.3);
  if (compare_ctags && status == 0) {
    for (int i = 0; i < repeat; ++i) {
      double secs = time_reference("rg --files", {"rg", "--files", folder});
      if (secs > 0 && (rg_secs < 0 || secs < rg_secs)) rg_secs = secs;
    }
    ratio("full pass / ctags -R", full_secs, ctags_secs, 0.5);
    // What the parse alone leaves of the full pass's target.
    if (parse_floor && parse_secs > 0 && ctags_secs > 0)
      std::printf("ratio %-28s %6.2f\n", "parse alone / ctags -R", parse_secs / ctags_secs);
    ratio("no-change pass / rg --files", again_secs, rg_secs, 1.5);
    ratio("no-cache pass / rg --files", uncached_secs, rg_secs, 1.5);
    ratio("walk alone / rg --files", walk_secs, rg_secs, 1.5);
  }

  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
