/*
 * Checks the push history kept for a repository in one JSON state file: records go in newest
 * first, the list is cut to ten, and the file is replaced as a whole. append and load find the
 * file through the repository's identity; render and parse work on text alone. Some tests write
 * odd or damaged contents straight into the file, then look at what load returns and what the next
 * append leaves behind. The fixture gives each test its own home and repository, so no records
 * carry over.
 */
#include "bin/quorvane-sync/upload/history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "extract/manifest.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

using history::HistoryRecord;

namespace {

class History : public ::testing::Test {
 protected:
  // Resolved through the same identity as append and load use, so what a test writes here is what
  // they read.
  std::filesystem::path file() const { return config::RepoIdentity::resolve(repo).state_file(history::FILE_NAME); }
  // A successful push with five different totals, so that two swapped fields would show: 5
  // elements, 1 delete, 2 batches, 7 nodes, 9 relationships. The start is a fixed text but the
  // duration comes from the clock, so a test that compares bytes sets it itself.
  HistoryRecord rec(const std::string& kind) const {
    push_router::PushTotals t{5, 1, 2, 7, 9};
    return HistoryRecord::push_ok(kind, "2025-03-04T05:06:07Z", std::chrono::steady_clock::now(), t);
  }

  qvtest::TempHome home;
  std::filesystem::path repo = home.make_dir("repo");
};

TEST_F(History, KeepsTheNewestTenNewestFirst) {
  for (int i = 0; i < 3; ++i) history::append(config::RepoIdentity::resolve(repo), rec("k" + std::to_string(i)));
  auto three = history::load(config::RepoIdentity::resolve(repo));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].kind, "k2");
  history::append(config::RepoIdentity::resolve(repo), rec("k3"));
  EXPECT_EQ(history::load(config::RepoIdentity::resolve(repo)).size(), 4u);
  for (int i = 4; i < 11; ++i) history::append(config::RepoIdentity::resolve(repo), rec("k" + std::to_string(i)));
  auto all = history::load(config::RepoIdentity::resolve(repo));
  // Eleven records, k0 to k10, went in; the oldest, k0, fell out.
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front().kind, "k10");
  EXPECT_EQ(all.back().kind, "k1");
  // Rewritten through a temporary and a rename (a new file each time), nothing left beside it.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  history::append(config::RepoIdentity::resolve(repo), rec("k11"));
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // The temporary exists beside the old file until the rename, so the two cannot share an inode
  // number. Writing in place would keep it.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(history::load(config::RepoIdentity::resolve(repo)).front().kind, "k11");
  size_t siblings = 0;
  for (const auto& e : std::filesystem::directory_iterator(file().parent_path())) siblings += e.path() != file();
  EXPECT_EQ(siblings, 0u);
}

// Pins the exact bytes: two-space indents, no newline at the end, and no key for the error that is
// not set.
TEST_F(History, RecordsAreWrittenInFieldOrder) {
  auto r = HistoryRecord::with_files(rec("files"), {"a.py", "b.py"});
  r.branch = "main";
  r.commit_sha = "abc";
  r.finished_at = "2025-03-04T05:06:08Z";
  r.duration_ms = 1234;
  EXPECT_EQ(history::render({r}),
            "[\n  {\n    \"kind\": \"files\",\n    \"started_at\": \"2025-03-04T05:06:07Z\",\n"
            "    \"finished_at\": \"2025-03-04T05:06:08Z\",\n    \"duration_ms\": 1234,\n    \"elements\": 5,\n"
            "    \"deletes\": 1,\n    \"batches\": 2,\n    \"nodes_created\": 7,\n    \"relationships_created\": 9,\n"
            "    \"branch\": \"main\",\n    \"commit_sha\": \"abc\",\n    \"ok\": true,\n"
            "    \"files\": [\n      \"a.py\",\n      \"b.py\"\n    ],\n    \"files_total\": 2\n  }\n]");
  // Reading the text back must give an equal record, so a field that is written but not parsed
  // would show here.
  EXPECT_EQ(history::parse(history::render({r})), std::vector<HistoryRecord>{r});
}

