// The manifest file's bytes, its tolerant loading, and the per-repository state buckets.

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "extract/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "identity/repo_key.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using manifest::Entries;
using manifest::Manifest;
using qvtest::write_file;

const std::string KEY_A = "c3:" + std::string(64, 'a');
const std::string KEY_B = "c3:" + std::string(64, 'b');

TEST(ManifestFormat, ExactBytes) {
  struct Case {
    Entries entries;
    std::string text;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{{"a.rs", KEY_A}}, "{\n  \"a.rs\": \"" + KEY_A + "\"\n}"},
      {{{"b.rs", KEY_B}, {"a.rs", KEY_A}}, "{\n  \"a.rs\": \"" + KEY_A + "\",\n  \"b.rs\": \"" + KEY_B + "\"\n}"},
      {{{"q\"b\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9/x", "k"}},
       "{\n  \"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9/x\": \"k\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(manifest::render(c.entries), c.text);
  }
  // Byte order of paths, not locale or length order.
  Entries e{{"b", "1"}, {"B", "2"}, {"\xc3\xa9", "3"}, {"a/b", "4"}, {"a.b", "5"}};
  EXPECT_EQ(manifest::render(e), "{\n  \"B\": \"2\",\n  \"a.b\": \"5\",\n  \"a/b\": \"4\",\n  \"b\": \"1\",\n  \"\xc3\xa9\": \"3\"\n}");
}

class StateDirs : public ::testing::Test {
 protected:
  void SetUp() override { repo = home.make_dir("repo"); }
  void registry(const std::string& entry_json) {
    qv::Json doc = qv::Json::object();
    doc[repo_key::canonical_key(repo)] = qv::Json::parse(entry_json);
    write_file(repo_key::repos_registry_path(), doc.dump());
  }
  fs::path state_root() const { return repo_key::repo_state_root(repo); }
  // The state folder as one operation would resolve it now.
  fs::path state() const { return config::RepoIdentity::resolve(repo).state_dir; }

  qvtest::TempHome home;
  fs::path repo;
};

TEST_F(StateDirs, BucketFollowsRegistryEntry) {
  struct Case {
    const char* entry;  // nullptr: no registry entry
    const char* bucket;
  };
  const Case cases[] = {
      {nullptr, "_unregistered"},
      {R"({"repo_id":"abc","connector_id":""})", "abc"},
      {R"({"repo_id":"abc","connector_id":"c/1"})", "c_1"},
      {R"({"repo_id":"abc","connector_id":7})", "abc"},
      {R"({"repo_id":5})", "_unregistered"},
      {R"({"repo_id":""})", "_unregistered"},
      {R"("not an object")", "_unregistered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry ? c.entry : "(none)");
    std::error_code ec;
    fs::remove(repo_key::repos_registry_path(), ec);
    if (c.entry) registry(c.entry);
    EXPECT_EQ(config::RepoIdentity::resolve(repo).state_file("sync-state.json"), state_root() / c.bucket / "sync-state.json");
  }
  write_file(repo_key::repos_registry_path(), "{broken");
  EXPECT_EQ(config::RepoIdentity::resolve(repo).bucket, "_unregistered");
}

TEST_F(StateDirs, SanitizedIdsHaveOneUnderscorePerCharacter) {
  EXPECT_EQ(manifest::sanitize_bucket("org/team:42"), "org_team_42");
  EXPECT_EQ(manifest::sanitize_bucket("\xc3\xa9" "1"), "_1");
  EXPECT_EQ(manifest::sanitize_bucket("\xf0\x9f\x98\x80x"), "_x");
  EXPECT_EQ(manifest::sanitize_bucket("AZaz09"), "AZaz09");
}

TEST_F(StateDirs, UnregisteredStateMovesOnceIntoNewBucket) {
  ASSERT_TRUE(manifest::commit_manifest(state(), {{"a.rs", KEY_A}}).ok());
  EXPECT_TRUE(fs::exists(state_root() / "_unregistered" / manifest::FILE_NAME));

  registry(R"({"repo_id":"r-1"})");
  Manifest m = Manifest::load(state());
  EXPECT_EQ(m.path, state_root() / "r_1" / manifest::FILE_NAME);
  EXPECT_EQ(m.entries, (Entries{{"a.rs", KEY_A}}));
  EXPECT_FALSE(fs::exists(state_root() / "_unregistered"));

  // New unregistered state never merges into a bucket that exists already.
  fs::create_directories(state_root() / "_unregistered");
  write_file(state_root() / "_unregistered" / manifest::FILE_NAME, "{}");
  EXPECT_EQ(Manifest::load(state()).entries.size(), 1u);
  EXPECT_TRUE(fs::exists(state_root() / "_unregistered"));

  // A connector id names a new bucket: it adopts the unregistered state; the old bucket stays.
  registry(R"({"repo_id":"r-1","connector_id":"conn"})");
  Manifest c = Manifest::load(state());
  EXPECT_EQ(c.path, state_root() / "conn" / manifest::FILE_NAME);
  EXPECT_TRUE(c.entries.empty());
  EXPECT_FALSE(fs::exists(state_root() / "_unregistered"));
  EXPECT_TRUE(fs::exists(state_root() / "r_1" / manifest::FILE_NAME));
}

TEST_F(StateDirs, DamagedManifestsLoadEmpty) {
  const fs::path file = config::RepoIdentity::resolve(repo).state_file(manifest::FILE_NAME);
  using namespace std::string_literals;
  const std::string damaged[] = {"", "{}", "[]", R"({"a.rs": 1})", R"({"a.rs": "k"} x)",
                                 "{\"a.rs\": \"\xff\"}", R"({"a": {"b": "c"}})", "\"text\"", R"({"a.rs": null})",
                                 "\xEF\xBB\xBF{\"a.rs\": \"k\"}", "{\"a.rs\": \"k\"}\n\x00"s};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    write_file(file, text);
    Manifest m = Manifest::load(state());
    EXPECT_EQ(m.path, file);
    EXPECT_TRUE(m.entries.empty());
  }
  write_file(file, R"( {"a.rs": "1", "b.rs": "2", "a.rs": "3"} )" "\n");
  EXPECT_EQ(Manifest::load(state()).entries, (Entries{{"a.rs", "3"}, {"b.rs", "2"}}));
}

