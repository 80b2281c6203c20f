// The repository passes on real folders and git checkouts.

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "extract/repo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "extract/pool.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using extract::ExtractOptions;
using extract::ExtractResult;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using qvtest::write_file;

std::set<std::string> keys_of(const manifest::Entries& m) {
  std::set<std::string> s;
  for (const auto& [k, v] : m) s.insert(k);
  return s;
}

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

std::string dump(const std::vector<model::Element>& els) {
  std::string out;
  for (const auto& e : els) {
    model::write_json(out, e);
    out += '\n';
  }
  return out;
}

class Passes : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::pin_git_env();
    root = fs::canonical(home.make_dir("proj"));
  }

  ExtractResult run(std::optional<std::vector<fs::path>> only = std::nullopt, bool include_ignored = false,
                    bool ignore_manifest = false) {
    ExtractOptions o;
    o.root = root;
    o.state_dir = config::RepoIdentity::resolve(root).state_dir;
    o.repo_id = "r1";
    o.only_paths = std::move(only);
    o.include_ignored = include_ignored;
    o.ignore_manifest = ignore_manifest;
    auto r = extract::extract_repo(o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(*r) : ExtractResult{};
  }

  // Runs a pass and stores its manifest, as a successful upload would.
  ExtractResult sync(std::optional<std::vector<fs::path>> only = std::nullopt) {
    ExtractResult r = run(std::move(only));
    EXPECT_TRUE(manifest::commit_manifest(config::RepoIdentity::resolve(root).state_dir, r.manifest).ok());
    return r;
  }

  void git_init() { repo = std::make_unique<qvtest::GitRepo>(root); }

  qvtest::TempHome home;
  fs::path root;
  std::unique_ptr<qvtest::GitRepo> repo;
};

TEST_F(Passes, FullPassThenUnchangedPassYieldsOnlyRepository) {
  git_init();
  write_file(root / "README.md", "# Hello\nworld\n");
  write_file(root / "notes.txt", "plain text\n");
  write_file(root / "docs/guide.md", "## Guide\n");
  write_file(root / ".gitignore", "*.log\n");
  write_file(root / "debug.log", "noise\n");
  write_file(root / ".hidden/x.md", "# hidden\n");

  ExtractResult first = sync();
  EXPECT_EQ(first.repo_id, "r1");
  EXPECT_EQ(first.root, root);
  EXPECT_EQ(as_set(first.changed), (std::set<std::string>{"README.md", "notes.txt", "docs/guide.md"}));
  EXPECT_EQ(keys_of(first.manifest), as_set(first.changed));
  for (const auto& [path, key] : first.manifest) {
    EXPECT_EQ(key.size(), 67u);
    EXPECT_EQ(key.substr(0, 3), "c3:");
  }
  EXPECT_EQ(first.files_total, 3u);
  EXPECT_EQ(first.files_changed, 3u);
  EXPECT_EQ(first.bytes_total, 14u + 11u + 9u);
  EXPECT_TRUE(first.deleted.empty());

  // Repository node first, then per file its node, the CONTAINS edge to it and the file's other
  // elements.
  ASSERT_FALSE(first.elements.empty());
  const auto& repo_node = first.elements[0].node();
  EXPECT_EQ(repo_node.id, "repo:r1");
  EXPECT_EQ(repo_node.props, qv::Json({{"name", "proj"}, {"path", root.string()}, {"repo_id", "r1"}}));
  std::vector<std::string> contained;
  for (size_t i = 1; i < first.elements.size(); ++i) {
    const auto& e = first.elements[i];
    if (e.is_node() || std::string(e.edge().rel) != model::CONTAINS) continue;
    EXPECT_EQ(e.edge().from, "repo:r1");
    ASSERT_TRUE(first.elements[i - 1].is_node());
    EXPECT_EQ(first.elements[i - 1].node().id, e.edge().to);
    contained.push_back(e.edge().to.substr(3));
  }
  EXPECT_EQ(contained, first.changed);

  ExtractResult second = run();
  EXPECT_EQ(second.elements.size(), 1u);
  EXPECT_TRUE(second.deleted.empty());
  EXPECT_TRUE(second.changed.empty());
  EXPECT_EQ(second.files_changed, 0u);
  EXPECT_EQ(second.files_unchanged, second.files_total);
  EXPECT_EQ(second.files_total, 3u);
  EXPECT_EQ(second.manifest, first.manifest);
}

