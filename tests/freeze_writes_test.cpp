// Freezing the process's file writes: writes of other threads that were under way finish, later
// ones wait, and the freezing thread goes on writing. A freeze is for good, so this program holds
// nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_home.hpp"
#include "util/files.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FreezeWrites, OtherThreadsStopWritingAndTheFreezerGoesOn) {
  qvtest::TempDir dir;
  const fs::path file = dir.path() / "state.json";
  std::atomic<uint64_t> written{0};
  std::atomic<bool> past_freeze{false};
  std::thread writer([&] {
    for (uint64_t i = 1;; ++i) {
      const std::string body = "{\"n\": " + std::to_string(i) + ", \"pad\": \"" + std::string(64 * 1024, 'x') + "\"}";
      if (!files::write_atomic(file, body).ok()) return;
      written = i;
      if (past_freeze) (void)files::create_dirs(dir.path() / ("late-" + std::to_string(i)));
    }
  });
  ASSERT_TRUE(qvtest::wait_for([&] { return written >= 3; }, 5s));
  files::freeze_writes();
  past_freeze = true;
  const uint64_t at_freeze = written;
  // The writer stays where the freeze caught it: at most the write under way finishes.
  EXPECT_FALSE(qvtest::wait_for([&] { return written > at_freeze + 1; }, 300ms));
  const std::string text = qvtest::read_text(file);
  EXPECT_EQ(text.rfind("{\"n\": ", 0), 0u);
  EXPECT_EQ(text.back(), '}');
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().extension(), e.path() == file ? ".json" : "") << e.path();
    EXPECT_EQ(e.path().filename().string().rfind("late-", 0), std::string::npos) << e.path();
  }
  // The freezing thread still writes, and freezing again changes nothing.
  files::freeze_writes();
  ASSERT_TRUE(files::create_dirs(dir.path() / "mine").ok());
  ASSERT_TRUE(files::write_atomic(dir.path() / "mine/report.txt", "ok").ok());
  EXPECT_EQ(qvtest::read_text(dir.path() / "mine/report.txt"), "ok");
  // The blocked writer never returns; the process ends with it.
  writer.detach();
}

}  // namespace