TEST_F(StateDirs, WritesAreWholeAndRoundTrip) {
  Entries e{{"src/a.rs", KEY_A}, {"dir with space/\xc3\xa9.md", KEY_B}, {"q\"uote", KEY_A}};
  ASSERT_TRUE(manifest::commit_manifest(state(), e).ok());
  Manifest m = Manifest::load(state());
  EXPECT_EQ(m.entries, e);
  EXPECT_EQ(*files::read_file(m.path), manifest::render(e));
  // The temporary sibling is renamed away, never left beside the manifest.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(m.path.parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);

  // A target whose parent cannot be created fails and leaves the old manifest in place.
  write_file(home.path() / "blocker", "file, not a folder");
  auto r = manifest::write_atomic(home.path() / "blocker" / "sub" / manifest::FILE_NAME, e);
  ASSERT_FALSE(r.ok());
  // The system's message alone: the caller adds its own context.
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Not a directory"});
  EXPECT_EQ(Manifest::load(state()).entries, e);
}

TEST_F(StateDirs, ConcurrentWritersNeverTearTheFile) {
  // A daemon and a one-shot command may commit at the same moment; each rename must carry one
  // writer's whole text.
  std::vector<Entries> versions;
  for (int w = 0; w < 4; ++w) {
    Entries e;
    for (int i = 0; i < 200 * (w + 1); ++i) e["f" + std::to_string(i) + ".rs"] = w % 2 ? KEY_A : KEY_B;
    versions.push_back(e);
  }
  const fs::path target = config::RepoIdentity::resolve(repo).state_file(manifest::FILE_NAME);
  ASSERT_TRUE(manifest::write_atomic(target, versions[0]).ok());
  std::atomic<int> running{static_cast<int>(versions.size())};
  std::vector<std::thread> writers;
  for (const auto& v : versions)
    writers.emplace_back([&] {
      for (int k = 0; k < 30; ++k) EXPECT_TRUE(manifest::write_atomic(target, v).ok());
      --running;
    });
  size_t torn = 0;
  while (running > 0) {
    const Entries seen = Manifest::load(state()).entries;
    torn += std::find(versions.begin(), versions.end(), seen) == versions.end();
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn, 0u);
  const Entries got = Manifest::load(state()).entries;
  EXPECT_NE(std::find(versions.begin(), versions.end(), got), versions.end());
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(ManifestTombstones, PathsMissingFromNextInByteOrder) {
  Manifest old;
  old.entries = {{"c.rs", "3"}, {"a.rs", "1"}, {"b.rs", "2"}};
  EXPECT_EQ(old.tombstones({{"b.rs", "other key"}}), (std::vector<std::string>{"a.rs", "c.rs"}));
  EXPECT_EQ(old.tombstones({}), (std::vector<std::string>{"a.rs", "b.rs", "c.rs"}));
  EXPECT_TRUE(old.tombstones(old.entries).empty());
}

}  // namespace
