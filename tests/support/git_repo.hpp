#pragma once
// Real git repositories for tests: fixed author, committer and dates, no global or system
// configuration, so every run produces the same commits.

#include <filesystem>
#include <string>
#include <vector>

namespace qvtest {

// Sets GIT_CONFIG_GLOBAL=/dev/null, GIT_CONFIG_NOSYSTEM=1 and fixed identities and dates in this
// process's environment, so that git run by the code under test sees the same settings.
void pin_git_env();

class GitRepo {
 public:
  // Runs `git init` in `dir` (created when missing) on the branch "main".
  explicit GitRepo(std::filesystem::path dir);

  const std::filesystem::path& path() const { return dir_; }
  // Runs git with the arguments in the repository; a failure fails the test. Returns stdout.
  std::string git(const std::vector<std::string>& args) const;
  // Writes a file below the repository.
  void write(const std::string& rel, const std::string& content) const;
  // Stages everything and commits; returns the new head.
  std::string commit_all(const std::string& message) const;
  // Adds the repository at `source` as a submodule at `rel` (cloned from the local folder).
  void add_submodule(const std::filesystem::path& source, const std::string& rel) const;
  // The full object id git resolves `rev` to.
  std::string rev(const std::string& rev) const;
  // Author and committer date (and tagger date) of the commits and tags made from now on, for
  // histories whose order must not depend on ties.
  static void set_date(const std::string& iso);

 private:
  std::filesystem::path dir_;
};

}  // namespace qvtest