TEST_F(Passes, EditDeleteAndRenameInFullPass) {
  git_init();
  write_file(root / "a.md", "# A\n");
  write_file(root / "b.md", "# B\n");
  write_file(root / "c.md", "# C\n");
  write_file(root / "sub/.gitignore", "hidden.md\n");
  sync();

  write_file(root / "a.md", "# A edited\n");
  fs::remove(root / "b.md");
  fs::rename(root / "c.md", root / "moved.md");
  write_file(root / "sub/hidden.md", "# ignored by a nested file\n");
  ExtractResult r = sync();
  EXPECT_EQ(as_set(r.changed), (std::set<std::string>{"a.md", "moved.md"}));
  EXPECT_THAT(r.deleted, ElementsAre("b.md", "c.md"));
  EXPECT_EQ(keys_of(r.manifest), (std::set<std::string>{"a.md", "moved.md"}));
  EXPECT_EQ(r.files_unchanged, 0u);

  // Files no longer eligible leave by deletion: everything gone.
  for (const char* f : {"a.md", "moved.md"}) fs::remove(root / f);
  ExtractResult empty = run();
  EXPECT_EQ(empty.elements.size(), 1u);
  EXPECT_TRUE(empty.manifest.empty());
  EXPECT_THAT(empty.deleted, ElementsAre("a.md", "moved.md"));
}

TEST_F(Passes, IgnoreManifestExtractsEverythingAndDeletesNothing) {
  write_file(root / "a.md", "# A\n");
  sync();
  fs::remove(root / "a.md");
  write_file(root / "b.md", "# B\n");
  ExtractResult full = run(std::nullopt, false, true);
  EXPECT_THAT(full.changed, ElementsAre("b.md"));
  EXPECT_TRUE(full.deleted.empty());
  ExtractResult scoped = run(std::vector<fs::path>{"b.md"}, false, true);
  EXPECT_EQ(keys_of(scoped.manifest), (std::set<std::string>{"b.md"}));
}

TEST_F(Passes, ChangedPathsPass) {
  git_init();
  write_file(root / ".gitignore", "gen/\n*.tmp.md\n");
  write_file(root / "src/a.md", "# A\n");
  write_file(root / "keep.md", "# K\n");
  write_file(root / "gone.md", "# G\n");
  write_file(root / "later.md", "# L\n");
  write_file(root / "turns-ignored.md", "# T\n");
  write_file(root / "nested/.gitignore", "n.md\n");
  write_file(root / "nested/n.md", "# N\n");
  write_file(root / "dir2/b.md", "# B\n");
  ExtractResult base = sync();
  ASSERT_EQ(keys_of(base.manifest), (std::set<std::string>{"src/a.md", "keep.md", "gone.md", "later.md",
                                                           "turns-ignored.md", "dir2/b.md"}));
  const fs::path root_link = root.parent_path() / "proj-link";
  fs::create_symlink(root, root_link);

  write_file(root / "src/a.md", "# A2\n");
  fs::remove(root / "gone.md");
  fs::rename(root / "later.md", root / "later.tmp.md");
  write_file(root / "gen/x.md", "# X\n");
  write_file(root / ".gitignore", "gen/\n*.tmp.md\nturns-ignored.md\ndir2/\n");
  const std::vector<fs::path> given = {
      "./src/a.md", "src\\a.md", root / "src" / "a.md",  // three names of one file
      "../x.md", ".git/config", ".quorvane/state", "/elsewhere/a.md", "src/../../x.md", "\\etc\\passwd",
      root_link / "src" / "a.md",  // below a non-canonical form of the root
      "gone.md", "dir2/b.md", "never-known.md", "later.tmp.md", "later.md", "gen/x.md", "nested/n.md", "turns-ignored.md", "gone.md",
  };
  ExtractResult r = run(given);
  // nested/n.md stays out as in the full pass: its folder's .gitignore names it.
  EXPECT_THAT(r.changed, ElementsAre("src/a.md", "src/a.md", "src/a.md"));
  // Known paths that are gone or ignored (by any ignore file the full pass obeys) are deleted in
  // the order given, repeats included; unknown ones are dropped.
  EXPECT_THAT(r.deleted, ElementsAre("gone.md", "dir2/b.md", "later.md", "turns-ignored.md", "gone.md"));
  EXPECT_EQ(keys_of(r.manifest), (std::set<std::string>{"src/a.md", "keep.md"}));
  EXPECT_EQ(r.manifest.at("keep.md"), base.manifest.at("keep.md"));
  EXPECT_EQ(r.files_total, 3u);

  // A removed folder given as one path deletes nothing.
  fs::remove_all(root / "src");
  EXPECT_TRUE(run(std::vector<fs::path>{"src"}).deleted.empty());
}

