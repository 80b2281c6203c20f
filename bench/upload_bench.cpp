// Syncs a folder to a stand-in graph service on 127.0.0.1 and prints where the time goes:
// extraction, JSON encoding of the chunk bodies, and the upload itself (requests, the service's
// replies and job polls, with the job-poll waits left out), plus the bytes sent. The state
// lives under a temporary HOME made for the run; the folder is only read.
//
// With --full-sync it runs the sync job itself (extraction, encoding and upload as the daemon
// does them) once and reports the process's peak resident memory beside the folder's bytes;
// --copies N syncs a folder holding N copies of the tree side by side (the first a copy, the
// others hard links to it), to see whether the peak grows with the repository.
//
// With --no-change N it runs the sync job once, then N more times with nothing changed (what the
// daemon's periodic pass costs on a quiet tree: git position, settings, lock, walk under the stat
// cache), interleaved with N runs of `rg --files` over the same folder, and prints both times
// (best and median) and their ratio.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/jobs/syncjob.hpp"
#include "bin/quorvane-sync/upload/chunk_text.hpp"
#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "bin/quorvane-sync/upload/pacer.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "extract/pool.hpp"
#include "extract/repo.hpp"
#include "extract/tooling.hpp"
#include "identity/repo_key.hpp"
#include "support/ingest_service.hpp"
#include "util/files.hpp"
#include "util/heap.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu_secs(clockid_t which) {
  timespec ts{};
  clock_gettime(which, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// CPU time of the whole process (all extraction workers) and of this thread alone.
double process_cpu() { return cpu_secs(CLOCK_PROCESS_CPUTIME_ID); }
double thread_cpu() { return cpu_secs(CLOCK_THREAD_CPUTIME_ID); }

fs::path make_home() {
  std::string tmpl = (fs::temp_directory_path() / "qv-upload-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); 0 when absent.
uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Bytes of the work tree's regular files below `dir`, links not followed. A ".git" entry at any
// depth (a repository's or a submodule's history, or the file that points at it) is no source.
uint64_t tree_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == ".git") {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
  }
  return total;
}

// `copies` copies of `src` side by side below `dst`: copy1 holds the bytes, the others are hard
// links to it, so the disk holds the tree once.
bool make_copies(const fs::path& src, const fs::path& dst, int copies) {
  std::error_code ec;
  const auto opts = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::create_directories(dst, ec);
  if (!ec) fs::copy(src, dst / "copy1", opts, ec);
  for (int i = 2; !ec && i <= copies; ++i)
    fs::copy(dst / "copy1", dst / ("copy" + std::to_string(i)), opts | fs::copy_options::create_hard_links, ec);
  if (ec) std::fprintf(stderr, "copy %s: %s\n", src.c_str(), ec.message().c_str());
  return !ec;
}

// Samples the resident set every few milliseconds while a job runs; at each new high it also
// takes the allocator's bytes in use, so that the peak splits into live heap and the rest
// (code, stacks, free space the allocator still holds).
class PeakSampler {
 public:
  // `trace`: also prints the resident set and the heap in use every quarter second to stderr.
  explicit PeakSampler(bool trace) : trace_(trace), start_(Clock::now()), thread_([this] { loop(); }) {}
  ~PeakSampler() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    done_ = true;
    thread_.join();
  }
  uint64_t rss() const { return rss_; }
  uint64_t heap_in_use() const { return heap_; }
  double at_s() const { return at_; }

 private:
  void loop() {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    for (unsigned tick = 0; !done_; ++tick) {
      unsigned long long size = 0, resident = 0;
      if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
        std::fclose(f);
      }
      if (resident * page > rss_) {
        rss_ = resident * page;
        const struct mallinfo2 mi = mallinfo2();
        heap_ = mi.uordblks + mi.hblkhd;
        at_ = secs_since(start_);
      }
      if (trace_ && tick % 50 == 0) {
        const struct mallinfo2 mi = mallinfo2();
        std::fprintf(stderr, "%7.2f s  RSS %6.1f MiB  heap in use %6.1f MiB\n", secs_since(start_),
                     static_cast<double>(resident * page) / (1 << 20),
                     static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool trace_;
  Clock::time_point start_;
  std::atomic<bool> done_{false};
  uint64_t rss_ = 0, heap_ = 0;
  double at_ = 0;
  std::thread thread_;
};

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The first sync of a folder as the sync job made it while it held the whole extraction: every
// element extracted, then uploaded from the list. The reference for the streamed job.
qv::Result<syncjob::SyncSummary> whole_list_sync(const fs::path& folder) {
  const config::SyncConfig cfg = QV_TRY(config::SyncConfig::load(folder));
  extract::ExtractOptions opts;
  opts.root = folder;
  opts.repo_id = cfg.repo_id;
  opts.synced_at = text::now_rfc3339();
  opts.include_ignored = cfg.include_ignored;
  const extract::ExtractResult res = QV_TRY(extract::extract_repo(opts));
  const auto deletes = syncjob::deletes_for(res, false);
  auto totals = QV_TRY(push_router::push_reporting(cfg, res.elements, deletes, &res.manifest, res.bytes_total,
                                                   nullptr, res.elements.size()));
  return syncjob::SyncSummary{{}, {}, opts.synced_at, totals.elements, totals.deletes, totals.chunks, false};
}

// One full sync by the sync job (or, with `whole_list`, by its reference), with the peak
// resident memory it took.
int full_sync(const fs::path& folder, const qvtest::IngestService& svc, bool whole_list, bool trace) {
  const uint64_t source = tree_bytes(folder);
  const uint64_t hwm_before = status_kib("VmHWM") * 1024;
  auto t0 = Clock::now();
  double c0 = process_cpu(), m0 = thread_cpu();
  PeakSampler sampler(trace);
  auto summary = whole_list ? whole_list_sync(folder)
                            : syncjob::run_sync(config::RepoIdentity::resolve(folder), std::nullopt);
  double wall = secs_since(t0), cpu = process_cpu() - c0, main_cpu = thread_cpu() - m0;
  sampler.stop();
  if (!summary.ok()) {
    std::fprintf(stderr, "sync: %s\n", summary.error().to_string().c_str());
    return 1;
  }
  const uint64_t hwm = status_kib("VmHWM") * 1024;
  std::printf("folder        %s\n", folder.c_str());
  std::printf("job           %s\n", whole_list ? "whole list held, then uploaded (reference)" : "sync job (streamed)");
  std::printf("threads       %zu\n", pool::threads());
  std::printf("source        %.1f MiB (the work tree's regular files, .git left out)\n", mib(source));
  std::printf("nodes         %llu in %llu chunks, %.1f MiB sent\n", static_cast<unsigned long long>(summary->elements),
              static_cast<unsigned long long>(summary->batches), mib(svc.upload_bytes()));
  std::printf("sync          %.3f s wall, %.3f s cpu (%.3f s on the job's own thread)\n", wall, cpu, main_cpu);
  std::printf("peak RSS      %.1f MiB (%.2fx the source; %.1f MiB before the sync)\n", mib(hwm),
              static_cast<double>(hwm) / static_cast<double>(source ? source : 1), mib(hwm_before));
  std::printf("sampled peak  RSS %.1f MiB at %.2f s, heap in use then %.1f MiB\n", mib(sampler.rss()), sampler.at_s(),
              mib(sampler.heap_in_use()));
  // What the job leaves behind once the parsers, the allocator's free space and the grammars'
  // pages are given back, as the daemon's worker does after its jobs.
  extract::release_tools();
  heap::release_free_memory();
  heap::release_program_pages();
  const struct mallinfo2 mi = mallinfo2();
  std::printf("after         RSS %.1f MiB (anonymous %.1f MiB), heap in use %.1f MiB, held free %.1f MiB\n",
              mib(status_kib("VmRSS") * 1024), mib(status_kib("RssAnon") * 1024), mib(mi.uordblks + mi.hblkhd),
              mib(mi.fordblks));
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The first sync, then `runs` syncs that find nothing changed, each beside a run of `rg --files`.
int no_change_syncs(const fs::path& folder, int runs) {
  const config::RepoIdentity repo = config::RepoIdentity::resolve(folder);
  auto first = syncjob::run_sync(repo, std::nullopt);
  if (!first.ok()) {
    std::fprintf(stderr, "sync: %s\n", first.error().to_string().c_str());
    return 1;
  }
  const std::vector<std::string> rg{"rg", "--files", folder.string()};
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = proc::run(rg);
    theirs.push_back(secs_since(t0));
    if (!r.ok() || !r->success()) {
      std::fprintf(stderr, "rg --files failed\n");
      return 1;
    }
    t0 = Clock::now();
    auto again = syncjob::run_sync(repo, std::nullopt);
    ours.push_back(secs_since(t0));
    if (!again.ok() || !again->unchanged) {
      std::fprintf(stderr, "no-change sync: %s\n", again.ok() ? "found changes" : again.error().to_string().c_str());
      return 1;
    }
  }
  const double best_ours = *std::min_element(ours.begin(), ours.end());
  const double best_theirs = *std::min_element(theirs.begin(), theirs.end());
  std::printf("folder        %s\n", folder.c_str());
  std::printf("threads       %zu\n", pool::threads());
  std::printf("runs          %d of each, interleaved\n", runs);
  std::printf("                       best    median\n");
  std::printf("no-change sync    %7.1f ms %7.1f ms\n", best_ours * 1e3, median(ours) * 1e3);
  std::printf("rg --files        %7.1f ms %7.1f ms\n", best_theirs * 1e3, median(theirs) * 1e3);
  std::printf("ratio             %7.2f    %7.2f    (target at most 1.50)\n", best_ours / best_theirs,
              median(ours) / median(theirs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Upload benchmark: extract FOLDER and sync it to a stand-in service on loopback"};
  std::string folder;
  bool sync_only = false, whole_list = false, memory_trace = false;
  int copies = 1, no_change_runs = 0;
  size_t threads = 0;
  app.add_option("folder", folder, "folder to sync")->required()->check(CLI::ExistingDirectory);
  app.add_flag("--full-sync", sync_only, "run the sync job once and report its peak resident memory");
  app.add_flag("--whole-list", whole_list,
               "with --full-sync: extract everything, then upload it from the list (the reference)");
  app.add_flag("--memory-trace", memory_trace,
               "with --full-sync: print the resident set and the heap in use every 0.25 s to stderr");
  app.add_option("--copies", copies, "with --full-sync: sync N copies of the folder side by side")
      ->check(CLI::Range(1, 16));
  app.add_option("--no-change", no_change_runs,
                 "sync once, then time N syncs that find nothing changed beside N runs of `rg --files`")
      ->check(CLI::Range(1, 1000));
  app.add_option("--threads", threads, "extraction threads (0: one per processor)");
  CLI11_PARSE(app, argc, argv);
  if (threads) pool::set_threads(threads);

  const fs::path home = make_home();
  setenv("HOME", home.c_str(), 1);
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                        "QUORVANE_TOKEN"})
    unsetenv(v);
  // The stand-in finishes every job at once; the real client's first poll waits 0.3 s per chunk
  // for the service, which measures the service, not this program.
  ingest::set_pacer({nullptr, [](std::chrono::milliseconds) {}});

  qvtest::IngestService svc;
  svc.set_keep_chunks(false);
  svc.sign_in(home);
  if (sync_only && copies > 1) {
    const fs::path side = home / "tree";
    if (!make_copies(folder, side, copies)) return 1;
    folder = side.string();
  }
  config::SyncConfig cfg;
  cfg.repo_id = "bench";
  cfg.api_url = svc.url();
  if (auto put = config::put_repo_entry(repo_key::canonical_key(folder), cfg); !put.ok()) {
    std::fprintf(stderr, "register: %s\n", put.error().to_string().c_str());
    return 1;
  }
  if (no_change_runs) {
    int rc = no_change_syncs(fs::canonical(folder), no_change_runs);
    std::error_code ec;
    fs::remove_all(home, ec);
    return rc;
  }
  if (sync_only) {
    int rc = full_sync(fs::canonical(folder), svc, whole_list, memory_trace);
    std::error_code ec;
    fs::remove_all(home, ec);
    return rc;
  }

  extract::ExtractOptions opts;
  opts.root = folder;
  opts.repo_id = cfg.repo_id;
  opts.synced_at = text::now_rfc3339();
  auto t0 = Clock::now();
  double c0 = process_cpu();
  auto result = extract::extract_repo(opts);
  double extract_s = secs_since(t0), extract_cpu = process_cpu() - c0;
  if (!result.ok()) {
    std::fprintf(stderr, "extract: %s\n", result.error().to_string().c_str());
    return 1;
  }
  const auto& res = *result;
  std::vector<qv::Json> deletes;

  // Encoding alone: plan every chunk and write its body, as the upload does.
  t0 = Clock::now();
  c0 = process_cpu();
  auto needs = ingest::map_needs(res.elements, &res.manifest);
  ingest::EncodedElements encoded(res.elements);
  const std::string run_id = uuid::v4(), ts = text::now_rfc3339();
  uint64_t encoded_bytes = 0, planned = 0;
  std::string body;
  for (size_t es = 0, ds = 0;;) {
    encoded.window(es);
    auto part = ingest::next_part(encoded, deletes, needs, es, ds, ingest::BODY_BUDGET.load());
    bool final = part.el_end == res.elements.size();
    ingest::chunk_text(body, {cfg.repo_id, run_id, ts, planned, final, res.bytes_total}, encoded, deletes, needs,
                       &res.manifest, part);
    encoded_bytes += body.size();
    ++planned;
    if (final) break;
    es = part.el_end;
    ds = part.del_end;
  }
  double encode_s = secs_since(t0), encode_cpu = process_cpu() - c0;

  // The whole upload: planning, encoding, requests, the service's replies and job polls.
  // The stand-in serves on threads of this process; the uploading thread's own CPU time is what
  // the client spends (encoding included).
  t0 = Clock::now();
  c0 = thread_cpu();
  double p0 = process_cpu();
  auto totals = push_router::push_reporting(cfg, res.elements, deletes, &res.manifest, res.bytes_total, nullptr, 0);
  double upload_s = secs_since(t0), upload_thread_cpu = thread_cpu() - c0, upload_cpu = process_cpu() - p0;
  if (!totals.ok()) {
    std::fprintf(stderr, "upload: %s\n", totals.error().to_string().c_str());
    return 1;
  }
  const uint64_t sent = svc.upload_bytes();

  std::printf("folder        %s\n", folder.c_str());
  std::printf("files         %llu (%.1f MiB)\n", static_cast<unsigned long long>(res.files_total),
              static_cast<double>(res.bytes_total) / (1 << 20));
  std::printf("elements      %zu (%llu nodes)\n", res.elements.size(),
              static_cast<unsigned long long>(totals->elements));
  std::printf("chunks        %llu\n", static_cast<unsigned long long>(totals->chunks));
  std::printf("                 wall      cpu\n");
  std::printf("extract       %7.3f s %7.3f s  (all workers)\n", extract_s, extract_cpu);
  std::printf("encode JSON   %7.3f s %7.3f s  (%.1f MiB, %.0f MiB/s wall)\n", encode_s, encode_cpu,
              static_cast<double>(encoded_bytes) / (1 << 20), static_cast<double>(encoded_bytes) / (1 << 20) / encode_s);
  std::printf("upload        %7.3f s %7.3f s  (uploading thread; %.3f s with the stand-in's threads)\n", upload_s,
              upload_thread_cpu, upload_cpu);
  std::printf("              encoding included; job-poll waits excluded (%llu chunks x 0.3 s against a real service)\n",
              static_cast<unsigned long long>(totals->chunks));
  std::printf("bytes sent    %llu (%.1f MiB)\n", static_cast<unsigned long long>(sent),
              static_cast<double>(sent) / (1 << 20));
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
