// The transcript relay over 100 transcripts of 512 KiB each, in one process with a host whose
// uplink posts to a sink that accepts everything:
//  - first pass (every line of every file relayed): wall and CPU time, beside `cat` of the same
//    files to /dev/null;
//  - idle pass (nothing new): wall time per pass, beside 100 stat calls on the same files.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/relay.hpp"
#include "support/host_setup.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int FILES = 100;
constexpr size_t FILE_BYTES = 512 * 1024;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpu_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double children_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// A transcript of about FILE_BYTES: a head line, then user prompts, assistant texts, tool calls
// and tool results of a few KiB each, as a working chat writes them.
void write_transcript(const fs::path& path, const fs::path& cwd, int seed) {
  std::ofstream out(path, std::ios::binary);
  out << json::compact({{"type", "system"}, {"cwd", cwd.string()}, {"gitBranch", "main"}}) << "\n";
  size_t size = 0;
  for (int i = 0; size < FILE_BYTES - 8192; ++i) {
    const std::string id = "l" + std::to_string(seed) + "-" + std::to_string(i);
    std::string body;
    static constexpr std::string_view WORDS[] = {"the ", "build ", "fails ", "in ", "src/main.cpp ", "because ", "of ",
                                                 "a ", "missing ", "include; ", "run ", "make ", "again ", "42 ", "\n"};
    for (size_t k = 0; body.size() < 500 + static_cast<size_t>(i * 977) % 3000; ++k) body += WORDS[(k * 7 + i) % std::size(WORDS)];
    qv::Json line;
    switch (i % 4) {
      case 0:
        line = {{"type", "user"}, {"uuid", id}, {"timestamp", "2026-01-02T03:04:05.678Z"}, {"message", {{"content", "please " + body}}}};
        break;
      case 1:
        line = {{"type", "assistant"}, {"uuid", id}, {"message", {{"model", "m"}, {"content", qv::Json::array({{{"type", "text"}, {"text", body}}})}}}};
        break;
      case 2:
        line = {{"type", "assistant"}, {"uuid", id},
                {"message", {{"content", qv::Json::array({{{"type", "tool_use"}, {"id", "tu" + id}, {"name", "Bash"}, {"input", {{"command", body}}}}})}}}};
        break;
      default:
        line = {{"type", "user"}, {"uuid", id},
                {"message", {{"content", qv::Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu" + id}, {"content", body}}})}}}};
    }
    const std::string text = json::compact(line) + "\n";
    out << text;
    size += text.size();
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qv-transcript-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path repo = root / "work" / "app";
  const fs::path projects = root / ".claude" / "projects" / "-work-app";
  fs::create_directories(repo);
  fs::create_directories(projects);
  std::vector<fs::path> paths;
  uint64_t total = 0;
  for (int i = 0; i < FILES; ++i) {
    char sid[37];
    std::snprintf(sid, sizeof sid, "%08x-0000-4000-8000-%012x", i + 1, i + 1);
    paths.push_back(projects / (std::string(sid) + ".jsonl"));
    write_transcript(paths.back(), repo, i);
    total += fs::file_size(paths.back());
  }

  remote::host::Setup s = qvtest::host_setup(root, "http://127.0.0.1:9", {repo});
  std::atomic<uint64_t> accepted{0};
  s.tuning.batch_window = 1ms;
  s.tuning.poster = [&accepted](const std::string&, const qv::Json& body) {
    accepted += body["events"].size();
    return remote::uplink::PostResult{};
  };
  auto host = remote::host::Host::create(std::move(s));
  remote::transcripts::Tailer tailer(*host, root / "remote-transcripts.json");

  // Reference: the same bytes through cat, three times, the fastest.
  double cat_wall = 1e18, cat_cpu = 0;
  for (int r = 0; r < 3; ++r) {
    std::vector<std::string> argv{"sh", "-c", "cat \"$@\" > /dev/null", "cat"};
    for (auto& p : paths) argv.push_back(p.string());
    const double c0 = children_cpu_ms();
    const auto t0 = Clock::now();
    (void)proc::run(argv);
    const double wall = ms(Clock::now() - t0);
    if (wall < cat_wall) {
      cat_wall = wall;
      cat_cpu = children_cpu_ms() - c0;
    }
  }

  // The first pass relays every line; should the uplink's queue reach its mark, the passes that
  // follow (without the one-second sleep) finish the work, and are counted in.
  int passes = 0;
  const double c0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
  const auto t0 = Clock::now();
  auto done = [&] {
    for (auto& p : paths) {
      auto it = tailer.files().find(p);
      if (it == tailer.files().end() || it->second.offset != fs::file_size(p)) return false;
    }
    return true;
  };
  while (!done() && passes < 1000) {
    tailer.pass();
    ++passes;
    if (!done()) std::this_thread::sleep_for(1ms);
  }
  const double relay_wall = ms(Clock::now() - t0);
  const double relay_cpu = cpu_ms(CLOCK_THREAD_CPUTIME_ID) - c0;
  while (host->uplink->queue_len() > 0) std::this_thread::sleep_for(1ms);

  std::printf("transcript relay, %d transcripts, %.1f MiB, %llu events relayed:\n", FILES, total / 1048576.0,
              static_cast<unsigned long long>(accepted.load()));
  std::printf("  relay (%d pass%s to the end of every file): %.1f ms wall, %.1f ms CPU (relay thread)\n", passes,
              passes == 1 ? "" : "es", relay_wall, relay_cpu);
  std::printf("  cat of the same files to /dev/null: %.1f ms wall, %.1f ms CPU; ratio %.1fx wall, %.1fx CPU\n", cat_wall,
              cat_cpu, relay_wall / cat_wall, cat_cpu > 0 ? relay_cpu / cat_cpu : 0.0);

  // Idle passes: nothing new anywhere.
  constexpr int ROUNDS = 50;
  const auto i0 = Clock::now();
  for (int r = 0; r < ROUNDS; ++r) tailer.pass();
  const double idle = ms(Clock::now() - i0) / ROUNDS;
  const auto s0 = Clock::now();
  for (int r = 0; r < ROUNDS; ++r)
    for (auto& p : paths) {
      struct stat st {};
      (void)::stat(p.c_str(), &st);
    }
  const double stats = ms(Clock::now() - s0) / ROUNDS;
  std::printf("  idle pass (nothing new), mean of %d: %.3f ms; %d stat calls: %.3f ms; ratio %.1fx\n", ROUNDS, idle, FILES,
              stats, idle / stats);
  host->uplink->close();

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
