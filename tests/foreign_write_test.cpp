// Rewriting files that other programs own: content, mode, links, and another writer's change
// between our read and our rename.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using Text = std::optional<std::string>;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
  return n;
}

// Appends "+" to whatever is there, "new" for a missing file.
qv::Result<Text> append_plus(const Text& current) { return Text(current ? *current + "+" : "new"); }

TEST(ForeignWrite, KeepsTheModeOfAnExistingFileAndGivesANewOneTheDefault) {
  qvtest::TempDir dir;
  const fs::path old_file = dir.path() / "settings.json";
  qvtest::write_file(old_file, "old");
  fs::permissions(old_file, fs::perms(0640));
  auto r = files::rewrite_foreign(old_file, append_plus);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(qvtest::read_text(old_file), "old+");
  EXPECT_EQ(mode_of(old_file), 0640u);

  const fs::path new_file = dir.path() / "hooks.json";
  ASSERT_TRUE(files::rewrite_foreign(new_file, append_plus, 0600));
  EXPECT_EQ(qvtest::read_text(new_file), "new");
  EXPECT_EQ(mode_of(new_file), 0600u);
  ASSERT_TRUE(files::write_foreign(dir.path() / "plain", "x"));
  EXPECT_EQ(mode_of(dir.path() / "plain"), 0644u);
  EXPECT_EQ(entries(dir.path()), 3u) << "no temporary stays behind";
}

TEST(ForeignWrite, AnEditThatDeclinesLeavesTheFileUntouched) {
  qvtest::TempDir dir;
  const fs::path f = dir.path() / "config.toml";
  qvtest::write_file(f, "hooks = true\n");
  struct stat before {};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  auto r = files::rewrite_foreign(f, [](const Text&) -> qv::Result<Text> { return Text(); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  struct stat after {};
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // An edit's own error is handed back and nothing is written.
  auto bad = files::rewrite_foreign(f, [](const Text&) -> qv::Result<Text> { return qv::fail("no"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no");
  EXPECT_EQ(qvtest::read_text(f), "hooks = true\n");
}

TEST(ForeignWrite, ALinkedFileIsRewrittenBehindItsLink) {
  qvtest::TempDir dir;
  const fs::path real = dir.path() / "dotfiles" / "zshrc";
  qvtest::write_file(real, "a");
  const fs::path link = dir.path() / ".zshrc";
  fs::create_symlink(real, link);
  ASSERT_TRUE(files::rewrite_foreign(link, append_plus));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(qvtest::read_text(real), "a+");
}

TEST(ForeignWrite, ADanglingLinkGetsItsFileWhereItPointsAndStaysALink) {
  qvtest::TempDir dir;
  fs::create_directories(dir.path() / "dotfiles");
  const fs::path link = dir.path() / "hooks.json";
  fs::create_symlink("dotfiles/hooks.json", link);
  ASSERT_TRUE(files::rewrite_foreign(link, append_plus));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(qvtest::read_text(dir.path() / "dotfiles" / "hooks.json"), "new");
  // A link that leads to itself is refused, never replaced by a file.
  const fs::path loop = dir.path() / "loop.json";
  fs::create_symlink("loop.json", loop);
  EXPECT_FALSE(files::rewrite_foreign(loop, append_plus).ok());
  EXPECT_TRUE(fs::is_symlink(loop));
}

TEST(ForeignWrite, AWriteByTheOwnerMeanwhileIsEditedNotLost) {
  qvtest::TempDir dir;
  const fs::path f = dir.path() / "settings.json";
  qvtest::write_file(f, "v1");
  int calls = 0;
  auto r = files::rewrite_foreign(f, [&](const Text& current) -> qv::Result<Text> {
    if (++calls == 1) {
      // The agent rewrites its file (a new inode, as editors and agents do) while we edit.
      const fs::path other = dir.path() / "agent.tmp";
      qvtest::write_file(other, "v2-longer");
      fs::rename(other, f);
    }
    return Text(*current + "+");
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(qvtest::read_text(f), "v2-longer+");
}

TEST(ForeignWrite, RefusesWhatIsNotARegularFile) {
  qvtest::TempDir dir;
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = files::rewrite_foreign(fifo, append_plus);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("not a regular file"), std::string::npos);
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  // A missing folder is an error too: the helper never creates folders of another program.
  EXPECT_FALSE(files::rewrite_foreign(dir.path() / "none" / "x.json", append_plus));
  EXPECT_FALSE(fs::exists(dir.path() / "none"));
}

}  // namespace
