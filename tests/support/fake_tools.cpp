/*
 * The constructor puts the folder ahead of the existing PATH, add() drops executable scripts into
 * it, and calls() reads back the log those scripts append to.
 */
#include "support/fake_tools.hpp"

#include <cstdlib>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace qvtest {

namespace {

std::string old_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

}  // namespace

FakeTools::FakeTools(const fs::path& dir) : dir_(dir), path_("PATH", dir.string() + ":" + old_path()) {}

void FakeTools::add(const std::string& tool, const std::string& then) const {
  const fs::path script = dir_ / tool;
  // The folder is written between single quotes, so its path must not contain one.
  write_file(script, "#!/bin/sh\ndir='" + dir_.string() + "'\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo '--'; } >> \"$dir/" +
                         tool + ".log\"\n" + then);
  fs::permissions(script, static_cast<fs::perms>(0755));
}

std::string FakeTools::calls(const std::string& tool) const { return read_text(dir_ / (tool + ".log")); }

}  // namespace qvtest
