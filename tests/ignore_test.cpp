// The gitignore matcher and the walker, checked against git check-ignore and rg --files.

#include "extract/ignore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>

#include <set>

#include "extract/walk.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using ignore::Match;
using ignore::Matcher;
using qvtest::write_file;

// With pathname true, `*` and `?` stop at a slash; with it false a star crosses one, so `*`
// matches "a/b" only in the second mode.
struct WildCase {
  const char* pattern;
  const char* text;
  bool pathname;
  bool expected;
};

TEST(Wildmatch, GitSemantics) {
  const WildCase cases[] = {
      {"foo", "foo", true, true},
      {"foo", "foobar", true, false},
      {"*", "a/b", true, false},
      {"*", "a/b", false, true},
      {"a/*/c", "a/b/c", true, true},
      {"a/*/c", "a/b/x/c", true, false},
      {"a/**/c", "a/c", true, true},
      {"a/**/c", "a/b/x/c", true, true},
      {"**/c", "c", true, true},
      {"**/c", "x/y/c", true, true},
      {"a/**", "a/b/c", true, true},
      {"a/**", "a", true, false},
      {"a**b", "axx/yb", true, false},  // ** not between slashes is a plain star
      {"?", "/", true, false},
      {"[abc]x", "bx", true, true},
      {"[!abc]x", "bx", true, false},
      {"[^abc]x", "dx", true, true},
      {"[a-c]", "b", true, true},
      {"[a-]", "-", true, true},
      {"[]]", "]", true, true},
      {"[!]]", "a", true, true},
      {"[[:digit:]]x", "7x", true, true},
      {"[[:alpha:]]x", "7x", true, false},
      {"[[:bogus:]]x", "7x", true, false},
      {"[abc", "a", true, false},
      {"[/]", "/", true, false},
      {"\\*", "*", true, true},
      {"\\*", "x", true, false},
      {"a\\ ", "a ", true, true},
      {"*.c", "dir/x.c", true, false},
      {"*.c", "x.c", true, true},
      {"**", "a/b/c", true, true},
  };
  // All rows share one EXPECT line, so the trace is what names the failing pattern and text.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(ignore::wildmatch(c.pattern, c.text, c.pathname), c.expected);
  }
}

TEST(IgnorePatterns, LinesParseAsGitReadsThem) {
  EXPECT_FALSE(ignore::parse_line(""));
  EXPECT_FALSE(ignore::parse_line("# comment"));
  EXPECT_FALSE(ignore::parse_line("   "));
  EXPECT_FALSE(ignore::parse_line("foo\\"));  // a trailing lone backslash never matches
  // The backslash takes away the comment meaning of `#`, so the line parses as a pattern, and the
  // escape does not count as a negation.
  auto hash = ignore::parse_line("\\#file");
  ASSERT_TRUE(hash);
  EXPECT_FALSE(hash->negated);
  // Both markers are stripped into flags: `!` sets negated and the final slash sets dir_only. That
  // final slash does not anchor the pattern, so "keep" still applies at any depth.
  auto neg = ignore::parse_line("!keep/");
  ASSERT_TRUE(neg);
  EXPECT_TRUE(neg->negated);
  EXPECT_TRUE(neg->dir_only);
  EXPECT_TRUE(neg->basename);
  EXPECT_EQ(neg->glob, "keep");
  // A leading slash is removed from the glob and clears basename, which ties the pattern to the
  // folder of its ignore file. The two unescaped trailing spaces are dropped.
  auto anchored = ignore::parse_line("/top.txt  ");
  ASSERT_TRUE(anchored);
  EXPECT_FALSE(anchored->basename);
  EXPECT_EQ(anchored->glob, "top.txt");
  EXPECT_EQ(ignore::parse_line("sp\\  ")->glob, "sp\\ ");
}

