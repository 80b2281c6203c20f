/*
 * Exercises the repo_key functions against real folders, environment variables and child
 * processes. The machine id tests redirect the home folder, call machine_id() and compare its
 * result with the file .quorvane/machine-id below that home, since the two must agree whenever the
 * file can be written. The key tests compare canonical_key() and dir_key() across different
 * spellings of a path, and dir_key() with an external hash program. Environment and working
 * directory are shared by the whole process, so each change must be undone before the next test.
 */
#include "identity/repo_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using qvtest::read_text;
using qvtest::ScopedEnv;
using qvtest::TempDir;
using qvtest::TempHome;
using qvtest::write_file;

// The fixed 4 is the UUID version digit and [89ab] the variant digit, so an id that is merely
// hexadecimal does not pass. Uppercase digits fail too.
const std::regex UUID_V4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Lists what creating the id left behind besides the id file itself. The folder must exist, or the
// iterator throws.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "machine-id") out.push_back(e.path().filename().string());
  return out;
}

TEST(RepoKey, HomeFolderFallsBackPastEmptyAndUnsetValues) {
  struct Case {
    const char* what;
    // nullopt leaves the variable unset, while "" sets it to nothing. Both must fall through to
    // the next candidate.
    std::optional<std::string> home, profile;
    std::string expected;
  };
  const Case cases[] = {
      {"home set", "/h/one", "/p/two", "/h/one"},
      {"home empty", "", "/p/two", "/p/two"},
      {"home unset", std::nullopt, "/p/two", "/p/two"},
      {"both empty", "", "", "."},
      {"both unset", std::nullopt, std::nullopt, "."},
      {"home not utf-8", std::string("/h/\xff"), "/p/two", "/p/two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are controlled in every case, so values from the developer's own environment
    // cannot decide the result.
    ScopedEnv home("HOME", c.home), profile("USERPROFILE", c.profile);
    EXPECT_EQ(repo_key::home_dir(), fs::path(c.expected));
    EXPECT_EQ(repo_key::repos_registry_path(), fs::path(c.expected) / ".quorvane" / "sync-repos.json");
  }
}

TEST(RepoKey, EmptyHomeNeverPutsTheMachineIdIntoTheWorkingDirectory) {
  TempHome profile_home;
  TempDir cwd;
  // Declared after profile_home so that the empty HOME has the last word. Destruction runs in
  // reverse and undoes it first.
  ScopedEnv home("HOME", ""), profile("USERPROFILE", profile_home.path().string());
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd.path());
  const std::string id = repo_key::machine_id();
  // Restored before the checks and before cwd is destroyed, so the process does not stay inside a
  // temporary folder.
  fs::current_path(old_cwd);
  EXPECT_FALSE(fs::exists(cwd.path() / ".quorvane"));
  EXPECT_EQ(read_text(profile_home.path() / ".quorvane" / "machine-id"), id);
}

TEST(RepoKey, MachineIdIsCreatedOnceAndStoredWithoutLineEnd) {
  TempHome home;
  const std::string id = repo_key::machine_id();
  EXPECT_TRUE(std::regex_match(id, UUID_V4)) << id;
  const fs::path file = home.path() / ".quorvane" / "machine-id";
  EXPECT_EQ(read_text(file), id);
  EXPECT_EQ(repo_key::machine_id(), id);
  EXPECT_THAT(temporaries_in(file.parent_path()), testing::IsEmpty());
}

TEST(RepoKey, MachineIdFileIsTheAuthority) {
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::string> expected;  // none: replaced by a fresh UUID
  };
  // The literals are split because a hex escape takes every hex digit that follows: unsplit,
  // \xA0abc would be read as one escape. The blanks in that case are U+00A0 in front and U+3000
  // behind.
  const Case cases[] = {
      {"trimmed", "  abc\n", "abc"},
      {"inner blanks kept", "\tmy id \r\n", "my id"},
      {"unicode blanks", "\xC2\xA0" "abc\xE3\x80\x80\n", "abc"},
      {"only white space", "  \n\t ", std::nullopt},
      {"empty", "", std::nullopt},
      {"not utf-8", "\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const fs::path file = home.path() / ".quorvane" / "machine-id";
    write_file(file, c.content);
    const std::string id = repo_key::machine_id();
    if (c.expected) {
      EXPECT_EQ(id, *c.expected);
      // Trimming affects only the returned value: "  abc\n" yields "abc", yet the file keeps its
      // original bytes.
      EXPECT_EQ(read_text(file), c.content);
    } else {
      EXPECT_TRUE(std::regex_match(id, UUID_V4)) << id;
      EXPECT_EQ(read_text(file), id);
      // A second call must find the replacement on disk rather than generate another id.
      EXPECT_EQ(repo_key::machine_id(), id);
    }
  }
}

TEST(RepoKey, UnwritableHomeStillYieldsAnIdButANewOneEachCall) {
  TempDir dir;
  // A regular file as home folder: nothing below it can be created, even by root.
  const fs::path not_a_dir = dir.path() / "file";
  write_file(not_a_dir, "x");
  ScopedEnv home("HOME", not_a_dir.string());
  const std::string a = repo_key::machine_id();
  const std::string b = repo_key::machine_id();
  EXPECT_TRUE(std::regex_match(a, UUID_V4)) << a;
  EXPECT_TRUE(std::regex_match(b, UUID_V4)) << b;
  EXPECT_NE(a, b);
}

