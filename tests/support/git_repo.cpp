/*
 * Runs the real git program against one directory, with its identity, dates and configuration
 * taken from this process's environment. The methods that need git go through git(), which turns a
 * failed command into a test failure. Because the environment is shared, set_date() affects every
 * repository, and constructing another GitRepo puts the default dates back.
 */
#include "support/git_repo.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/temp_home.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace qvtest {

void pin_git_env() {
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_AUTHOR_NAME", "Test Author", 1);
  setenv("GIT_AUTHOR_EMAIL", "author@example.test", 1);
  setenv("GIT_COMMITTER_NAME", "Test Committer", 1);
  setenv("GIT_COMMITTER_EMAIL", "committer@example.test", 1);
  setenv("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z", 1);
  setenv("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z", 1);
}

GitRepo::GitRepo(std::filesystem::path dir) : dir_(std::move(dir)) {
  pin_git_env();
  std::filesystem::create_directories(dir_);
  git({"init", "-q", "-b", "main"});
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git", "-C", dir_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = proc::run_checked(argv);
  // EXPECT lets the test carry on after a failure, so callers such as rev() and commit_all() then
  // return an empty string.
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  return out.ok() ? out->out : std::string();
}

void GitRepo::write(const std::string& rel, const std::string& content) const {
  write_file(dir_ / rel, content);
}

std::string GitRepo::rev(const std::string& r) const {
  // The "^{}" suffix peels an annotated tag to the object it points at, so such a tag yields its
  // commit's id, not the tag object's.
  return std::string(text::trim(git({"rev-parse", "--verify", r + "^{}"})));
}

void GitRepo::set_date(const std::string& iso) {
  setenv("GIT_AUTHOR_DATE", iso.c_str(), 1);
  setenv("GIT_COMMITTER_DATE", iso.c_str(), 1);
}

std::string GitRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  // With --allow-empty a commit is made even when nothing changed.
  git({"commit", "-q", "--allow-empty", "-m", message});
  return std::string(text::trim(git({"rev-parse", "HEAD"})));
}

void GitRepo::add_submodule(const std::filesystem::path& source, const std::string& rel) const {
  // Git refuses local clones for submodules unless the file transport is allowed.
  git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(), rel});
}

}  // namespace qvtest
