#include "util/heap.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <numeric>
#include <string>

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

TEST(Heap, ProgramPagesLeaveTheResidentSetAndComeBackIntact) {
  const uint64_t expected = sum_table();
  const long resident = status_kib("RssFile");
  heap::release_program_pages();
  const long released = status_kib("RssFile");
  EXPECT_LT(released, resident - static_cast<long>(TABLE_BYTES / 1024 / 2));
  // The constants read back as they were, and so does what the loader wrote (virtual calls and
  // std::function go through relocated tables).
  EXPECT_EQ(sum_table(), expected);
  std::function<int(int)> twice = [](int x) { return 2 * x; };
  EXPECT_EQ(twice(21), 42);
  EXPECT_GT(status_kib("RssFile"), released);
}

}  // namespace
