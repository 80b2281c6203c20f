#pragma once
// A temporary folder set as HOME for one test; removed afterwards unless the test failed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace qvtest {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // A fresh folder below the temporary root (not HOME itself).
  std::filesystem::path make_dir(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  std::string old_home_;
  bool had_home_ = false;
};

// A fresh temporary folder, removed when the test passes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Writes a file, creating its parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);

// Polls `pred` until it holds or `timeout` passes; returns its last value.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Where the build put its programs (the build tree's root).
std::filesystem::path bin_dir();

}  // namespace qvtest