// A link's content is its target's: a pass over the changed or removed target takes the links
// that resolve to it too, and a link left dangling goes.
TEST_F(Passes, ChangedPathsPassTakesTheLinksToAChangedTarget) {
  git_init();
  write_file(root / "real/t.md", "# T\n");
  write_file(root / "other.md", "# O\n");
  fs::create_directories(root / "links");
  fs::create_symlink("../real/t.md", root / "links/alias.md");
  fs::create_symlink("../other.md", root / "links/other.md");
  ExtractResult base = sync();
  ASSERT_EQ(keys_of(base.manifest),
            (std::set<std::string>{"real/t.md", "other.md", "links/alias.md", "links/other.md"}));

  write_file(root / "real/t.md", "# T2\n");
  ExtractResult changed = sync(std::vector<fs::path>{"real/t.md"});
  EXPECT_THAT(changed.changed, ElementsAre("real/t.md", "links/alias.md"));
  EXPECT_EQ(changed.manifest.at("links/alias.md"), changed.manifest.at("real/t.md"));

  fs::remove(root / "real/t.md");
  ExtractResult gone = sync(std::vector<fs::path>{"real/t.md"});
  EXPECT_THAT(gone.deleted, ElementsAre("real/t.md", "links/alias.md"));
  EXPECT_EQ(keys_of(gone.manifest), (std::set<std::string>{"other.md", "links/other.md"}));
}

// A link whose target is missing stays out of the graph; a pass over the target (or a folder of
// targets) once it exists takes every such link too, and leaves ignored links and links to
// other files alone.
TEST_F(Passes, ChangedPathsPassTakesTheLinksToACreatedTarget) {
  git_init();
  write_file(root / ".gitignore", "ignored/\n");
  write_file(root / "keep.md", "# K\n");
  fs::create_directories(root / "links");
  fs::create_directories(root / "ignored");
  fs::create_symlink("../real/t.md", root / "links/alias.md");
  fs::create_symlink("../real/t.md", root / "ignored/alias.md");
  fs::create_symlink("../dir/deep/d.md", root / "links/deep.md");
  fs::create_symlink("../keep.md", root / "links/keep.md");
  ExtractResult base = sync();
  ASSERT_EQ(keys_of(base.manifest), (std::set<std::string>{"keep.md", "links/keep.md"}));

  write_file(root / "real/t.md", "# T\n");
  ExtractResult created = sync(std::vector<fs::path>{"real/t.md"});
  EXPECT_THAT(created.changed, ElementsAre("real/t.md", "links/alias.md"));
  EXPECT_EQ(created.manifest.at("links/alias.md"), created.manifest.at("real/t.md"));

  write_file(root / "dir/deep/d.md", "# D\n");
  ExtractResult folder = sync(std::vector<fs::path>{"dir"});
  EXPECT_THAT(folder.changed, ElementsAre("links/deep.md"));
  EXPECT_TRUE(folder.deleted.empty());
}

