// For each tree (by default /usr/include and a generated tree of 50,000 files): the time and the
// resident memory that starting a repository watcher takes, beside a plain directory walk of the
// same tree (readdir only, the floor of any recursive watch set-up) and their ratio; then the time
// from a file's write to its path reaching the queue, before any debounce (median of 20).

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bin/quorvane-sync/daemon/watcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Resident memory of this process, in KiB.
long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The reference: every folder of the tree listed once, without following links.
size_t plain_walk(const std::string& dir) {
  size_t entries = 0;
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    std::string d = std::move(stack.back());
    stack.pop_back();
    DIR* h = opendir(d.c_str());
    if (!h) continue;
    while (dirent* e = readdir(h)) {
      if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
      ++entries;
      if (e->d_type == DT_DIR) stack.push_back(d + "/" + e->d_name);
    }
    closedir(h);
  }
  return entries;
}

// A queue that notes when the first path of a named file arrives.
class TimingQueue : public watcher::Queue {
 public:
  void enqueue_full(bool) override {}
  void enqueue_git() override {}
  void enqueue_git_state() override {}
  std::optional<std::string> swap_last_head(std::optional<std::string>) override { return std::nullopt; }
  void enqueue_paths(std::vector<std::string> paths, bool) override {
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    for (auto& p : paths)
      if (p == want_) {
        arrived_ = now;
        cv_.notify_all();
      }
  }
  void expect(std::string rel) {
    std::lock_guard lock(mu_);
    want_ = std::move(rel);
    arrived_.reset();
  }
  std::optional<Clock::time_point> wait(std::chrono::milliseconds t) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, t, [&] { return arrived_.has_value(); });
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string want_;
  std::optional<Clock::time_point> arrived_;
};

void make_tree(const fs::path& root, int top, int sub, int files) {
  for (int i = 0; i < top; ++i)
    for (int j = 0; j < sub; ++j) {
      fs::path d = root / ("pkg" + std::to_string(i)) / ("mod" + std::to_string(j));
      fs::create_directories(d);
      for (int k = 0; k < files; ++k) std::ofstream(d / ("f" + std::to_string(k) + ".py")) << "x = " << k << "\n";
    }
}

void bench_tree(const fs::path& tree, int runs, const fs::path& scratch) {
  std::printf("%s\n", tree.c_str());
  plain_walk(tree);  // warm the folder cache for both
  std::vector<double> walk_ms, setup_ms;
  size_t entries = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    entries = plain_walk(tree);
    walk_ms.push_back(ms_since(t0));
  }
  long rss_delta = 0;
  size_t watches = 0;
  for (int i = 0; i < runs; ++i) {
    auto q = std::make_shared<TimingQueue>();
    notifier::Options o;
    o.log = [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); };
    long before = rss_kib();
    auto t0 = Clock::now();
    auto w = watcher::start(tree, q, o);
    setup_ms.push_back(ms_since(t0));
    if (!w) {
      std::fprintf(stderr, "watch %s: %s\n", tree.c_str(), w.error().to_string().c_str());
      return;
    }
    rss_delta = std::max(rss_delta, rss_kib() - before);
    watches = (*w)->notifier().watch_count();
  }
  double walk = median(walk_ms), setup = median(setup_ms);
  std::printf("  entries %zu, folders watched %zu\n", entries, watches);
  std::printf("  plain walk        %9.2f ms (median of %d)\n", walk, runs);
  std::printf("  watcher set-up    %9.2f ms (median of %d)   ratio %.2fx   resident memory +%ld KiB\n", setup, runs,
              walk > 0 ? setup / walk : 0.0, rss_delta);

  // Write-to-queue: a fresh file each time, in the tree when the benchmark made it, else in a
  // scratch folder of its own (a given tree is never written to).
  fs::path target = scratch.empty() ? tree : scratch;
  auto q = std::make_shared<TimingQueue>();
  auto w = watcher::start(target, q, {});
  if (!w) return;
  std::vector<double> lat;
  for (int i = 0; i < 20; ++i) {
    std::string rel = "latency_" + std::to_string(i) + ".py";
    q->expect(rel);
    auto t0 = Clock::now();
    int fd = ::open((target / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)!::write(fd, "x = 1\n", 6);
    ::close(fd);
    auto at = q->wait(std::chrono::seconds(5));
    if (!at) {
      std::printf("  write-to-queue: no delivery within 5 s\n");
      return;
    }
    lat.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
    fs::remove(target / rel);
    usleep(20000);  // let the removal's delivery pass before the next write
  }
  std::printf("  write-to-queue    %9.3f ms (median of 20; min %.3f, max %.3f) in %s\n", median(lat),
              *std::min_element(lat.begin(), lat.end()), *std::max_element(lat.begin(), lat.end()), target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Watch benchmark: watcher set-up against a plain walk, and write-to-queue latency"};
  std::vector<std::string> trees;
  int runs = 5;
  app.add_option("trees", trees, "Folders to watch (default: /usr/include and a generated 50,000-file tree)");
  app.add_option("--runs", runs, "Timed runs of each set-up");
  CLI11_PARSE(app, argc, argv);

  fs::path tmp = fs::temp_directory_path() / ("watch-bench-" + std::to_string(getpid()));
  fs::create_directories(tmp / "scratch");
  fs::path generated = tmp / "tree";
  if (trees.empty()) {
    std::printf("generating %s: 2,500 folders of 20 files\n", generated.c_str());
    make_tree(generated, 50, 50, 20);
    trees = {"/usr/include", generated.string()};
  }
  for (const auto& t : trees) bench_tree(t, runs, t == generated.string() ? fs::path() : tmp / "scratch");
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
