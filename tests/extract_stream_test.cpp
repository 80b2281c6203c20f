// The streamed pass against the pass that holds everything: the same elements in the same
// order, the same deletions, manifest and counts, whatever the thread count and the window.

#include "extract/stream.hpp"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "extract/pool.hpp"
#include "support/git_repo.hpp"
#include "support/temp_home.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using qvtest::write_file;

// One line per element, so that a difference names its element.
std::string dump(std::span<const model::Element> els) {
  std::string out;
  for (const auto& e : els) out += json::compact(model::to_json(e)) + "\n";
  return out;
}

struct Drained {
  std::string elements;
  size_t batches = 0;
};

// Pulls batches until an empty one, which marks the end, or until a failure. A failure is recorded
// without stopping the test, and the text gathered so far is returned. Batch boundaries vanish in
// the joined text, so streams cut up by different windows can be compared directly.
Drained drain(extract::PassStream& s) {
  Drained d;
  for (;;) {
    auto batch = s.next_batch();
    EXPECT_TRUE(batch.ok()) << (batch.ok() ? "" : batch.error().to_string());
    if (!batch.ok() || batch->empty()) return d;
    ++d.batches;
    d.elements += dump(*batch);
  }
}

// SetUp writes a fresh tree of 31 small files under a temporary home, and the tests edit or delete
// some of them. options() describes a pass over that tree, and expect_same() runs it both ways.
class Streamed : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::pin_git_env();
    // canonical() needs an existing path, so the directory is made first. It resolves symbolic
    // links, which keeps the root the same if it is resolved again.
    root = fs::canonical(home.make_dir("proj"));
    write_file(root / "src/a.py", "def alpha():\n    return beta()\n\n\ndef beta():\n    return 1\n");
    write_file(root / "src/b.py", "import a\n\n\ndef gamma():\n    return alpha() + delta()\n");
    write_file(root / "lib/util.js",
               "// " + std::string(130, 'c') + "\nfunction f() {\n  return g();\n}\nfunction g() {\n  return 1;\n}\n");
    write_file(root / "docs/readme.md", "# Title\n\nWords.\n\n## More\n\nText.\n");
    write_file(root / "include/x.h", "static inline int hx(void) { return 1; }\nint hy(void);\n");
    write_file(root / "data.json", "{\"a\": 1}\n");
    std::string big;
    // A chain of calls within one file: f0 calls f1, and so on up to f119, which calls f120,
    // defined nowhere. The text passes 4 KB, far more than the smallest byte windows used below.
    for (int i = 0; i < 120; ++i)
      big += "int f" + std::to_string(i) + "(int x) {\n  return f" + std::to_string(i + 1) + "(x) + 1;\n}\n";
    write_file(root / "big.c", big);
    // The same kind of chain, but across files: M0 in m0.go calls M1 in m1.go, and M23 calls M24,
    // which no file defines.
    for (int i = 0; i < 24; ++i)
      write_file(root / ("pkg/m" + std::to_string(i) + ".go"),
                 "package pkg\n\nfunc M" + std::to_string(i) + "() int {\n\treturn M" + std::to_string(i + 1) +
                     "()\n}\n");
  }
  // The thread count outlives a test, so it goes back to 0, one per processor, before the next
  // one.
  void TearDown() override { pool::set_threads(0); }

  // Without a path list this describes a full pass. Branch, time and dirty flag are fixed, so two
  // passes cannot differ through the clock or the state of git.
  extract::ExtractOptions options(std::optional<std::vector<fs::path>> only = std::nullopt) const {
    extract::ExtractOptions o;
    o.root = root;
    o.state_dir = config::RepoIdentity::resolve(root).state_dir;
    o.repo_id = "r1";
    o.only_paths = std::move(only);
    o.branch = "main";
    o.synced_at = "2026-01-02T03:04:05Z";
    o.working_tree_dirty = false;
    return o;
  }

  // The pass that holds every element, and the streamed one, compared field by field.
  void expect_same(const extract::ExtractOptions& o, extract::Window window) {
    auto whole = extract::extract_repo(o);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next run.
    ASSERT_TRUE(whole.ok());
    auto s = extract::PassStream::open(o, window);
    ASSERT_TRUE(s.ok());
    const extract::ExtractResult& plan = (*s)->plan();
    EXPECT_EQ(plan.repo_id, whole->repo_id);
    EXPECT_EQ(plan.root, whole->root);
    EXPECT_EQ(plan.deleted, whole->deleted);
    EXPECT_EQ(plan.changed, whole->changed);
    EXPECT_EQ(plan.manifest, whole->manifest);
    EXPECT_EQ(plan.files_total, whole->files_total);
    EXPECT_EQ(plan.files_unchanged, whole->files_unchanged);
    EXPECT_EQ(plan.files_changed, whole->files_changed);
    EXPECT_EQ(plan.bytes_total, whole->bytes_total);
    EXPECT_EQ(plan.files_read, whole->files_read);
    Drained d = drain(**s);
    EXPECT_EQ(d.elements, dump(whole->elements));
    // Read after the drain, because a file can turn out to differ from its planned hash when it is
    // extracted, and the final manifest then departs from the plan.
    EXPECT_EQ((*s)->final_manifest(), whole->manifest);
    EXPECT_EQ((*s)->final_stats().entries, whole->stats.entries);
    // The first run after a clear sets the reference and so matches itself; later runs are held to
    // it.
    if (reference.empty()) reference = d.elements;
    EXPECT_EQ(d.elements, reference) << "differs from the first thread count's";
  }

  qvtest::TempHome home;
  fs::path root;
  std::string reference;
};