TEST(IgnoreMatcher, LastMatchWinsAndParentsDecide) {
  // The last line ends in CRLF. If the carriage return stayed in the pattern, "top" below would
  // not match.
  Matcher m = Matcher::parse("*.log\n!keep.log\nbuild/\n/top\r\n");
  EXPECT_EQ(m.matched("a.log", false), Match::Ignore);
  // The path matches both `*.log` and `!keep.log`, and the later line decides. Whitelist differs
  // from None: a rule spoke for the path, rather than no rule at all.
  EXPECT_EQ(m.matched("x/keep.log", false), Match::Whitelist);
  EXPECT_EQ(m.matched("x/build", true), Match::Ignore);
  EXPECT_EQ(m.matched("x/build", false), Match::None);
  EXPECT_EQ(m.matched("top", false), Match::Ignore);
  EXPECT_EQ(m.matched("x/top", false), Match::None);
  EXPECT_EQ(m.matched("src/a.rs", false), Match::None);
  // No pattern matches this file by itself. It is ignored because its parent "build", tested as a
  // folder, matches `build/`.
  EXPECT_EQ(m.matched_path_or_parents("build/gen/a.rs", false), Match::Ignore);
  EXPECT_EQ(m.matched_path_or_parents("src/gen/a.rs", false), Match::None);
}

// ---- Oracles ----------------------------------------------------------------------------------

std::string run(const std::vector<std::string>& argv, const fs::path& cwd, std::vector<std::string> env = {}) {
  proc::Options o;
  o.cwd = cwd;
  o.env = std::move(env);
  auto r = proc::run(argv, o);
  // A fatal ASSERT needs a function returning void, so a failed command is recorded here and
  // yields an empty string. Callers that go on to compare output should check that it is not
  // empty.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? r->out : std::string();
}

// Turns command output into a set, so comparisons ignore the order in which a tool prints its
// paths. The empty piece after the final newline is dropped.
std::set<std::string> lines_of(const std::string& out) {
  std::set<std::string> s;
  for (auto line : text::split(out, '\n'))
    if (!line.empty()) s.insert(std::string(line));
  return s;
}

// Every path below `root` (files and folders), ".git" left out.
std::vector<std::pair<std::string, bool>> all_paths(const fs::path& root) {
  std::vector<std::pair<std::string, bool>> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Skipping the entry alone would still let the iterator descend into the repository's own
      // files, so recursion is switched off before moving on.
      it.disable_recursion_pending();
      continue;
    }
    // Paths are relative with forward slashes, the form git prints, and the folder flag travels
    // along because patterns such as `build/` depend on it.
    out.emplace_back(fs::relative(it->path(), root).generic_string(), it->is_directory());
  }
  return out;
}

// A tree whose ignore files use every corner of the pattern language.
void build_tricky_tree(const fs::path& root, const fs::path& home) {
  write_file(root / ".gitignore",
             "# a comment line\n"
             "\\#hash.txt\n"
             "\\!bang.txt\n"
             "*.log\n"
             "!keep.log\n"
             "/anchored.txt\n"
             "build/\n"
             "doc/*.tmp\n"
             "**/cache\n"
             "a/**/z.txt\n"
             "logs/**\n"
             "!logs/important.txt\n"
             "spaced.txt   \n"
             "trail\\ \n"
             "[abc]x.dat\n"
             "[!a-c]y.dat\n"
             "?.q\n"
             "deep/**/gen/\n"
             "out\n"
             "!out/\n"
             "mid/*/leaf.txt\n"
             "\n"
             "!.github/\n"
             "unclosed[ab\n");
  // Patterns here are relative to sub: `/local.txt` covers sub/local.txt but not
  // sub/deeper/local.txt, and `!important.gen` re-includes one name from the line before it.
  write_file(root / "sub/.gitignore", "*.gen\n!important.gen\n/local.txt\nnested/\n");
  write_file(root / ".git/info/exclude", "excluded_by_info.txt\n");
  write_file(home / "global-ignore", "*.glob\n");
  // The excludes file is reached through `~`, so it is found only when the home folder in effect
  // is the temporary one.
  write_file(home / ".gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/global-ignore\n");
  // Most rules get a path they should hit and a near miss, for example "trail " against "trail",
  // or build/x.c against build.c. Keep such pairs when adding a rule, or a pattern that matches
  // too much goes unnoticed.
  const char* files[] = {
      "#hash.txt", "!bang.txt", "plain.txt", "a.log", "keep.log", "sub/b.log", "sub/keep.log",
      "anchored.txt", "sub/anchored.txt", "build/x.c", "sub/build/y.c", "build.c", "doc/a.tmp",
      "doc/sub/b.tmp", "cache", "x/cache/c.txt", "a/z.txt", "a/b/z.txt", "a/b/c/z.txt", "b/a/z.txt",
      "logs/one.txt", "logs/important.txt", "logs/deeper/two.txt", "spaced.txt", "trail ",
      "trail", "ax.dat", "dx.dat", "ay.dat", "dy.dat", "a.q", "ab.q", "deep/gen/f.c",
      "deep/x/gen/f.c", "deep/x/gen.c", "out/o.txt", "sub/out", "mid/m/leaf.txt", "mid/m/n/leaf.txt",
      "sub/x.gen", "sub/important.gen", "sub/local.txt", "sub/deeper/local.txt", "sub/nested/n.c",
      "sub/nested.c", "excluded_by_info.txt", "sub/excluded_by_info.txt", "g.glob", "sub/g.glob",
      ".github/ci.yml", "unclosed[ab", "unclosedab", "src/main.rs",
  };
  for (const char* f : files) write_file(root / f, "x\n");
}

