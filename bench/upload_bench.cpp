// Syncs a folder to a stand-in graph service on 127.0.0.1 and prints where the time goes:
// extraction, JSON encoding of the chunk bodies, and the upload itself (requests, the service's
// replies and job polls, with the job-poll waits left out), plus the bytes sent. The state
// lives under a temporary HOME made for the run; the folder is only read.
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bin/quorvane-sync/upload/chunk_text.hpp"
#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "bin/quorvane-sync/upload/pacer.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "config/config.hpp"
#include "extract/repo.hpp"
#include "identity/repo_key.hpp"
#include "support/ingest_service.hpp"
#include "util/files.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Upload benchmark: extract FOLDER and sync it to a stand-in service on loopback"};
  std::string folder;
  app.add_option("folder", folder, "folder to sync")->required()->check(CLI::ExistingDirectory);
  CLI11_PARSE(app, argc, argv);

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
  config::SyncConfig cfg;
  cfg.repo_id = "bench";
  cfg.api_url = svc.url();
  if (auto put = config::put_repo_entry(repo_key::canonical_key(folder), cfg); !put.ok()) {
    std::fprintf(stderr, "register: %s\n", put.error().to_string().c_str());
    return 1;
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
  uint64_t sent = 0;
  for (const auto& u : svc.uploads()) sent += u.body.size();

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