TEST_F(Streamed, SameElementsInTheSameOrderWithAnyThreadCountAndWindow) {
  struct Pass {
    const char* name;
    std::function<void()> before;
    std::optional<std::vector<fs::path>> only;
  };
  // The order matters, because the passes share one tree. The third still sees the manifest
  // committed by the second, the edited a.py and the missing m3.go. Its list also holds a
  // duplicate, a "./" prefix and a path that never existed.
  const Pass passes[] = {
      {"first full pass", [] {}, std::nullopt},
      {"full pass after a sync, an edit and a deletion",
       [&] {
         // Commits the manifest of the untouched tree, as after a sync, so that the edit and the
         // removal below are differences from a recorded state.
         auto first = extract::extract_repo(options());
         ASSERT_TRUE(first.ok());
         ASSERT_TRUE(manifest::commit_manifest(config::RepoIdentity::resolve(root).state_dir, first->manifest).ok());
         write_file(root / "src/a.py", "def alpha():\n    return 2\n");
         fs::remove(root / "pkg/m3.go");
       },
       std::nullopt},
      {"changed-paths pass", [] {},
       std::vector<fs::path>{"src/a.py", "pkg/m3.go", "./lib/util.js", "never-there.py", "big.c", "src/a.py"}},
  };
  // A window lists bytes, files and bytes extracted at once, in that order; members left out keep
  // their defaults.
  const struct {
    size_t threads;
    extract::Window window;
  } runs[] = {
      {1, {}},
      {1, {1, 1}},  // one file ahead, whatever its size: every file waits for the caller
      {2, {}},
      {2, {64, 3}},
      {8, {}},
      {8, {1, 1}},
      {8, {1u << 20, 0, 2}},  // one file extracted at a time, two when the awaited one joins
      {8, {64, 3, 100}},
      {0, {}},  // one per processor
  };
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.name);
    pass.before();
    // The tree has just changed, so the elements of the previous pass no longer serve as a
    // reference.
    reference.clear();
    for (const auto& run : runs) {
      SCOPED_TRACE("threads " + std::to_string(run.threads) + ", window " + std::to_string(run.window.bytes) +
                   " bytes / " + std::to_string(run.window.files) + " files / " +
                   std::to_string(run.window.extracting) + " bytes at once");
      pool::set_threads(run.threads);
      expect_same(options(pass.only), run.window);
    }
  }
}

