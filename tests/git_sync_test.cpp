// The git history pass end to end: the fixture repository, the real readers, the upload to the
// stand-in service, and "git-sync.json" from one pass to the next.
#include "bin/quorvane-sync/jobs/git_graph.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "support/git_history.hpp"
#include "support/scoped_env.hpp"
#include "upload_world.hpp"
#include "util/proc.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using qvtest::Reply;

namespace {

// What a pass uploaded, flattened out of its chunks. An id sent twice stands twice in `ids` but
// once in `by_id`, where the later props win, so the size of `ids` is the one to compare with
// upload totals.
struct Sent {
  std::vector<std::string> ids;                // every node id, in upload order
  std::map<std::string, qv::Json> by_id;       // node id -> props
  std::set<std::string> runs;                  // upload runs (one per batch)
  // Walks `ids` and not the map, so the result keeps upload order and can be checked with
  // ElementsAre. The lookup with `at` holds because sent() fills both containers for the same
  // element.
  std::vector<std::string> with_label(const std::string& label) const {
    std::vector<std::string> out;
    for (const auto& id : ids)
      if (by_id.at(id).value("__label", "") == label) out.push_back(id);
    return out;
  }
};

// A test calls run() for a pass and then sent() for what that pass uploaded. Leaving sent() out
// lets the chunks of one pass turn up in the check of the next.
class GitSync : public ::testing::Test {
 protected:
  void SetUp() override { cfg = world.register_repo(fx.repo.path()); }

