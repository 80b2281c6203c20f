// `verify` run as the built program in a temporary HOME against the graph-service stand-in: a
// full re-upload whatever the manifest says, its deletes, the skip-deletes variable, and a failed
// upload that is reported as the failure it is and leaves the manifest alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/config/sync_state.hpp"
#include "bin/quorvane-sync/upload/history.hpp"
#include "extract/manifest.hpp"
#include "support/fake_daemon.hpp"
#include "support/git_repo.hpp"
#include "upload_world.hpp"
#include "util/proc.hpp"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

// Starts each test with two committed files that have been synced once, so the service holds one
// chunk and the manifest is stored. Tests then change the working tree or the environment, run the
// program, and compare its output, the chunks the service received and the state on disk.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.py", "def alpha():\n    return 1\n");
    repo.write("sub/b.py", "class Beta:\n    pass\n");
    repo.commit_all("first");
    world.register_repo(repo.path());
    // The first sync, so that a manifest is stored.
    auto out = run({"catchup", "--repo", repo.path().string()});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    // The chunk counts in the tests build on this one: after a single verify there are two.
    ASSERT_EQ(world.svc().chunks().size(), 1u);
  }

  proc::Output run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{(qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options opts;
    opts.env = std::move(env);
    // Nothing listens there: verify must never need the daemon, and catch-up runs here.
    opts.env.push_back("QUORVANE_DAEMON_ADDR=" + qvtest::closed_addr());
    opts.timeout = std::chrono::seconds(60);
    auto out = proc::run(argv, opts);
    // This checks only that the program could be run. A non-zero exit code still counts as ok
    // here, so callers must check exit_code themselves. If the run itself failed, they get a
    // default Output.
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(out).value() : proc::Output{};
  }

  proc::Output verify(std::vector<std::string> env = {}) {
    return run({"verify", "--repo", repo.path().string()}, std::move(env));
  }

  // Links in the temporary path are resolved first, so the identity belongs to the real folder.
  config::RepoIdentity identity() const { return config::RepoIdentity::resolve(fs::canonical(repo.path())); }
  std::string manifest_text() const { return qvtest::read_text(identity().state_file(manifest::FILE_NAME)); }

  // The deletes of the last uploaded chunk.
  qv::Json last_deletes() {
    const auto chunks = world.svc().chunks();
    // Null means that nothing was uploaded, an empty array that the last chunk carried no deletes.
    // A test that expects an empty array therefore also proves that there was an upload.
    return chunks.empty() ? qv::Json() : chunks.back().value("deletes", qv::Json::array());
  }

  // The world must be declared before the repository, whose path is built from the world's home
  // folder.
  qvtest::UploadWorld world;
  qvtest::GitRepo repo{world.home() / "work" / "repo"};
};

// A row_pk is the repository id, "r1" by default in register_repo, then a colon and the relative
// path. The children_only deletes go with files that are sent again; a gone file gets a
// cascade_prefix delete instead.
const qv::Json kChildrenOfA = {{"children_only", true}, {"row_pk", "r1:a.py"}};
const qv::Json kChildrenOfB = {{"children_only", true}, {"row_pk", "r1:sub/b.py"}};

