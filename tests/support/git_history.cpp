/*
 * The constructor builds a five-commit history step by step and keeps each commit's id in a field
 * for tests to compare against. Order matters: set_date() must precede the commits and tags it
 * dates, and the last checkout decides which branch a commit lands on.
 */
#include "support/git_history.hpp"

#include "support/scoped_env.hpp"

namespace qvtest {

HistoryFixture::HistoryFixture(std::filesystem::path dir) : repo(std::move(dir)) {
  GitRepo::set_date("2024-01-01T00:00:00Z");
  repo.write("a.txt", "one\ntwo\nthree\n");
  // The explicit length keeps the NUL byte, where a plain literal would stop after four bytes.
  repo.write("logo.bin", std::string("\x89PNG\0\x01\x02", 7));
  repo.write("docs/\xc3\xbc note.md", "# Note\n");
  root = repo.commit_all("first");
  repo.git({"tag", "v1"});

  GitRepo::set_date("2024-01-02T00:00:00Z");
  repo.git({"mv", "a.txt", "b.txt"});
  {
    ScopedEnv name("GIT_AUTHOR_NAME", "Renamer");
    ScopedEnv email("GIT_AUTHOR_EMAIL", "Author@Example.Test");
    rename = repo.commit_all("move a to b\n\nWhy: b is the better name.\n\n");
  }

  GitRepo::set_date("2024-01-03T00:00:00Z");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.write("b.txt", "one\ntwo\nthree\nfour\n");
  {
    ScopedEnv name("GIT_AUTHOR_NAME", "Other");
    ScopedEnv email("GIT_AUTHOR_EMAIL", "other@example.test");
    feature = repo.commit_all("four");
  }

  GitRepo::set_date("2024-01-04T00:00:00Z");
  // Committing on main after feature has branched off makes the two diverge; they touch different
  // files, so the merge below has no conflict.
  repo.git({"checkout", "-q", "main"});
  repo.write("logo.bin", std::string("\x89PNG\0\x03\x04", 7));
  binary = repo.commit_all("new logo");
  repo.git({"tag", "-a", "v2", "-m", "release two"});

  GitRepo::set_date("2024-01-05T00:00:00Z");
  repo.git({"merge", "-q", "--no-ff", "--no-edit", "feature"});
  merge = repo.rev("HEAD");

  repo.git({"remote", "add", "origin", "/nonexistent/origin.git"});
  // Written directly because nothing can be fetched from the nonexistent origin path; the upstream
  // setting below needs this ref.
  repo.git({"update-ref", "refs/remotes/origin/main", binary});
  repo.git({"branch", "-q", "--set-upstream-to=origin/main", "feature"});
}

}  // namespace qvtest
