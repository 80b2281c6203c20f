#pragma once
// A folder of fake system tools put first on PATH for one test. Each tool appends its arguments,
// one per line followed by a line "--", to "<tool>.log" in the folder, then runs the shell text
// it was given (its arguments still in "$@", the folder in "$dir").

#include <filesystem>
#include <string>

#include "support/scoped_env.hpp"

namespace qvtest {

class FakeTools {
 public:
  explicit FakeTools(const std::filesystem::path& dir);

  // Writes the tool; `then` runs after the recording (default: exit 0).
  void add(const std::string& tool, const std::string& then = "exit 0\n") const;
  // Every call recorded so far, in order.
  std::string calls(const std::string& tool) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  ScopedEnv path_;
};

}  // namespace qvtest