TEST_F(Passes, IncludeIgnoredPassesSkipEveryGitEntry) {
  git_init();
  write_file(root / ".gitignore", "ignored.md\n");
  write_file(root / "ignored.md", "# I\n");
  write_file(root / ".hidden/h.md", "# H\n");
  // A nested repository's own folder: its config may carry a token in a remote URL.
  write_file(root / "nested/.git/config", "[remote \"origin\"]\n\turl = https://user:token@example.invalid/x\n");
  write_file(root / "nested/.git/notes.md", "# not source\n");
  write_file(root / "nested/n.md", "# N\n");

  EXPECT_EQ(as_set(run(std::nullopt, true).changed),
            (std::set<std::string>{".gitignore", "ignored.md", ".hidden/h.md", "nested/n.md"}));
  ExtractResult scoped = run(std::vector<fs::path>{"ignored.md", ".hidden/h.md", "nested/.git/config",
                                                   root / "nested/.git/notes.md", ".git/config", ".git", "nested/n.md"},
                             true);
  EXPECT_THAT(scoped.changed, ElementsAre("ignored.md", ".hidden/h.md", "nested/n.md"));
  // Without include_ignored the root .gitignore and hidden names still rule the same paths out.
  EXPECT_THAT(run(std::vector<fs::path>{"ignored.md", ".hidden/h.md", "nested/n.md"}).changed,
              ElementsAre("nested/n.md"));
}

TEST_F(Passes, ChangedPathsPassInPlainFolder) {
  write_file(root / "a.md", "# A\n");
  write_file(root / "big.md", "# small for now\n");
  sync();
  write_file(root / "big.md", std::string(2 * 1024 * 1024 + 1, 'x'));
  write_file(root / "node_modules/dep.md", "# dep\n");
  ExtractResult r = run(std::vector<fs::path>{"big.md", "a.md", "node_modules/dep.md"});
  EXPECT_THAT(r.deleted, ElementsAre("big.md"));
  EXPECT_TRUE(r.changed.empty());
  EXPECT_EQ(r.files_unchanged, 1u);
  EXPECT_EQ(keys_of(r.manifest), (std::set<std::string>{"a.md"}));
}

TEST_F(Passes, SymlinksOutsideTheRootAreNeverRead) {
  git_init();
  fs::path outside = home.make_dir("outside");
  write_file(outside / "credentials-like.md", "# secret\n");
  write_file(outside / "dir/inner.md", "# inner\n");
  write_file(root / "real.md", "# Real\n");
  fs::create_symlink(outside / "credentials-like.md", root / "notes.md");
  fs::create_symlink(root / "real.md", root / "alias.md");
  fs::create_symlink(outside / "dir", root / "linked");
  fs::create_symlink(root / "missing.md", root / "dangling.md");
  write_file(root / "sub/inner.md", "# Inner\n");
  fs::create_symlink(root / "sub", root / "sublink");

  // Links to files count under their own name; a link to a folder is never descended.
  ExtractResult full = sync();
  EXPECT_EQ(as_set(full.changed), (std::set<std::string>{"real.md", "alias.md", "sub/inner.md"}));

  // Known under the link's name, then pointed outside: the scoped pass deletes it.
  fs::remove(root / "alias.md");
  fs::create_symlink(outside / "credentials-like.md", root / "alias.md");
  ExtractResult scoped = run(std::vector<fs::path>{"notes.md", "alias.md", "linked/inner.md", "dangling.md"});
  EXPECT_TRUE(scoped.changed.empty());
  EXPECT_THAT(scoped.deleted, ElementsAre("alias.md"));
  ExtractResult again = run();
  EXPECT_TRUE(again.changed.empty());
  EXPECT_THAT(again.deleted, ElementsAre("alias.md"));
}

