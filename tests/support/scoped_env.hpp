#pragma once
// One environment variable set or unset for a scope, and whole-file reads for assertions.

#include <filesystem>
#include <optional>
#include <string>

namespace qvtest {

// Sets (or, with none, unsets) the variable; the destructor puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace qvtest