TEST_F(Verify, UnchangedFilesAreSentAgainAndGoneFilesAreDeleted) {
  {
    SCOPED_TRACE("nothing changed since the sync");
    auto out = verify();
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, "");
    // regex_match must cover the whole of stderr, so any further line fails the test. The number
    // of elements is left open but may not be zero.
    EXPECT_TRUE(std::regex_match(out.err, std::regex("quorvane-sync: verify pushed [1-9][0-9]* elements, 2 deletes "
                                                     "\\(1 batches\\)\n")))
        << out.err;
    ASSERT_EQ(world.svc().chunks().size(), 2u);
    EXPECT_EQ(last_deletes(), qv::Json::array({kChildrenOfA, kChildrenOfB}));
    const std::string sent = json::compact(world.svc().chunks().back());
    EXPECT_THAT(sent, HasSubstr("\"id\":\"r1:a.py\""));
    EXPECT_THAT(sent, HasSubstr("\"id\":\"r1:sub/b.py\""));
  }
  {
    SCOPED_TRACE("a file deleted from disk");
    fs::remove(repo.path() / "sub" / "b.py");
    auto out = verify();
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_THAT(out.err, HasSubstr(" elements, 2 deletes (1 batches)\n"));
    // The delete of the gone file comes first, then the one for the file sent again, which makes
    // the two deletes of the report.
    EXPECT_EQ(last_deletes(), qv::Json::array({qv::Json{{"cascade_prefix", true}, {"row_pk", "r1:sub/b.py"}},
                                               kChildrenOfA}));
    EXPECT_THAT(manifest_text(), Not(HasSubstr("sub/b.py")));
    EXPECT_THAT(manifest_text(), HasSubstr("a.py"));
    const config::SyncState state = config::SyncState::load(identity());
    EXPECT_EQ(state.last_deletes, 2u);
    // A full upload sets the total anew. Two verifies have run by now, so a running sum would be
    // larger than the last count.
    EXPECT_EQ(state.total_elements, state.last_elements);
    EXPECT_GT(state.last_elements, 0u);
    const auto hist = history::load(identity());
    // One catch-up and two verifies have been recorded, and the newest entry comes first.
    ASSERT_GE(hist.size(), 3u);
    EXPECT_EQ(hist[0].kind, "verify");
    EXPECT_TRUE(hist[0].ok);
    EXPECT_EQ(hist[0].deletes, 2u);
    EXPECT_EQ(hist[0].branch, std::optional<std::string>("main"));
  }
}

