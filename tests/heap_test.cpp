#include "util/heap.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <condition_variable>
#include <mutex>

namespace {

// Constants of the program's own file, as the grammars' parse tables are: 8 MiB, stored in full
// since part of it is not zero.
constexpr size_t TABLE_BYTES = 8u << 20;
alignas(4096) const unsigned char TABLE[TABLE_BYTES] = {3, 1, 4, 1, 5, 9, 2, 6};

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

uint64_t sum_table() {
  // volatile: every page is read each time, not folded at compile time.
  const volatile unsigned char* p = TABLE;
  uint64_t sum = 0;
  for (size_t i = 0; i < TABLE_BYTES; i += 512) sum += p[i] + (i < 8 ? p[i + 1] : 0);
  return sum;
}

// Resident KiB of the program file's code mappings.
long code_kib() {
  std::ifstream in("/proc/self/smaps");
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string line;
  bool code = false;
  long kib = 0;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space) {
      const size_t path = line.find('/');
      code = line.compare(space + 1, 4, "r-xp") == 0 && path != std::string::npos && line.substr(path) == exe;
    } else if (code && line.rfind("Rss:", 0) == 0) {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

TEST(Heap, ProgramPagesLeaveTheResidentSetAndComeBackIntact) {
  const long code_before = code_kib();
  const uint64_t expected = sum_table();
  const long resident = status_kib("RssFile");
  heap::release_program_pages();
  const long released = status_kib("RssFile");
  const long code_after = code_kib();
  EXPECT_LT(released, resident - static_cast<long>(TABLE_BYTES / 1024 / 2));
  // The code goes too, but for the pages run since (each fault maps its neighbours back as well).
  EXPECT_LT(code_after, code_before);
  // The constants read back as they were, and so does what the loader wrote (virtual calls and
  // std::function go through relocated tables).
  EXPECT_EQ(sum_table(), expected);
  std::function<int(int)> twice = [](int x) { return 2 * x; };
  EXPECT_EQ(twice(21), 42);
  EXPECT_GT(status_kib("RssFile"), released);
}

// The anonymous private mappings made readable and writable at 48 MiB or more, outside the main
// heap, with their resident KiB.
std::vector<std::pair<std::string, long>> large_heaps() {
  std::ifstream in("/proc/self/smaps");
  std::vector<std::pair<std::string, long>> out;
  std::string line;
  bool large = false;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space) {
      unsigned long begin = 0, end = 0;
      large = std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2 && end - begin >= (48ul << 20) &&
              line.compare(space + 1, 4, "rw-p") == 0 && line.find('/') == std::string::npos &&
              line.find('[') == std::string::npos;
      if (large) out.emplace_back(line.substr(0, space), 0);
    } else if (large && line.rfind("Rss:", 0) == 0) {
      out.back().second = std::stol(line.substr(4));
    }
  }
  return out;
}

// A thread that makes its heap, then waits until it is let go.
class Parked {
 public:
  Parked() : thread_([this] {
      heap::touch_heap();
      std::unique_lock<std::mutex> lock(m_);
      ready_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return go_; });
    }) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~Parked() {
    {
      std::lock_guard<std::mutex> lock(m_);
      go_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false, go_ = false;
  std::thread thread_;
};

#if defined(__GLIBC__)
TEST(Heap, ThreadsStartedWhileLargeFirstHeapsLivesMakeWholeUntouchedHeaps) {
  const size_t before = large_heaps().size();
  std::optional<Parked> early;
  {
    heap::LargeFirstHeaps large;
    early.emplace();
  }
  auto heaps = large_heaps();
  ASSERT_EQ(heaps.size(), before + 1) << "the thread's heap is usable at its full size at once";
  for (const auto& [range, rss_kib] : heaps) EXPECT_LT(rss_kib, 1024) << range << " is untouched";
  // The default step is back: a thread started now makes a small heap.
  { Parked late; EXPECT_EQ(large_heaps().size(), before + 1); }
}
#endif

}  // namespace
