// The wake-up helpers in-process: the summary line, and the walk that finds the registered
// folder holding a path.
#include "bin/quorvane-sync/cli/wake.hpp"

#include <gtest/gtest.h>

#include "identity/repo_key.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

TEST(Wake, ReportLine) {
  // The forty-character hash must come out as its first twelve characters, and the counts 12, 3, 2
  // as elements, deletes and batches in that order.
  syncjob::SyncSummary full{"main", std::string(40, 'a'), std::nullopt, 12, 3, 2, false};
  // An absent branch or hash prints as "-", so the line keeps all its fields.
  syncjob::SyncSummary bare{std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, false};
  // A hash shorter than twelve characters is printed whole, without padding.
  syncjob::SyncSummary short_head{"HEAD", "abc", std::nullopt, 1, 0, 1, false};
  // The final flag outranks the counts: 9 elements and 9 deletes still give only "nothing to
  // sync".
  syncjob::SyncSummary unchanged{"main", "abc", std::nullopt, 9, 9, 0, true};
  struct Case {
    syncjob::SyncSummary s;
    std::string line;
  } cases[] = {
      {full, "quorvane-sync: synced elements=12 deletes=3 batches=2 branch=main sha=aaaaaaaaaaaa"},
      {bare, "quorvane-sync: synced elements=0 deletes=0 batches=0 branch=- sha=-"},
      {short_head, "quorvane-sync: synced elements=1 deletes=0 batches=1 branch=HEAD sha=abc"},
      {unchanged, "quorvane-sync: nothing to sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(wake::report_line(c.s), c.line);
  }
}

TEST(Wake, FindSyncedRepoWalksUpFromTheRightFolder) {
  qvtest::TempHome home;
  // fs::canonical throws on a missing path, so the folder is made first. The expected results are
  // built from this resolved form and compared exactly.
  const fs::path root = fs::canonical(home.make_dir("work"));
  const fs::path repo = root / "repo";
  const fs::path dotted = root / "my.app";
  qvtest::write_file(repo / "src/deep/x.rs", "fn x() {}\n");
  fs::create_directories(dotted);
  // Both folders are registered, so the empty result expected for `dotted` itself comes from its
  // name: `my.app` reads as a file, and the search begins at its parent. For `my.app/a.txt` that
  // parent is `my.app`, which is found.
  for (const fs::path& r : {repo, dotted}) {
    config::SyncConfig cfg;
    cfg.repo_id = r.filename().string();
    cfg.api_url = "http://127.0.0.1:9";
    // Without these entries the cases expecting no folder would pass for the wrong reason, so a
    // failed write ends the test.
    ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(r), cfg).ok());
  }
  struct Case {
    const char* what;
    fs::path path;
    std::optional<fs::path> want;
  } cases[] = {
      {"existing file two folders below", repo / "src/deep/x.rs", repo},
      {"deleted file with an extension in a subfolder", repo / "src/gone.rs", repo},
      {"a folder inside", repo / "src/deep", repo},
      {"the repository folder itself", repo, repo},
      {"a dotless name that does not exist", repo / "src/Makefile", repo},
      {"a registered folder whose name has an extension", dotted, std::nullopt},
      {"a file inside that folder", dotted / "a.txt", dotted},
      {"outside every repository", root / "elsewhere/a.rs", std::nullopt},
      {"the root", "/", std::nullopt},
      {"a relative name of one component", "a.rs", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wake::find_synced_repo_for_path(c.path), c.want);
  }
}

}  // namespace
