// Reads of files that others control: only regular files, bounded, and below a root without
// following links. Also the walk and the passes that rely on them.
#include "util/safe_read.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "extract/repo.hpp"
#include "extract/walk.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using qvtest::write_file;

TEST(SafeRead, OnlyRegularFilesWithinTheLimit) {
  qvtest::TempDir dir;
  fs::path plain = dir.path() / "plain", fifo = dir.path() / "fifo", link = dir.path() / "zero";
  write_file(plain, "gitdir: ../x\n");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", link);

  EXPECT_EQ(safe_read::regular(plain, 64).value(), "gitdir: ../x\n");
  EXPECT_FALSE(safe_read::regular(plain, 5).ok());  // larger than the limit
  struct Case {
    const char* what;
    fs::path path;
  } refused[] = {{"a FIFO, which would block", fifo},
                 {"a link to /dev/zero, which never ends", link},
                 {"a folder", dir.path()},
                 {"a missing file", dir.path() / "missing"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = safe_read::regular(c.path, 1 << 20);
    EXPECT_FALSE(r.ok());
  }
}

TEST(SafeRead, BeneathARootNoLinkIsFollowed) {
  qvtest::TempDir dir;
  fs::path root = dir.path() / "root", outside = dir.path() / "secret";
  write_file(root / "src" / "a.c", "int a;\n");
  write_file(outside, "token\n");
  fs::create_symlink(outside, root / "link.c");
  fs::create_symlink(dir.path(), root / "up");
  ASSERT_EQ(::mkfifo((root / "pipe.c").c_str(), 0600), 0);

  EXPECT_EQ(safe_read::beneath(root, "src/a.c").value(), "int a;\n");
  EXPECT_FALSE(safe_read::beneath(root, "src/a.c", 3).ok());
  const char* refused[] = {"link.c", "up/secret", "../secret", "src/../../secret", "pipe.c", "src"};
  for (const char* rel : refused) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(safe_read::beneath(root, rel).ok());
  }
}

// A file that was regular when the walk or the inside-the-root check saw it, and was then swapped
// for a link to a file outside the root (or its folder for a link), is not read.
TEST(SafeRead, AFileSwappedForALinkAfterTheCheckIsNotRead) {
  qvtest::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "repo", outside = fs::canonical(dir.path()) / "secret.py";
  write_file(root / "pkg" / "a.py", "x = 1\n");
  write_file(outside, "TOKEN = 'secret'\n");
  extract::WorkItem item{"pkg/a.py", root / "pkg" / "a.py", lang::Detection{lang::Lang::Python}};
  ASSERT_TRUE(extract::hash_and_extract(item, "r", {}, root).has_value());

  fs::remove(root / "pkg" / "a.py");
  fs::create_symlink(outside, root / "pkg" / "a.py");
  EXPECT_FALSE(extract::hash_and_extract(item, "r", {}, root).has_value());

  fs::remove_all(root / "pkg");
  write_file(dir.path() / "elsewhere" / "a.py", "TOKEN = 'secret'\n");
  fs::create_symlink(dir.path() / "elsewhere", root / "pkg");
  EXPECT_FALSE(extract::hash_and_extract(item, "r", {}, root).has_value());
}

// A linked worktree's ".git" file names its folder, whose "commondir" the walk reads: a FIFO there
// hung the walk, and a link to /dev/zero read until memory ran out.
TEST(SafeRead, TheWalkNeitherBlocksNorFloodsOnGitPointers) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& gitdir)> make;
  } cases[] = {
      {"commondir is a FIFO", [](const fs::path& g) { ASSERT_EQ(::mkfifo((g / "commondir").c_str(), 0600), 0); }},
      {"commondir is /dev/zero", [](const fs::path& g) { fs::create_symlink("/dev/zero", g / "commondir"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::TempDir dir;
    fs::path root = dir.path() / "wt", gitdir = dir.path() / "gitdir";
    fs::create_directories(gitdir);
    c.make(gitdir);
    write_file(root / ".git", "gitdir: " + gitdir.string() + "\n");
    write_file(root / "a.py", "x = 1\n");
    auto walked = std::async(std::launch::async, [&] {
      size_t n = 0;
      walk::walk(root, walk::Options{}, [&](walk::Entry&&) { ++n; });
      return n;
    });
    if (walked.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Unblock the walk so that the test ends, then fail.
      int fd = ::open((gitdir / "commondir").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the walk blocked";
    }
    EXPECT_EQ(walked.get(), 1u);
  }
}

}  // namespace
