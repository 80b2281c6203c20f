/*
 * These tests write sync records for a repository, read them back and compare the result with the
 * value that went in. A record is rendered to JSON text, stored in the state folder that the
 * resolved repository identity points to, and loaded or parsed from there. Text that does not hold
 * a valid record reads as an empty one, while a store that cannot create its folder reports an
 * error. The temporary home has to exist before an identity is resolved, because the registry and
 * state folders lie under it.
 */
#include "bin/quorvane-sync/config/sync_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "extract/manifest.hpp"
#include "identity/repo_key.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using config::SyncState;
using qvtest::read_text;
using qvtest::ScopedEnv;
using qvtest::TempDir;
using qvtest::TempHome;
using qvtest::write_file;

SyncState full_record() {
  SyncState s;
  s.branch = "main";
  s.commit_sha = "abc123";
  s.synced_at = "2025-01-02T03:04:05Z";
  s.last_elements = 42;
  s.last_deletes = 3;
  // The largest unsigned 64-bit value, so a round trip through a double or a signed integer would
  // change it and fail the comparison.
  s.total_elements = 18446744073709551615ull;
  return s;
}

TEST(SyncState, RoundTripsInTheRegisteredBucket) {
  TempHome home;
  const fs::path repo = home.make_dir("repo");
  // The registry entry has to be on disk before the identity is resolved, since it supplies the id
  // that names the state folder.
  write_file(repo_key::repos_registry_path(),
             "{\"" + repo_key::canonical_key(repo) + "\": {\"repo_id\": \"r-1\"}}");
  ASSERT_TRUE(full_record().store(config::RepoIdentity::resolve(repo)).ok());
  // The id "r-1" becomes the folder name "r_1".
  const fs::path file = repo_key::repo_state_root(repo) / "r_1" / "sync-state.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(SyncState::load(config::RepoIdentity::resolve(repo)), full_record());
  // The record must be alone in its folder, so a temporary file left behind by the store fails
  // here.
  for (const auto& e : fs::directory_iterator(file.parent_path())) EXPECT_EQ(e.path(), file);
}

TEST(SyncState, FileLayout) {
  // Unset text fields are written as null, but an unset total is left out altogether.
  SyncState bare;
  bare.last_elements = 5;
  EXPECT_EQ(bare.render(),
            "{\n  \"branch\": null,\n  \"commit_sha\": null,\n  \"synced_at\": null,\n"
            "  \"last_elements\": 5,\n  \"last_deletes\": 0\n}");
  SyncState with_total = full_record();
  with_total.total_elements = 7;
  EXPECT_EQ(with_total.render(),
            "{\n  \"branch\": \"main\",\n  \"commit_sha\": \"abc123\",\n  \"synced_at\": "
            "\"2025-01-02T03:04:05Z\",\n  \"last_elements\": 42,\n  \"last_deletes\": 3,\n"
            "  \"total_elements\": 7\n}");
}

TEST(SyncState, DamagedFilesReadAsTheEmptyRecord) {
  struct Case {
    const char* what;
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"counts only", R"({"last_elements": 1, "last_deletes": 2})", true},
      {"unknown members and null total", R"({"last_elements": 1, "last_deletes": 2, "x": {}, "total_elements": null})", true},
      {"empty object", "{}", false},
      {"missing deletes", R"({"last_elements": 1})", false},
      {"negative count", R"({"last_elements": -1, "last_deletes": 2})", false},
      {"fractional count", R"({"last_elements": 1.5, "last_deletes": 2})", false},
      {"numeric branch", R"({"branch": 3, "last_elements": 1, "last_deletes": 2})", false},
      {"cut off", "{\n  \"branch\": \"ma", false},
      {"array", "[]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SyncState s = SyncState::parse(c.text);
    // Valid rows all hold the counts 1 and 2. A refused row must give 0 for both, even where one
    // of its counts was readable.
    EXPECT_EQ(s.last_elements, c.valid ? 1u : 0u);
    EXPECT_EQ(s.last_deletes, c.valid ? 2u : 0u);
    EXPECT_FALSE(s.total_elements);
  }
  TempHome home;
  EXPECT_EQ(SyncState::load(config::RepoIdentity::resolve(home.make_dir("never-synced"))), SyncState{});
}

// A reader that opened the old record keeps reading it whole while a new one replaces it.
TEST(SyncState, StoreReplacesTheFileWhole) {
  TempHome home;
  const fs::path repo = home.make_dir("repo");
  ASSERT_TRUE(full_record().store(config::RepoIdentity::resolve(repo)).ok());
  const fs::path file = config::RepoIdentity::resolve(repo).state_file(SyncState::FILE_NAME);
  // Opened before the second store but read only after it. A store that truncated the file in
  // place would show this reader the new text.
  std::ifstream old_reader(file, std::ios::binary);
  SyncState next;
  next.last_elements = 1;
  ASSERT_TRUE(next.store(config::RepoIdentity::resolve(repo)).ok());
  std::stringstream old_text;
  old_text << old_reader.rdbuf();
  EXPECT_EQ(old_text.str(), full_record().render());
  EXPECT_EQ(read_text(file), next.render());
}

TEST(SyncState, StoreReportsAFolderItCannotCreate) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  // HOME names a regular file, so no state folder can be made beneath it.
  ScopedEnv home("HOME", (dir.path() / "file").string());
  EXPECT_FALSE(full_record().store(config::RepoIdentity::resolve(dir.path())).ok());
}

}  // namespace