TEST_F(Passes, PlainFolderRulesDifferFromCheckout) {
  write_file(root / "main.md", "# M\n");
  write_file(root / "node_modules/dep/index.md", "# dep\n");
  write_file(root / "build/out.md", "# out\n");
  write_file(root / ".cache/c.md", "# c\n");
  write_file(root / ".env", "TOKEN=x\n");
  write_file(root / ".gitignore", "ignored.md\n");
  write_file(root / "ignored.md", "# i\n");
  write_file(root / "big.md", std::string(2 * 1024 * 1024 + 1, 'x'));

  EXPECT_TRUE(extract::is_plain_folder(root));
  EXPECT_EQ(as_set(run().changed), (std::set<std::string>{"main.md"}));
  // Everything walked with include_ignored, but secrets still never.
  EXPECT_EQ(as_set(run(std::nullopt, true).changed),
            (std::set<std::string>{"main.md", "node_modules/dep/index.md", "build/out.md", ".cache/c.md", "ignored.md",
                                   ".gitignore"}));

  // In a checkout only the ignore files decide; ".git" itself is never walked.
  git_init();
  EXPECT_FALSE(extract::is_plain_folder(root));
  EXPECT_EQ(as_set(run().changed),
            (std::set<std::string>{"main.md", "node_modules/dep/index.md", "build/out.md", "big.md"}));
  EXPECT_EQ(as_set(run(std::nullopt, true).changed),
            (std::set<std::string>{"main.md", "node_modules/dep/index.md", "build/out.md", ".cache/c.md",
                                   "ignored.md", "big.md", ".gitignore"}));
}

TEST_F(Passes, FirstBytesDecideHeaderLanguagesInBothPasses) {
  write_file(root / "c.h", "int f(void);\n");
  write_file(root / "cpp.h", "namespace a { int f(); }\n");
  write_file(root / "late.h", std::string(8192, '\n') + "namespace x {}\n");
  write_file(root / "objc.m", "#import <Foundation/Foundation.h>\n");
  write_file(root / "fn.m", "function y = f(x)\n  y = x;\nend\n");
  write_file(root / "rules.pl", "anc(X, Y) :- parent(X, Y).\n");
  auto langs = [](const ExtractResult& r) {
    std::map<std::string, std::string> out;
    for (const auto& e : r.elements)
      if (e.is_node() && std::string(e.node().label) == model::CODE_FILE)
        out[e.node().props["path"].get<std::string>()] = e.node().props["lang"].get<std::string>();
    return out;
  };
  const std::map<std::string, std::string> expected = {{"c.h", "c"},         {"cpp.h", "cpp"},
                                                       {"late.h", "c"},      {"objc.m", "objectivec"},
                                                       {"fn.m", "matlab"},   {"rules.pl", "prolog"}};
  EXPECT_EQ(langs(sync()), expected);
  EXPECT_EQ(run().files_unchanged, expected.size());
  std::vector<fs::path> all;
  for (const auto& [path, l] : expected) all.emplace_back(path);
  EXPECT_EQ(langs(run(all, false, true)), expected);
}

