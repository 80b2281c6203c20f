// The stat cache beside the manifest: passes that skip reading files whose status is unchanged,
// and every way the cache must be distrusted.
#include "extract/stat_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "extract/repo.hpp"
#include "support/temp_home.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using extract::ExtractResult;
using qvtest::write_file;

constexpr int64_t LATER_NS = 60'000'000'000;  // a minute

std::string dump(const ExtractResult& r) {
  std::string out;
  for (const auto& e : r.elements) {
    model::write_json(out, e);
    out += '\n';
  }
  for (const auto& d : r.deleted) out += "deleted " + d + "\n";
  for (const auto& [path, key] : r.manifest) out += "manifest " + path + " " + key + "\n";
  out += "bytes " + std::to_string(r.bytes_total) + " files " + std::to_string(r.files_total) + " unchanged " +
         std::to_string(r.files_unchanged) + "\n";
  return out;
}

int64_t ctime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return stat_cache::of(st).ctime_ns;
}

// Waits until the clock that stamps files has moved on, so that the next write gets a new change
// time even on a fast machine.
void let_clock_tick() {
  const int64_t start = stat_cache::now_ns();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stat_cache::now_ns() == start && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_NE(stat_cache::now_ns(), start);
}

void set_mtime(const fs::path& p, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

class StatCache : public ::testing::Test {
 public:
  void SetUp() override {
    root = fs::canonical(home.make_dir("proj"));
    state = config::RepoIdentity::resolve(root).state_dir;
    write_file(root / "main.py", "def main():\n    return helper()\n");
    write_file(root / "lib/helper.py", "def helper():\n    return 42\n");
    write_file(root / "docs/guide.md", "# Guide\n\nWords.\n");
    write_file(root / "src/deep/inner.c", "int inner(void) { return 1; }\n");
  }

  ExtractResult run(bool only_paths = false, std::vector<fs::path> paths = {}) {
    extract::ExtractOptions o;
    o.root = root;
    o.state_dir = state;
    o.repo_id = "r1";
    if (only_paths) o.only_paths = std::move(paths);
    auto r = extract::extract_repo(o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(*r) : ExtractResult{};
  }

  // Commits the pass as the sync job does: the manifest, then the cache. `later` stands for a pass
  // that began well after the files were last written (the tests' files are seconds old at most).
  void commit(ExtractResult r, bool later = true) {
    ASSERT_TRUE(manifest::commit_manifest(state, r.manifest).ok());
    if (later) r.stats.pass_start_ns += LATER_NS;
    ASSERT_TRUE(stat_cache::store(state, r.stats).ok());
  }

  fs::path cache_file() const { return state / stat_cache::FILE_NAME; }

  // The same pass without any cache: what the cached pass must give.
  std::string uncached() {
    fs::path keep = state / "kept.statcache";
    std::error_code ec;
    fs::rename(cache_file(), keep, ec);
    std::string out = dump(run());
    if (!ec) fs::rename(keep, cache_file(), ec);
    return out;
  }

  qvtest::TempHome home;
  fs::path root, state;
};

TEST_F(StatCache, AnUnchangedTreeIsNotReadAgainAndGivesWhatReadingGives) {
  ExtractResult first = run();
  EXPECT_EQ(first.files_read, 4u);
  commit(first);
  struct stat st {};
  ASSERT_EQ(::stat(cache_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ExtractResult second = run();
  EXPECT_EQ(second.files_read, 0u);
  EXPECT_EQ(second.files_unchanged, 4u);
  EXPECT_EQ(second.elements.size(), 1u);
  EXPECT_TRUE(second.deleted.empty());
  // Nothing new to remember: the file is left as it is.
  second.stats.pass_start_ns += LATER_NS;
  ASSERT_TRUE(stat_cache::store(state, second.stats).ok());
  struct stat again {};
  ASSERT_EQ(::stat(cache_file().c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  EXPECT_EQ(dump(second), uncached());
  EXPECT_EQ(second.manifest, first.manifest);
}

// Files that only their content makes eligible (a name no language claims) or ineligible stay as
// the reading pass had them when the cached pass does not look into them.
TEST_F(StatCache, FilesJudgedByTheirContentKeepTheirPlace) {
  write_file(root / "NOTES", "plain words\n");
  write_file(root / "data/blob.zzz", std::string("\0\1\2binary", 9));
  ExtractResult first = run();
  EXPECT_TRUE(first.manifest.count("NOTES"));
  EXPECT_FALSE(first.manifest.count("data/blob.zzz"));
  commit(first);
  ExtractResult second = run();
  EXPECT_EQ(second.files_read, 0u);
  EXPECT_EQ(second.manifest, first.manifest);
  EXPECT_EQ(dump(second), uncached());
}

TEST_F(StatCache, EditsThatKeepSizeAndTimeAreStillSeen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
  };
  const Case cases[] = {
      {"written in place, modification time restored (the change time moves)",
       [](const fs::path& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         const int64_t before = stat_cache::of(st).ctime_ns;
         let_clock_tick();
         write_file(p, "def helper():\n    return 43\n");
         set_mtime(p, stat_cache::of(st).mtime_ns);
         EXPECT_NE(ctime_of(p), before);
       }},
      {"replaced by a renamed file (another inode)",
       [](const fs::path& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         fs::path tmp = p.string() + ".new";
         write_file(tmp, "def helper():\n    return 44\n");
         set_mtime(tmp, stat_cache::of(st).mtime_ns);
         fs::rename(tmp, p);
       }},
      {"grown", [](const fs::path& p) { write_file(p, "def helper():\n    return 42 + 1\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commit(run());
    fs::path p = root / "lib/helper.py";
    c.edit(p);
    ExtractResult r = run();
    EXPECT_EQ(r.files_read, 1u);
    ASSERT_EQ(r.changed, std::vector<std::string>{"lib/helper.py"});
    EXPECT_EQ(dump(r), uncached());
  }
}

TEST_F(StatCache, AFileChangedAroundItsPassIsReadAgainNextTime) {
  // The files were written moments ago: a change within the same clock step would not show in
  // their status, so none of them is remembered.
  ExtractResult first = run();
  commit(first, /*later=*/false);
  EXPECT_EQ(run().files_read, 4u);

  // The pass that began after a file's last change remembers it; a file written since is read.
  commit(run());
  write_file(root / "main.py", "def main():\n    return 0\n");
  ExtractResult r = run();
  EXPECT_EQ(r.files_read, 1u);

  // The rule itself, at its boundary.
  stat_cache::Stat s;
  const int64_t start = 1'000 * 1'000'000'000LL;
  s.mtime_ns = s.ctime_ns = start - stat_cache::RACY_MARGIN_NS - 1;
  EXPECT_TRUE(stat_cache::settled(s, start));
  s.ctime_ns = start - stat_cache::RACY_MARGIN_NS;
  EXPECT_FALSE(stat_cache::settled(s, start));
  s.ctime_ns = start - stat_cache::RACY_MARGIN_NS - 1;
  s.mtime_ns = start + 5;  // a time in the future
  EXPECT_FALSE(stat_cache::settled(s, start));
}

TEST_F(StatCache, ADamagedForeignOrStaleCacheIsNotTrusted) {
  struct Case {
    const char* name;
    std::function<void(StatCache&)> damage;
  };
  auto rewrite = [](StatCache& t, const std::function<void(std::string&)>& f) {
    auto text = files::read_file(t.cache_file());
    ASSERT_TRUE(text.ok());
    f(*text);
    ASSERT_TRUE(files::write_atomic(t.cache_file(), *text).ok());
  };
  const Case cases[] = {
      {"cut short", [&](StatCache& t) { rewrite(t, [](std::string& s) { s.resize(s.size() / 2); }); }},
      {"one byte changed",
       [&](StatCache& t) { rewrite(t, [](std::string& s) { s[s.find("c3:") + 5] ^= 1; }); }},
      {"another version", [&](StatCache& t) { rewrite(t, [](std::string& s) { s[s.find('1')] = '9'; }); }},
      {"empty", [&](StatCache& t) { rewrite(t, [](std::string& s) { s.clear(); }); }},
      {"a folder in its place",
       [](StatCache& t) {
         fs::remove(t.cache_file());
         fs::create_directory(t.cache_file());
       }},
      {"a FIFO in its place",
       [](StatCache& t) {
         fs::remove(t.cache_file());
         ASSERT_EQ(::mkfifo(t.cache_file().c_str(), 0600), 0);
       }},
      {"of another root",
       [](StatCache& t) {
         // The same tree under another name, its cache copied in.
         fs::path other = fs::canonical(t.home.make_dir("other"));
         fs::copy(t.root, other, fs::copy_options::recursive);
         extract::ExtractOptions o;
         o.root = other;
         o.state_dir = t.state;
         o.repo_id = "r1";
         auto r = extract::extract_repo(o);
         ASSERT_TRUE(r.ok());
         r->stats.pass_start_ns += LATER_NS;
         ASSERT_TRUE(stat_cache::store(t.state, r->stats).ok());
       }},
      {"keys the manifest no longer holds",
       [](StatCache& t) {
         manifest::Entries m = manifest::Manifest::load(t.state).entries;
         for (auto& [path, key] : m) key = "c3:" + std::string(64, '0');
         ASSERT_TRUE(manifest::commit_manifest(t.state, m).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(cache_file(), ec);
    commit(run());
    c.damage(*this);
    ExtractResult r = run();
    EXPECT_EQ(r.files_read, 4u);
    EXPECT_EQ(dump(r), uncached());
  }
}

TEST_F(StatCache, AScopedPassKeepsWhatTheCacheKnewOfTheOtherFiles) {
  commit(run());
  write_file(root / "main.py", "def main():\n    return 7\n");
  fs::remove(root / "docs/guide.md");
  ExtractResult scoped = run(true, {root / "main.py", root / "docs/guide.md"});
  EXPECT_EQ(scoped.files_read, 1u);
  EXPECT_EQ(scoped.deleted, std::vector<std::string>{"docs/guide.md"});
  EXPECT_EQ(scoped.stats.entries.count("docs/guide.md"), 0u);
  EXPECT_EQ(scoped.stats.entries.size(), 3u);
  commit(scoped);

  ExtractResult full = run();
  EXPECT_EQ(full.files_read, 0u);
  EXPECT_EQ(full.files_total, 3u);
  EXPECT_EQ(dump(full), uncached());
}

}  // namespace