  // Stderr is captured only while the pass runs, and the text replaces that of the pass before.
  // `err` therefore belongs to the latest run() and can be streamed into its assertions.
  qv::Result<git_graph::GitSyncResult> run(bool full = false) {
    ::testing::internal::CaptureStderr();
    auto r = git_graph::sync_repo(fx.repo.path(), cfg, full);
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // What the service accepted since the last call.
  Sent sent() {
    // The service's list grows over the whole test, so `seen` marks where the last call stopped.
    // After a first pass of one chunk, the next call starts at index 1.
    auto all = world.svc().chunks();
    Sent s;
    for (size_t i = seen; i < all.size(); ++i) {
      s.runs.insert(all[i]["ingest_run_id"].get<std::string>());
      for (const auto& e : all[i]["elements"]) {
        auto id = e["id"].get<std::string>();
        s.ids.push_back(id);
        auto props = e["props"];
        // The label stands beside the props in an element. It is folded into them under a key of
        // its own so that with_label() can find it from the id alone.
        props["__label"] = e["label"];
        s.by_id[id] = props;
      }
    }
    seen = all.size();
    return s;
  }
  std::filesystem::path state_file() const { return config::RepoIdentity::resolve(fx.repo.path()).state_file(git_graph::SYNC_FILE_NAME); }
  std::string commit(const std::string& sha) const { return "r1:commit:" + sha; }

  // `world` must stay declared before `fx`: the repository is created under the world's home, and
  // members are built in the order of declaration and destroyed in reverse.
  qvtest::UploadWorld world;
  qvtest::HistoryFixture fx{world.home() / "work" / "repo"};
  config::SyncConfig cfg;
  std::string err;
  size_t seen = 0;
};

// Three passes over one repository: the whole history, nothing new, one commit more. The result
// and the service's view are both checked, so that neither can drift from the other.
TEST_F(GitSync, FirstPassThenNothingNewThenOneCommit) {
  auto first = run();
  ASSERT_TRUE(first.ok()) << first.error().to_string() << err;
  Sent s1 = sent();
  EXPECT_THAT(s1.with_label("GitCommit"), ElementsAre(commit(fx.merge), commit(fx.binary), commit(fx.feature),
                                                      commit(fx.rename), commit(fx.root)));
  EXPECT_EQ(s1.with_label("GitAuthor").size(), 2u);
  EXPECT_EQ(s1.with_label("GitBranch").size(), 3u);
  EXPECT_EQ(s1.with_label("GitTag").size(), 2u);
  EXPECT_TRUE(first->walked_all);
  EXPECT_EQ(first->commits, 5u);
  EXPECT_EQ(first->totals.elements, s1.ids.size());
  EXPECT_EQ(first->totals.chunks, 1u);
  // The paths are sorted, name each file once and come unquoted, although git's line output would
  // by default escape the two bytes of the ü.
  EXPECT_THAT(first->changed_paths, ElementsAre("a.txt", "b.txt", "docs/\xc3\xbc note.md", "logo.bin"));
  // The tips in ref-list order: feature, main, origin/main, v1; v2's commit is origin/main's.
  EXPECT_EQ(qvtest::read_text(state_file()), "{\n  \"synced_tips\": [\n    \"" + fx.feature + "\",\n    \"" +
                                                  fx.merge + "\",\n    \"" + fx.binary + "\",\n    \"" + fx.root +
                                                  "\"\n  ]\n}");

  // Nothing new: no commits, but every author, branch and tag again.
  auto again = run();
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  Sent s2 = sent();
  EXPECT_TRUE(s2.with_label("GitCommit").empty());
  // 2 authors + 3 branches + 2 tags = 7, the counts of the first pass.
  EXPECT_EQ(s2.ids.size(), 7u);
  EXPECT_FALSE(again->walked_all);
  EXPECT_TRUE(again->changed_paths.empty());

  // One new commit: just it and its change, then the authors and refs.
  fx.repo.write("c.txt", "new\n");
  qvtest::GitRepo::set_date("2024-01-06T00:00:00Z");
  const std::string next = fx.repo.commit_all("add c");
  auto third = run();
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  Sent s3 = sent();
  EXPECT_THAT(s3.with_label("GitCommit"), ElementsAre(commit(next)));
  EXPECT_THAT(s3.with_label("GitFileChange"), ElementsAre("r1:change:" + next + ":c.txt"));
  EXPECT_EQ(s3.by_id["r1:branch:main"]["tip_sha"], next);
  // The count is 5 although this pass sent a single commit: it is taken over the author's whole
  // history, not over the range being uploaded.
  EXPECT_EQ(s3.by_id["r1:author:author@example.test"]["commit_count"], 5);
  EXPECT_THAT(third->changed_paths, ElementsAre("c.txt"));
  // `next` takes the slot that the merge held, because the list follows the order of the refs and
  // not the age of the commits.
  EXPECT_THAT(git_graph::parse_synced_tips(qvtest::read_text(state_file())),
              ElementsAre(fx.feature, next, fx.binary, fx.root));
}

// A stored tip that git no longer has cannot bound a walk. The pass must then fall back to the
// full history instead of failing.
TEST_F(GitSync, AForcePushThatDroppedTheSyncedTipWalksTheWholeHistory) {
  ASSERT_TRUE(run().ok()) << err;
  sent();
  // main loses the merge; the dropped commits are gone from the object store too.
  fx.repo.git({"reset", "-q", "--hard", fx.binary});
  // As long as this branch existed it would keep its commit reachable, and gc would spare it.
  fx.repo.git({"branch", "-q", "-D", "feature"});
  qvtest::GitRepo::set_date("2024-01-07T00:00:00Z");
  fx.repo.write("d.txt", "d\n");
  const std::string rewritten = fx.repo.commit_all("rewritten");
  // Reflog entries keep old commits alive as well, so they have to expire before gc prunes. In the
  // other order the dropped merge would still be found.
  fx.repo.git({"reflog", "expire", "--expire=now", "--all"});
  fx.repo.git({"gc", "-q", "--prune=now"});

  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string() << err;
  EXPECT_TRUE(r->walked_all);
  EXPECT_THAT(err, HasSubstr("walking the whole history"));
  Sent s = sent();
  // Five commits less the merge and the feature commit, plus the rewritten one: four.
  EXPECT_THAT(s.with_label("GitCommit"),
              ElementsAre(commit(rewritten), commit(fx.binary), commit(fx.rename), commit(fx.root)));
  EXPECT_THAT(git_graph::parse_synced_tips(qvtest::read_text(state_file())),
              ElementsAre(rewritten, fx.binary, fx.root));
}

// If a failed pass stored its tips, the commit made here would be skipped for good. The blocks
// share that one unsent commit and build on each other, so their order matters.
TEST_F(GitSync, FailuresRecordNothing) {
  ASSERT_TRUE(run().ok()) << err;
  sent();
  const std::string before = qvtest::read_text(state_file());
  fx.repo.write("e.txt", "e\n");
  qvtest::GitRepo::set_date("2024-01-08T00:00:00Z");
  const std::string next = fx.repo.commit_all("e");

  {
    SCOPED_TRACE("git cannot run");
    qvtest::ScopedEnv no_git("PATH", "/nonexistent");
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().to_string(), HasSubstr("read the git refs of " + fx.repo.path().string()));
    EXPECT_THAT(r.error().to_string(), HasSubstr("start git"));
    // The refs are read before anything is uploaded, so this failure leaves the service untouched.
    EXPECT_TRUE(sent().ids.empty());
    EXPECT_EQ(qvtest::read_text(state_file()), before);
  }
  {
    SCOPED_TRACE("the upload is refused");
    // The queued reply answers the next upload. The block after this one relies on it being used
    // up.
    world.svc().push_upload(Reply::json(400, {{"error", "bad chunk"}}));
    auto r = run();
    ASSERT_FALSE(r.ok());
    // The uploader's own error, which the daemon classifies by its wording.
    EXPECT_THAT(r.error().message(), HasSubstr("(400)"));
    EXPECT_THAT(r.error().to_string(), ::testing::Not(HasSubstr("git history")));
    EXPECT_EQ(qvtest::read_text(state_file()), before);
  }
  {
    SCOPED_TRACE("the next pass sends the same range again");
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // sent() was last called before the refused upload, so finding the commit just once also shows
    // that refused chunks are not among the accepted ones.
    EXPECT_THAT(sent().with_label("GitCommit"), ElementsAre(commit(next)));
  }
  {
    SCOPED_TRACE("no repository id: nothing runs");
    config::SyncConfig blank = cfg;
    blank.repo_id = "  ";
    // Without a git to start, reading the refs would fail with the "start git" error. Getting the
    // message below instead proves that the id is checked first.
    qvtest::ScopedEnv no_git("PATH", "/nonexistent");
    auto r = git_graph::sync_repo(fx.repo.path(), blank, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "this repo has no Quorvane repository id: run `quorvane sync` in it to register it again");
  }
}

// Stored tips end up as git arguments, so entries that are not object ids must be dropped. What
// remains decides the walk: one usable tip bounds it, none means the whole history.
TEST_F(GitSync, StoredTipsAreCheckedBeforeGitSeesThem) {
  // Were the "--output=" entry to reach git as an option, git would create this file. The check
  // after the loop looks for it.
  const auto planted = world.home() / "planted";
  struct Case {
    const char* name;
    std::string stored;
    size_t commits;
  } cases[] = {
      {"an option and a revision expression among real ids are dropped",
       "{\"synced_tips\": [\"--output=" + planted.string() + "\", \"HEAD~3\", \"" + fx.merge + "\", 7]}", 0},
      {"nothing but texts that are not ids: the whole history", "{\"synced_tips\": [\"-p\", \"main\"]}", 5},
      {"not an array", "{\"synced_tips\": 3}", 5},
      {"not JSON", "synced_tips", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful pass replaces the file, so each case plants its text anew and cannot inherit
    // the tips of the case before.
    qvtest::write_file(state_file(), c.stored);
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().to_string() << err;
    EXPECT_EQ(r->commits, c.commits);
    EXPECT_EQ(sent().with_label("GitCommit").size(), c.commits);
  }
  EXPECT_FALSE(std::filesystem::exists(planted));
  // Full passes ignore the file.
  auto full = run(true);
  ASSERT_TRUE(full.ok());
  // The last case left the current tips stored, so an incremental pass would have found 0 commits
  // here.
  EXPECT_EQ(full->commits, 5u);
}

// Shrinks the upload budget to its minimum, so that 405 commits, the 400 imported ones and the
// fixture's 5, cannot fit into one batch.
TEST_F(GitSync, LongHistoriesGoUpInBatchesWithinTheBudget) {
  // 400 commits, each changing one file, written straight into the object store.
  std::string stream;
  for (int i = 1; i <= 400; ++i) {
    // The number makes the content differ from the same file's earlier version, so that no commit
    // is without a change.
    std::string content = "line " + std::to_string(i) + "\n" + std::string(200, 'x') + "\n";
    // fast-import reads exactly as many bytes as `data` announces: "commit body." is 12. Dates
    // rise by one second per commit, so ordering by date is unambiguous.
    stream += "commit refs/heads/long\nmark :" + std::to_string(i) + "\ncommitter C <c@x.test> " +
              std::to_string(1700000000 + i) + " +0000\ndata 12\ncommit body.\n";
    // The first commit has no parent, which makes this branch a history of its own beside the
    // fixture's.
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    stream += "M 644 inline f" + std::to_string(i % 7) + ".txt\ndata " + std::to_string(content.size()) + "\n" +
              content + "\n";
  }
  proc::Options o;
  o.input = stream;
  auto imported = proc::run_checked({"git", "-C", fx.repo.path().string(), "fast-import", "--quiet"}, o);
  ASSERT_TRUE(imported.ok()) << imported.error().to_string();

  ingest::BODY_BUDGET.store(ingest::MIN_BODY_BUDGET);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string() << err;
  Sent s = sent();
  EXPECT_EQ(s.with_label("GitCommit").size(), 405u);
  EXPECT_EQ(r->commits, 405u);
  EXPECT_GT(s.runs.size(), 3u) << "the history went up in one batch";
  EXPECT_EQ(r->totals.elements, s.ids.size());
  for (const auto& c : world.svc().uploads()) EXPECT_LE(c.body.size(), ingest::MIN_BODY_BUDGET + 4096);
  // Each batch is an upload of its own, ending in a final chunk.
  size_t finals = 0;
  // The comparison adds 1 for a final chunk. Counting over the service's whole list is right
  // because this test runs a single pass.
  for (const auto& c : world.svc().chunks()) finals += c["is_final"] == true;
  EXPECT_EQ(finals, s.runs.size());
}

TEST_F(GitSync, TheDaemonsHistoryJobIsTheIncrementalPass) {
  // Must come before the job is read, since it is what fills the seam.
  sync_daemon::install_default_seams();
  const auto& job = sync_daemon::seams().git_history;
  ASSERT_TRUE(job);
  auto first = job(fx.repo.path(), cfg);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(sent().with_label("GitCommit").size(), 5u);
  EXPECT_THAT(first->files, ElementsAre("a.txt", "b.txt", "docs/\xc3\xbc note.md", "logo.bin"));
  EXPECT_GE(first->totals.chunks, 1u);
  auto second = job(fx.repo.path(), cfg);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(sent().with_label("GitCommit").empty());
  EXPECT_TRUE(second->files.empty());
}

// A plain TEST, because the GitSync fixture would create a git repository.
TEST(GitSyncPlain, AFolderWithoutGitUploadsItsEmptyRefsAndRecordsNoTips) {
  qvtest::UploadWorld world;
  const auto folder = world.home() / "plain";
  qvtest::write_file(folder / "a.py", "x = 1\n");
  auto cfg = world.register_repo(folder);
  // PATH is emptied only after registration, so it is the pass itself that has to manage without
  // git.
  qvtest::ScopedEnv no_git("PATH", "/nonexistent");
  auto r = git_graph::sync_repo(folder, cfg, false);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->totals.elements, 0u);
  EXPECT_EQ(world.svc().chunks().size(), 1u);
  EXPECT_EQ(qvtest::read_text(config::RepoIdentity::resolve(folder).state_file(git_graph::SYNC_FILE_NAME)), "{\n  \"synced_tips\": []\n}");
}

}  // namespace