// A pass cut short after any chunk leaves the service no edge from the repository to a file node
// it was not sent: the node comes first, in the streamed pass and in the whole one.
TEST_F(Streamed, TheRepositorysEdgeToAFileFollowsTheFileNode) {
  auto whole = extract::extract_repo(options());
  ASSERT_TRUE(whole.ok());
  auto s = extract::PassStream::open(options(), {1, 1});
  ASSERT_TRUE(s.ok());
  std::vector<model::Element> streamed;
  for (;;) {
    auto batch = (*s)->next_batch();
    ASSERT_TRUE(batch.ok());
    if (batch->empty()) break;
    streamed.insert(streamed.end(), batch->begin(), batch->end());
  }
  for (const auto* pass : {&whole->elements, &streamed}) {
    std::set<std::string> sent;
    size_t edges = 0;
    for (const auto& e : *pass) {
      const qv::Json j = model::to_json(e);
      if (j.value("kind", "") == "node") {
        // Nodes are noted as they come, so an edge passes only if its target was sent earlier, not
        // merely somewhere in the pass.
        sent.insert(j.value("id", ""));
      } else if (j.value("rel", "") == model::CONTAINS && j.value("from", "") == "repo:r1") {
        ++edges;
        EXPECT_TRUE(sent.count(j.value("to", ""))) << "an edge before its file node: " << j.dump();
      }
    }
    // Without this count, a pass that sent no such edges would satisfy the loop.
    EXPECT_EQ(edges, whole->changed.size());
  }
}

TEST_F(Streamed, AFileChangedOrRemovedAfterItsHashIsSentAsReadAndRecordedSo) {
  auto s = extract::PassStream::open(options(), {1, 1});
  ASSERT_TRUE(s.ok());
  const manifest::Entries hashed = (*s)->plan().manifest;
  ASSERT_TRUE(hashed.count("src/a.py") && hashed.count("src/b.py"));
  // Nothing is extracted before the first batch is asked for.
  const std::string edited = "def renamed():\n    return 3\n";
  write_file(root / "src/a.py", edited);
  fs::remove(root / "src/b.py");
  Drained d = drain(**s);
  EXPECT_NE(d.elements.find("r1:src/a.py#renamed@L1"), std::string::npos);
  EXPECT_EQ(d.elements.find("r1:src/a.py#alpha@L1"), std::string::npos);
  // The closing quote limits the match to the file's own id; an id such as "r1:src/b.py#gamma@L4"
  // would not match.
  EXPECT_EQ(d.elements.find("\"r1:src/b.py\""), std::string::npos);
  EXPECT_EQ((*s)->plan().manifest, hashed);
  manifest::Entries want = hashed;
  // The edited file is recorded under the hash of the bytes actually read, while the removed one
  // keeps an entry with a marker in place of its hash.
  want["src/a.py"] = "c3:" + text::blake3_hex(edited);
  want["src/b.py"] = extract::NOT_SENT_KEY;
  EXPECT_EQ((*s)->final_manifest(), want);
  EXPECT_FALSE((*s)->final_stats().entries.count("src/a.py"));
  EXPECT_FALSE((*s)->final_stats().entries.count("src/b.py"));
  EXPECT_TRUE((*s)->final_stats().entries.count("big.c"));
}

TEST_F(Streamed, AStreamLeftEarlyStopsItsWorkers) {
  for (size_t threads : {1, 8}) {
    SCOPED_TRACE(threads);
    pool::set_threads(threads);
    auto s = extract::PassStream::open(options(), {1, 2});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->next_batch().ok());
    auto second = (*s)->next_batch();
    ASSERT_TRUE(second.ok());
    // A second batch with content shows that the stream had not reached its end when it is
    // dropped.
    EXPECT_FALSE(second->empty());
    s->reset();  // returns once the files in flight are done
    // The pool serves the next pass as before.
    expect_same(options(), {});
  }
}

}  // namespace
