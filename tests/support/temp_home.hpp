#pragma once
// Temporary folders for tests, one of them set as HOME, removed afterwards unless the test
// failed; writing files and waiting with deadlines.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/scoped_env.hpp"

namespace qvtest {

// A fresh temporary folder, removed when the test passes (kept and named when it failed).
class TempDir {
 public:
  explicit TempDir(const char* prefix = "qv-dir-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A temporary folder set as HOME for one test; the previous HOME comes back at the end.
class TempHome {
 public:
  TempHome() = default;
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  // A fresh folder below the temporary root (not HOME itself).
  std::filesystem::path make_dir(const std::string& name) const;

 private:
  TempDir dir_{"qv-home-"};
  ScopedEnv home_{"HOME", dir_.path().string()};  // restored before the folder goes
};

// Writes a file, creating its parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);

// Polls `pred` until it holds or `timeout` passes; returns its last value.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Where the build put its programs (the build tree's root).
std::filesystem::path bin_dir();

}  // namespace qvtest