// Gives each test a fresh repository inside a temporary home. The home is declared first and so
// destroyed last, after the repository object that lives inside it.
class WalkOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::pin_git_env();
    // A value inherited from the developer's shell would point the lookup of git's configuration
    // outside the temporary home.
    unsetenv("XDG_CONFIG_HOME");
    root = home.make_dir("repo");
    // The repository is created before the tree, so that the tree's own .git/info/exclude is the
    // one left in place.
    repo = std::make_unique<qvtest::GitRepo>(root);
    build_tricky_tree(root, home.path());
  }
  // Places one rule of each kind above the repository root, and a matching file for each inside
  // it. Which of the two files gets listed then shows which kind of parent rule was honoured.
  void write_parent_rules() const {
    write_file(home.path() / ".gitignore", "parent-gitignored.txt\n");
    write_file(home.path() / ".ignore", "parent-dotignored.txt\n");
    write_file(root / "parent-gitignored.txt", "x\n");
    write_file(root / "parent-dotignored.txt", "x\n");
  }
  // Points child processes at the same global configuration that the walker finds through the home
  // folder, so both sides apply `*.glob`.
  std::vector<std::string> git_env() const { return {"GIT_CONFIG_GLOBAL=" + (home.path() / ".gitconfig").string()}; }

  qvtest::TempHome home;
  fs::path root;
  std::unique_ptr<qvtest::GitRepo> repo;
};

TEST_F(WalkOracle, SinglePathsAgreeWithGitCheckIgnore) {
  auto paths = all_paths(root);
  std::string input;
  for (const auto& [rel, dir] : paths) input += rel + "\n";
  proc::Options o;
  o.cwd = root;
  o.env = git_env();
  o.input = input;
  // By default check-ignore leaves tracked files out of its answer; --no-index makes it judge by
  // the patterns alone. It prints back only the ignored paths, one per line like the input.
  auto r = proc::run({"git", "check-ignore", "--no-index", "--stdin"}, o);
  ASSERT_TRUE(r.ok());
  std::set<std::string> git_ignored = lines_of(r->out);
  // Guards against an empty oracle, which would make the comparison below meaningless.
  ASSERT_FALSE(git_ignored.empty());

  walk::Options opts;
  for (const auto& [rel, dir] : paths) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(walk::is_ignored(root, rel, dir, opts), git_ignored.count(rel) > 0);
  }
}