// Several processes creating the id at the same moment all end up with the one in the file.
TEST(RepoKey, ConcurrentCreatorsAgree) {
  constexpr int ROUNDS = 5, CHILDREN = 8;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    TempHome home;
    // start is a gate that holds the children until all are forked; results carries their ids
    // back.
    int start[2], results[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < CHILDREN; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // A child that kept its own copy of the write end would never see end of file on start and
        // would block forever.
        close(start[1]);
        close(results[0]);
        char c;
        (void)!read(start[0], &c, 1);  // released when the parent closes its end
        std::string line = repo_key::machine_id() + "\n";
        (void)!write(results[1], line.data(), line.size());
        // Leaves without running destructors or the rest of the test, so a child neither cleans up
        // the parent's TempHome nor reports results of its own.
        _exit(0);
      }
      kids.push_back(pid);
    }
    close(start[0]);
    // The read loop below ends only when every write end is closed, including this one.
    close(results[1]);
    // Closes the last lasting write end, so the children's blocked reads return 0 and they race
    // for the id.
    close(start[1]);
    std::string all;
    char buf[512];
    for (ssize_t n; (n = read(results[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    close(results[0]);
    for (pid_t pid : kids) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> ids;
    std::istringstream lines(all);
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count) ids.insert(l);
    EXPECT_EQ(count, CHILDREN);
    // Eight lines must collapse to one distinct id. This is an assertion because ids.begin() is
    // dereferenced below.
    ASSERT_EQ(ids.size(), 1u) << all;
    const fs::path file = home.path() / ".quorvane" / "machine-id";
    EXPECT_EQ(read_text(file), *ids.begin());
    EXPECT_THAT(temporaries_in(file.parent_path()), testing::IsEmpty());
  }
}

TEST(RepoKey, SymbolicLinksShareOneKey) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir.path() / "link");
  const std::string key = repo_key::canonical_key(real);
  // Compared with the canonical form, not with real itself, because the temporary folder's own
  // path may contain links.
  EXPECT_EQ(key, fs::canonical(real).string());
  EXPECT_EQ(repo_key::canonical_key(dir.path() / "link"), key);
  EXPECT_EQ(repo_key::canonical_key(dir.path() / "link" / ".." / "real"), key);
  EXPECT_EQ(repo_key::dir_key(dir.path() / "link"), repo_key::dir_key(real));
  // The part before an interior NUL is a real folder, but the whole path names none.
  const std::string with_nul = (dir.path() / "link").string() + std::string(1, '\0') + "x";
  EXPECT_EQ(repo_key::canonical_key(with_nul), with_nul);
}

// A path that cannot be resolved is not tidied: the leading "./" and trailing slash stay, so two
// spellings of one missing folder get different keys. Only invalid UTF-8 changes, with the byte FF
// becoming U+FFFD, encoded as EF BF BD.
TEST(RepoKey, UnresolvablePathsKeepTheirForm) {
  EXPECT_EQ(repo_key::canonical_key("no/such/dir"), "no/such/dir");
  EXPECT_EQ(repo_key::canonical_key("./no/such/dir/"), "./no/such/dir/");
  EXPECT_NE(repo_key::dir_key("no/such"), repo_key::dir_key("./no/such"));
  EXPECT_EQ(repo_key::canonical_key("/no/such/\xff" "x"), "/no/such/\xEF\xBF\xBD" "x");
}

// The directory key must match what any BLAKE3 implementation gives for the key's bytes.
TEST(RepoKey, DirKeyMatchesTheB3sumProgram) {
  if (system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  TempDir dir;
  const fs::path repo = dir.path() / "répo";
  fs::create_directories(repo);
  for (const fs::path& p : {repo, fs::path("relative/not-there"), fs::path("")}) {
    SCOPED_TRACE(p.string());
    const fs::path bytes = dir.path() / "key-bytes";
    // The hash input is exactly the canonical key, without a line end, which would change the
    // digest.
    write_file(bytes, repo_key::canonical_key(p));
    FILE* f = popen(("b3sum --no-names '" + bytes.string() + "'").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Room for the 64 hex digits of a default digest, the line end and the terminator.
    char out[80] = {};
    ASSERT_NE(fgets(out, sizeof out, f), nullptr);
    pclose(f);
    const std::string key = repo_key::dir_key(p);
    EXPECT_TRUE(std::regex_match(key, std::regex("^[0-9a-f]{16}$"))) << key;
    // The directory key is the first 16 hex digits of the digest, that is its leading 64 bits.
    EXPECT_EQ(key, std::string(out, 16));
  }
}

TEST(RepoKey, StateRootIsUnderTheHomeAndCreatesNothing) {
  TempHome home;
  TempDir repo;
  const fs::path root = repo_key::repo_state_root(repo.path());
  EXPECT_EQ(root, home.path() / ".quorvane" / "repos" / repo_key::dir_key(repo.path()) / "state");
  // Asking for the path must not create even the top folder; this also covers the dir_key() call
  // above.
  EXPECT_FALSE(fs::exists(home.path() / ".quorvane"));
}

}  // namespace