// One fault anywhere discards the whole list, not just the bad record, and the next append starts
// afresh with its own record.
TEST_F(History, DamagedFilesLoadAsEmptyAndAreReplaced) {
  // Holds just the keys a record needs, so each case below breaks one thing. Cutting the last
  // character drops the closing brace to add a key; the split at 10 puts the bad byte inside the
  // value of "kind", after its f.
  const std::string valid =
      R"({"kind":"files","started_at":"s","finished_at":"f","duration_ms":1,"elements":0,"deletes":0,"batches":0,"ok":true})";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"an object", valid},
      {"record without ok", R"([{"kind":"files","started_at":"s","finished_at":"f","duration_ms":1,"elements":0,"deletes":0,"batches":0}])"},
      {"files null", "[" + valid.substr(0, valid.size() - 1) + R"(,"files":null}])"},
      {"duplicate key", "[" + valid.substr(0, valid.size() - 1) + R"(,"ok":false}])"},
      {"count of the wrong type", R"([{"kind":"files","started_at":"s","finished_at":"f","duration_ms":-1,"elements":0,"deletes":0,"batches":0,"ok":true}])"},
      {"text after the array", "[" + valid + "] x"},
      {"invalid UTF-8", "[" + valid.substr(0, 10) + "\xff" + valid.substr(10) + "]"},
      {"byte-order mark", "\xEF\xBB\xBF[" + valid + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::write_file(file(), c.text);
    EXPECT_TRUE(history::load(config::RepoIdentity::resolve(repo)).empty());
    history::append(config::RepoIdentity::resolve(repo), rec("new"));
    auto after = history::load(config::RepoIdentity::resolve(repo));
    // One record, not two: nothing from the damaged text is carried over.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].kind, "new");
  }
}

// A null optional key reads as a missing one, and a key the program does not know does not make
// the file damaged.
TEST_F(History, OptionalKeysNullOrMissingAndUnknownKeysDropped) {
  qvtest::write_file(file(), R"([
  {"kind":"git","started_at":"s","finished_at":"f","duration_ms":1,"elements":2,"deletes":0,"batches":1,
   "nodes_created":null,"ok":true,"extra":{"a":1},"error":null}
])");
  auto loaded = history::load(config::RepoIdentity::resolve(repo));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].nodes_created);
  EXPECT_FALSE(loaded[0].branch);
  history::append(config::RepoIdentity::resolve(repo), rec("files"));
  std::string text = qvtest::read_text(file());
  // The old record was written again by the append, this time without its unknown key and without
  // nulls.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_EQ(history::load(config::RepoIdentity::resolve(repo)).size(), 2u);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(History, Constructors) {
  std::vector<std::string> paths;
  for (int i = 0; i < 45; ++i) paths.push_back("p" + std::to_string(i));
  auto withf = HistoryRecord::with_files(rec("files"), paths);
  // Of 45 paths the first 30 are kept, p0 to p29, while files_total still says 45.
  ASSERT_EQ(withf.files.size(), 30u);
  EXPECT_EQ(withf.files.back(), "p29");
  EXPECT_EQ(withf.files_total, 45u);
  const HistoryRecord plain = rec("files");
  // An empty list leaves the record unchanged: files_total stays absent instead of becoming 0.
  EXPECT_EQ(HistoryRecord::with_files(plain, {}), plain);
  EXPECT_FALSE(HistoryRecord::with_files(plain, {}).files_total);

  std::string wide;
  // The letter takes two bytes in UTF-8, so the text is 2000 bytes long. The 600 bytes kept below
  // are 300 whole letters.
  for (int i = 0; i < 1000; ++i) wide += "ü";
  auto err = HistoryRecord::push_err("initial", "t", std::chrono::steady_clock::now() + std::chrono::hours(1), wide);
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.duration_ms, 0u);  // a start reading later than now
  EXPECT_EQ(err.error->size(), 600u);
  // A failed push has zero in its plain counts, but no value at all for what the server created.
  EXPECT_EQ(err.elements + err.deletes + err.batches, 0u);
  EXPECT_FALSE(err.nodes_created);

  auto ok = rec("files");
  EXPECT_EQ(ok.nodes_created, 7u);
  EXPECT_EQ(ok.relationships_created, 9u);
  EXPECT_EQ(ok.batches, 2u);
  EXPECT_TRUE(ok.ok);
}

}  // namespace