TEST_F(WalkOracle, WalkYieldsWhatRipgrepLists) {
  // Rules only the walker knows: .ignore files (which beat .gitignore) and hidden names.
  write_file(root / ".ignore", "ignored_by_dotignore.txt\n!whitelisted.log\n");
  // sub/nested.c escapes the `nested/` rule because it is a file, so only this `*.c` line can
  // remove it from the listing.
  write_file(root / "sub/.ignore", "*.c\n");
  for (const char* f : {"ignored_by_dotignore.txt", "whitelisted.log", ".hidden/h.txt", ".dotfile", "sub/.env"})
    write_file(root / f, "x\n");
  // Ignore files above the root: .ignore applies, .gitignore stops at the repository's root.
  write_parent_rules();

  // --no-config keeps a personal ripgrep configuration from changing the expected list.
  std::set<std::string> rg = lines_of(run({"rg", "--files", "--no-config"}, root, git_env()));
  ASSERT_FALSE(rg.empty());
  std::set<std::string> ours;
  walk::walk(root, walk::Options{}, [&](walk::Entry&& e) { ours.insert(e.rel); });
  EXPECT_EQ(ours, rg);
  EXPECT_TRUE(ours.count("whitelisted.log"));
  // The repository root stops the parent's .gitignore but not its .ignore, hence the opposite
  // results for these two files.
  EXPECT_TRUE(ours.count("parent-gitignored.txt"));
  EXPECT_FALSE(ours.count("parent-dotignored.txt"));
  // Hidden names are skipped by default; the `!.github/` line in the root .gitignore brings this
  // folder back.
  EXPECT_TRUE(ours.count(".github/ci.yml"));
  EXPECT_FALSE(ours.count("sub/nested.c"));
}

TEST_F(WalkOracle, PlainFolderHonoursIgnoreFilesWithoutRepository) {
  fs::remove_all(root / ".git");
  write_file(root / ".git-like/x.txt", "x\n");
  write_parent_rules();
  std::set<std::string> rg = lines_of(run({"rg", "--files", "--no-config", "--no-require-git"}, root, git_env()));
  walk::Options opts;
  // Matches --no-require-git above: .gitignore files count even though no repository surrounds
  // them.
  opts.require_git = false;
  std::set<std::string> ours;
  walk::walk(root, opts, [&](walk::Entry&& e) { ours.insert(e.rel); });
  EXPECT_EQ(ours, rg);
  EXPECT_FALSE(ours.count("a.log"));
  // With the repository gone nothing bounds the search upwards, so the parent's .gitignore now
  // applies too, unlike in the test before.
  EXPECT_FALSE(ours.count("parent-gitignored.txt"));
  EXPECT_FALSE(ours.count("parent-dotignored.txt"));
}

TEST_F(WalkOracle, NestedRepositoryIsABoundaryForOuterGitignore) {
  write_file(root / "inner/a.log", "x\n");
  write_file(root / "inner/b.gen", "x\n");
  write_file(root / "inner/.gitignore", "b.gen\n");
  // Making inner a repository cuts off the outer `*.log` rule, so inner/a.log is listed, while
  // inner's own .gitignore still drops b.gen.
  qvtest::GitRepo inner(root / "inner");
  std::set<std::string> rg = lines_of(run({"rg", "--files", "--no-config"}, root, git_env()));
  std::set<std::string> ours;
  walk::walk(root, walk::Options{}, [&](walk::Entry&& e) { ours.insert(e.rel); });
  EXPECT_EQ(ours, rg);
  EXPECT_TRUE(ours.count("inner/a.log"));
}

TEST_F(WalkOracle, LinkedWorktreeUsesTheCommonInfoExclude) {
  // The new worktree is checked out from a commit, so one has to exist first.
  repo->commit_all("tree");
  const fs::path wt = home.path() / "wt";
  repo->git({"worktree", "add", "-q", wt.string()});
  // In a linked worktree .git is a file that points to the main repository, so info/exclude must
  // be looked up in the shared git directory and not below wt.
  ASSERT_TRUE(fs::is_regular_file(wt / ".git"));
  write_file(wt / "excluded_by_info.txt", "x\n");
  write_file(wt / "sub/excluded_by_info.txt", "x\n");
  std::set<std::string> ours;
  walk::walk(wt, walk::Options{}, [&](walk::Entry&& e) { ours.insert(e.rel); });
  EXPECT_TRUE(ours.count("plain.txt"));
  EXPECT_FALSE(ours.count("excluded_by_info.txt"));
  EXPECT_FALSE(ours.count("sub/excluded_by_info.txt"));
  EXPECT_EQ(lines_of(run({"git", "check-ignore", "excluded_by_info.txt", "plain.txt"}, wt, git_env())),
            std::set<std::string>{"excluded_by_info.txt"});
}