TEST_F(Passes, OutputOrderDoesNotDependOnThreadCount) {
  // Parsed languages too, so that every worker's own parsers take part, and calls between files.
  for (int d = 0; d < 12; ++d)
    for (int f = 0; f < 25; ++f) {
      fs::path dir = root / ("d" + std::to_string(d));
      std::string n = std::to_string(d * 100 + f);
      switch (f % 3) {
        case 0:
          write_file(dir / ("f" + n + ".md"), "# File " + n + "\n" + std::string(static_cast<size_t>(f * 97 % 400), 'x') + "\n");
          break;
        case 1:
          write_file(dir / ("f" + n + ".py"), "def fn_" + n + "():\n    return fn_" + std::to_string(d * 100 + f - 3) + "()\n");
          break;
        default:
          write_file(dir / ("f" + n + ".ts"), "export function ts_" + n + "(): number { return 1; }\n");
      }
    }
  const size_t saved = pool::threads();
  pool::set_threads(1);
  ExtractResult one = run();
  pool::set_threads(8);
  ExtractResult many = run();
  pool::set_threads(saved);
  EXPECT_EQ(one.changed.size(), 300u);
  size_t calls = 0;
  for (const auto& e : one.elements) calls += !e.is_node() && std::string(e.edge().rel) == model::CALLS;
  EXPECT_GT(calls, 0u);
  // CALLS edges close the list: none of them precedes a file's own elements.
  size_t first_call = one.elements.size();
  for (size_t i = 0; i < one.elements.size() && first_call == one.elements.size(); ++i)
    if (!one.elements[i].is_node() && std::string(one.elements[i].edge().rel) == model::CALLS) first_call = i;
  EXPECT_EQ(one.elements.size() - first_call, calls);
  EXPECT_EQ(one.changed, many.changed);
  EXPECT_EQ(dump(one.elements), dump(many.elements));
  EXPECT_EQ(one.manifest, many.manifest);
}

TEST_F(Passes, APassWithoutStatCacheStartsWithTheLargestFilesAndKeepsWalkOrder) {
  const std::vector<std::pair<std::string, size_t>> files = {
      {"a/small.py", 10}, {"a/large.py", 5000}, {"b/mid.py", 800}, {"c/huge.py", 20000}, {"c/tiny.py", 1}};
  for (const auto& [rel, size] : files) write_file(root / rel, std::string(size, '#') + "\n");
  std::vector<std::string> started;
  std::mutex lock;
  auto fn = [&](const extract::WorkItem& item) -> std::optional<extract::FileOut> {
    {
      std::lock_guard<std::mutex> g(lock);
      started.push_back(item.rel);
    }
    extract::FileOut out;
    out.rel = item.rel;
    return out;
  };
  const size_t saved = pool::threads();
  pool::set_threads(1);
  auto sized = extract::walk_pass_largest_first(root, false, fn);
  pool::set_threads(saved);
  EXPECT_THAT(started, ElementsAre("c/huge.py", "a/large.py", "b/mid.py", "a/small.py", "c/tiny.py"));
  std::vector<std::string> walked, in_walk_order;
  for (const auto& w : sized) walked.push_back(w.item.rel);
  for (const auto& f : extract::walk_pass(root, false, fn)) in_walk_order.push_back(f.rel);
  EXPECT_EQ(walked, in_walk_order);
  EXPECT_EQ(walked.size(), files.size());
}

TEST_F(Passes, RepositoryNodeAndRootErrors) {
  ExtractOptions o;
  o.root = root / ".." / "proj";
  o.only_paths = std::vector<fs::path>{};
  o.branch = "main";
  o.commit_sha = "abc";
  o.synced_at = "2024-01-02T03:04:05Z";
  o.working_tree_dirty = false;
  auto r = extract::extract_repo(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->repo_id, "proj");
  EXPECT_EQ(r->elements[0].node().props,
            qv::Json({{"branch", "main"}, {"commit_sha", "abc"}, {"name", "proj"}, {"path", root.string()},
                      {"repo_id", "proj"}, {"synced_at", "2024-01-02T03:04:05Z"}, {"working_tree_dirty", false}}));
  o.repo_id = "";
  EXPECT_EQ(extract::extract_repo(o)->elements[0].node().id, "repo:");

  ExtractOptions slash;
  slash.root = "/";
  slash.only_paths = std::vector<fs::path>{};
  EXPECT_EQ(extract::extract_repo(slash)->elements[0].node().props["name"], "repo");

  ExtractOptions missing;
  missing.root = root / "nope";
  auto err = extract::extract_repo(missing);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().chain(), ElementsAre("repo path", "No such file or directory"));
}

}  // namespace
