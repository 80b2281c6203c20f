/*
 * Saves, changes and restores a variable of the whole process, and reads files as raw bytes.
 */
#include "support/scoped_env.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace qvtest {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied at once, since a later `setenv` may invalidate the pointer; no value means it was
  // unset.
  if (const char* old = getenv(name)) old_ = old;
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_, old_->c_str(), 1);
  else unsetenv(name_);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace qvtest