// Every file and link below `dir` in the order a depth-first walk of readdir's listings meets
// them, ".git" left out: the order the walk must keep, however its folders are listed.
void readdir_order(const fs::path& dir, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == ".git") continue;
    std::string sub = rel.empty() ? name : rel + "/" + name;
    // Recursing at the moment a folder is met puts its contents exactly where the folder stood in
    // the listing. A link to a folder has another type, so it is recorded and not followed.
    if (e->d_type == DT_DIR) readdir_order(dir / name, sub, out);
    else out.push_back(sub);
  }
  ::closedir(d);
}

TEST(WalkOrder, DepthFirstInDirectoryOrderWhateverThreadListsAFolder) {
  qvtest::pin_git_env();
  qvtest::TempHome home;
  const fs::path root = home.make_dir("repo");
  qvtest::GitRepo repo(root);
  // Wide and deep enough that folders are listed on several threads at once, with ignore files
  // at several depths deciding for the folders below them.
  for (int a = 0; a < 12; ++a) {
    const fs::path da = root / ("d" + std::to_string(a));
    for (int b = 0; b < 6; ++b) {
      const fs::path db = da / ("e" + std::to_string(b));
      for (int c = 0; c < 4; ++c) write_file(db / ("f" + std::to_string(c) + (c % 2 ? ".log" : ".c")), "x\n");
      write_file(db / "deep/er/g.c", "x\n");
      write_file(db / "deep/er/g.log", "x\n");
    }
    write_file(da / ("top" + std::to_string(a) + ".c"), "x\n");
    // In d0, d3, d6 and d9 the second line re-includes the logs below e1, which the first line had
    // dropped.
    if (a % 3 == 0) write_file(da / ".gitignore", "*.log\n!e1/**\n");
    if (a % 4 == 1) write_file(da / "e2/.gitignore", "deep/\n");
  }
  write_file(root / ".gitignore", "d5/e5/\n");
  write_file(root / ".hidden/h.c", "x\n");

  std::vector<std::string> every;
  readdir_order(root, "", every);
  std::set<std::string> rg = lines_of(run({"rg", "--files", "--no-config"}, root));
  // The rules leave 373 of the 444 files written in the loop: 60 go to `*.log`, 5 more to `deep/`
  // and 6 to d5/e5. The bound proves that the tree is still large after filtering.
  ASSERT_GT(rg.size(), 300u);
  std::vector<std::string> expected;
  // Ripgrep decides which files belong and readdir decides their order, since the order of
  // ripgrep's own listing is not fixed.
  for (const auto& rel : every)
    if (rg.count(rel)) expected.push_back(rel);

  walk::Options unfiltered;
  unfiltered.standard_filters = false;
  // Thread timing differs from run to run, so several rounds give a wrong order more chances to
  // show. The unfiltered list must equal every entry, hidden names and ignore files included.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> ours;
    walk::walk(root, walk::Options{}, [&](walk::Entry&& e) { ours.push_back(e.rel); });
    EXPECT_EQ(ours, expected);
    std::vector<std::string> all;
    for (const walk::Entry& e : walk::list(root, unfiltered)) all.push_back(e.rel);
    EXPECT_EQ(all, every);
  }
}

TEST(GlobalExcludes, XdgDefaultAndExplicitSetting) {
  qvtest::TempHome home;
  // Each step below adds a source that outranks the one before it: the default path,
  // XDG_CONFIG_HOME, git/config beneath it, and finally ~/.gitconfig.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(walk::global_excludes_path(), home.path() / ".config/git/ignore");
  setenv("XDG_CONFIG_HOME", (home.path() / "xdg").c_str(), 1);
  EXPECT_EQ(walk::global_excludes_path(), home.path() / "xdg/git/ignore");
  // The quotes and the trailing comment are not part of the value.
  write_file(home.path() / "xdg/git/config", "[core]\n  excludesfile = \"/from/xdg\" ; comment\n");
  EXPECT_EQ(walk::global_excludes_path(), fs::path("/from/xdg"));
  // Section and key names are compared without regard to case, and `~` expands to the home folder.
  write_file(home.path() / ".gitconfig", "[Core]\nExcludesFile = ~/mine\n");
  EXPECT_EQ(walk::global_excludes_path(), home.path() / "mine");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
