#include "extract/eligibility.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using qvtest::TempDir;
using qvtest::write_file;

// The on-disk form of a relative path written with either separator.
std::string slashed(std::string rel) {
  for (char& ch : rel)
    if (ch == '\\') ch = '/';
  return rel;
}

std::string lang_of(const std::optional<lang::Lang>& l) { return l ? lang::name(*l) : "-"; }

struct Case {
  const char* rel;
  bool plain;
  bool include_ignored;
  const char* expected;  // wire name, or "-" for not eligible
};

TEST(Ingestible, PathRules) {
  const Case cases[] = {
      {"src/main.py", true, false, "python"},
      // Dependency and build folders are skipped in plain folders only; case matters.
      {"node_modules/x/index.js", true, false, "-"},
      {"node_modules/x/index.js", false, false, "javascript"},
      {"node_modules/x/index.js", true, true, "javascript"},
      {"src/build/gen.py", true, false, "-"},
      {"src/build/gen.py", false, false, "python"},
      {"target/a.rs", true, false, "-"},
      {"Build/a.rs", true, false, "rust"},
      {"build.py", true, false, "python"},
      // Hidden segments, in any kind of repository, unless ignored files are included.
      {"docs/.vuepress/config.js", false, false, "-"},
      {"docs/.vuepress/config.js", true, true, "javascript"},
      {".github/workflows/ci.yml", false, false, "-"},
      {".github/workflows/ci.yml", false, true, "yaml"},
      {".eslintrc.js", false, false, "-"},
      {".eslintrc.js", false, true, "javascript"},
      // Either separator splits the relative path.
      {"node_modules\\x\\index.js", true, false, "-"},
      {"docs\\.vuepress\\config.js", false, false, "-"},
      {"src\\ok\\main.go", true, false, "go"},
      // Secrets and machine output are never eligible.
      {".env", false, true, "-"},
      {"config/.env.local", false, true, "-"},
      {"id_rsa.pub", false, false, "-"},
      {"yarn.lock", false, false, "-"},
      {"dist/app.js.map", false, false, "-"},
      // A language of its own beats the media table; without one, media names are not text.
      {"logo.svg", true, false, "xml"},
      {"photo.png", true, false, "-"},
      {"CHANGELOG", true, false, "text"},
  };
  TempDir root;
  for (const auto& c : cases) write_file(root.path() / slashed(c.rel), "hello = 1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + (c.plain ? " plain" : " git") + (c.include_ignored ? " all" : ""));
    EXPECT_EQ(lang_of(extract::ingestible(root.path() / slashed(c.rel), c.rel, c.plain, c.include_ignored)), c.expected);
  }
}

TEST(Ingestible, PlainFolderSizeCap) {
  TempDir root;
  const fs::path at_cap = root.path() / "at_cap.py";
  const fs::path over = root.path() / "over.py";
  write_file(at_cap, std::string(extract::PLAIN_FOLDER_MAX_BYTES, 'a'));
  write_file(over, std::string(extract::PLAIN_FOLDER_MAX_BYTES + 1, 'a'));
  fs::create_symlink(over, root.path() / "link_to_over.py");
  fs::create_symlink(root.path() / "missing.py", root.path() / "dangling.py");
  struct SizeCase {
    const char* name;
    bool plain;
    const char* expected;
  };
  const SizeCase cases[] = {
      {"at_cap.py", true, "python"},       {"over.py", true, "-"},
      {"over.py", false, "python"},        {"link_to_over.py", true, "-"},
      {"dangling.py", true, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.plain ? " plain" : " git"));
    EXPECT_EQ(lang_of(extract::ingestible(root.path() / c.name, c.name, c.plain, false)), c.expected);
  }
}

// A file whose content an earlier pass accepted, unchanged since, is not looked into again; the
// rules on its path still hold.
TEST(Eligible, KnownContentSkipsOnlyTheChecksThatReadTheFile) {
  TempDir root;
  write_file(root.path() / "notes", "plain words\n");
  write_file(root.path() / "blob.zzz", std::string("\0\1\2binary", 9));
  write_file(root.path() / "huge.py", std::string(extract::PLAIN_FOLDER_MAX_BYTES + 1, 'a'));
  write_file(root.path() / "shot.png", "not really a picture\n");
  write_file(root.path() / ".hidden/a.txt", "words\n");
  write_file(root.path() / ".env", "KEY=1\n");
  struct KnownCase {
    const char* rel;
    bool plain;
    const char* looked_into;  // wire name, or "-" for not eligible
    const char* known;
  };
  const KnownCase cases[] = {
      {"notes", false, "text", "text"},
      {"blob.zzz", false, "-", "text"},  // only reading it tells: the earlier pass did
      {"huge.py", true, "-", "python"},
      {"shot.png", false, "-", "-"},
      {".hidden/a.txt", false, "-", "-"},
      {".env", false, "-", "-"},
      {"main.py", false, "python", "python"},
  };
  auto name = [](const std::optional<lang::Detection>& d) { return d ? lang::name(d->lang) : std::string("-"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(name(extract::eligible(root.path() / c.rel, c.rel, c.plain, false)), c.looked_into);
    EXPECT_EQ(name(extract::eligible(root.path() / c.rel, c.rel, c.plain, false, true)), c.known);
  }
}

TEST(Ingestible, UnusableFileNames) {
  TempDir root;
  const std::string bad = "\xff\xfe.py";
  write_file(root.path() / bad, "x = 1\n");
  EXPECT_FALSE(extract::ingestible(root.path() / bad, bad, false, true));
  EXPECT_FALSE(extract::ingestible(root.path() / "..", "..", false, true));
  EXPECT_FALSE(extract::ingestible(root.path() / "", "", false, true));
  // Only the part before an interior NUL exists on disk.
  write_file(root.path() / "a.py", "x = 1\n");
  const std::string nul = "a.py" + std::string(1, '\0') + ".py";
  EXPECT_FALSE(extract::ingestible(root.path() / nul, nul, false, true));
  EXPECT_FALSE(extract::ingestible(root.path() / nul, nul, true, true));
}

}  // namespace
