/*
 * Makes temporary folders and decides at destruction whether to delete them, from the result of
 * the running test. Also has the file-writing, polling and build-folder helpers that tests share.
 */
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

namespace qvtest {

namespace fs = std::filesystem;

namespace {
fs::path make_temp(const char* prefix) {
  // `mkdtemp` replaces the six X characters in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  return fs::path(p);
}

bool test_failed() {
  // Outside a running test there is no test info; that counts as not failed, so the folder is
  // removed.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info && info->result() && info->result()->Failed();
}
}  // namespace

fs::path TempHome::make_dir(const std::string& name) const {
  fs::path d = path() / name;
  fs::create_directories(d);
  return d;
}

TempDir::TempDir(const char* prefix) : dir_(make_temp(prefix)) {}
TempDir::~TempDir() {
  // With an error code, a failed removal doesn't throw from the destructor.
  std::error_code ec;
  if (test_failed()) fprintf(stderr, "kept temporary folder %s\n", dir_.c_str());
  else fs::remove_all(dir_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so even a zero timeout tests the condition once.
  return pred();
}

fs::path bin_dir() {
  if (const char* d = getenv("QV_TEST_BIN_DIR")) return fs::path(d);
  // Run by hand rather than through ctest: test programs live in <build>/tests.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Two steps up: <build>/tests/some_test gives <build>.
  if (!ec) return self.parent_path().parent_path();
  return fs::current_path();
}

}  // namespace qvtest