// The value is compared as a whole, so "11" does not pass for "1", and capitals are accepted. The
// rounds can share one repository because a verify sends both files and plans their two deletes
// again, whatever the round before it did.
TEST_F(Verify, SkipDeletesOnlyForOneOrTrue) {
  struct Case {
    std::string value;
    bool skips;
  } cases[] = {{"TRUE", true}, {"1", true}, {"yes", false}, {"11", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    auto out = verify({"QUORVANE_SYNC_SKIP_DELETES=" + c.value});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    if (c.skips) {
      EXPECT_TRUE(std::regex_match(
          out.err, std::regex("quorvane-sync: QUORVANE_SYNC_SKIP_DELETES set — pushing [1-9][0-9]* elements "
                              "additively, skipping 2 deletes\n"
                              "quorvane-sync: verify pushed [1-9][0-9]* elements, 0 deletes \\(1 batches\\)\n")))
          << out.err;
      // Skipping empties the list of deletes but does not hold back the upload.
      EXPECT_EQ(last_deletes(), qv::Json::array());
    } else {
      EXPECT_THAT(out.err, Not(HasSubstr("SKIP_DELETES")));
      EXPECT_THAT(out.err, HasSubstr(" elements, 2 deletes (1 batches)\n"));
      EXPECT_EQ(last_deletes(), qv::Json::array({kChildrenOfA, kChildrenOfB}));
    }
  }
}

// Skipping deletes: the notice counts every element the upload then carries, and a gone file
// whose delete was skipped stays in the manifest, so the next verify still deletes it.
TEST_F(Verify, SkippedDeletesStayOwedAndTheNoticeCountsWhatIsSent) {
  fs::remove(repo.path() / "sub" / "b.py");
  auto out = verify({"QUORVANE_SYNC_SKIP_DELETES=1"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The match points into out.err and does not copy it, so m must be used before `out` is assigned
  // again below.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out.err, m, std::regex("pushing ([0-9]+) elements additively, skipping 2 deletes\n")))
      << out.err;
  const auto chunks = world.svc().chunks();
  // There is one chunk from the setup and one from this verify, so the last chunk holds everything
  // sent and its size can be compared with the notice.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(m[1].str(), std::to_string(chunks.back().value("elements", qv::Json::array()).size()));
  EXPECT_EQ(last_deletes(), qv::Json::array());
  EXPECT_THAT(manifest_text(), HasSubstr("sub/b.py"));
  EXPECT_EQ(config::SyncState::load(identity()).last_deletes, 0u);

  // Without the variable, the path still listed in the manifest but missing on disk is what brings
  // the owed delete back.
  out = verify();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(last_deletes(), qv::Json::array({qv::Json{{"cascade_prefix", true}, {"row_pk", "r1:sub/b.py"}},
                                             kChildrenOfA}));
  EXPECT_THAT(manifest_text(), Not(HasSubstr("sub/b.py")));
}

TEST_F(Verify, AFailedUploadIsReportedAsAFailureAndKeepsTheManifest) {
  fs::remove(repo.path() / "sub" / "b.py");
  // Both snapshots are taken after the file is removed but before verify runs, so any difference
  // later comes from the failed upload.
  const manifest::Entries manifest_before = manifest::Manifest::load(identity().state_dir).entries;
  const std::string state_before = qvtest::read_text(identity().state_file(config::SyncState::FILE_NAME));
  // One refusal is queued, and this verify uses it up; the one at the end of the test is accepted
  // again.
  world.svc().push_upload(qvtest::Reply::json(400, {{"error", "bad chunk"}}));

  auto out = verify();
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_THAT(out.err, ::testing::StartsWith("Error: "));
  EXPECT_THAT(out.err, HasSubstr("400"));
  EXPECT_THAT(out.err, Not(HasSubstr("verify pushed")));
  // Nothing of the failed upload is committed: the manifest names the same paths, each with its
  // old key or marked unsent (the upload sent it, the service may or may not hold it).
  const manifest::Entries manifest_after = manifest::Manifest::load(identity().state_dir).entries;
  // Equal sizes, together with every old path being found below, mean that no path was added or
  // lost. The gone sub/b.py is therefore still listed.
  ASSERT_EQ(manifest_after.size(), manifest_before.size());
  for (const auto& [rel, key] : manifest_before) {
    SCOPED_TRACE(rel);
    ASSERT_TRUE(manifest_after.count(rel));
    EXPECT_THAT(manifest_after.at(rel), ::testing::AnyOf(key, manifest::UNSENT));
  }
  // The sync state must stay the same to the byte, while the history does gain an entry for the
  // failure.
  EXPECT_EQ(qvtest::read_text(identity().state_file(config::SyncState::FILE_NAME)), state_before);
  const auto hist = history::load(identity());
  ASSERT_FALSE(hist.empty());
  EXPECT_EQ(hist[0].kind, "verify");
  EXPECT_FALSE(hist[0].ok);
  // A missing error text becomes an empty string, so the check fails with a readable message
  // instead of throwing.
  EXPECT_THAT(hist[0].error.value_or(""), HasSubstr("400"));

  // The next verify still sees the same gone file.
  out = verify();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(last_deletes(), qv::Json::array({qv::Json{{"cascade_prefix", true}, {"row_pk", "r1:sub/b.py"}},
                                             kChildrenOfA}));
}

// The first path cannot be resolved at all; the second folder exists but was never registered, and
// its message shows the canonical path. The whole of stderr is compared, so nothing else may be
// printed.
TEST_F(Verify, UnresolvableOrUnregisteredFoldersFailBeforeAnyUpload) {
  const fs::path plain = world.home() / "plain";
  fs::create_directories(plain);
  struct Case {
    std::string repo;
    std::string report;
  } cases[] = {
      {"/nonexistent/repo", "Error: repo path\n  caused by: No such file or directory\n"},
      {plain.string(), "Error: repo not registered for sync (" + fs::canonical(plain).string() + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    auto out = run({"verify", "--repo", c.repo});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err, c.report);
  }
  // The one chunk is from the setup, so neither attempt has sent anything.
  EXPECT_EQ(world.svc().chunks().size(), 1u);
}

}  // namespace
