// The one-shot sync job end to end: a real git repository, the real extraction, the stand-in
// service, and what the job leaves behind (manifest, sync state, history).
#include "bin/quorvane-sync/jobs/syncjob.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/config/sync_state.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/upload/breaker.hpp"
#include "bin/quorvane-sync/upload/history.hpp"
#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "bin/quorvane-sync/upload/push_router.hpp"
#include "extract/manifest.hpp"
#include "extract/pool.hpp"
#include "support/fake_daemon.hpp"
#include "support/git_repo.hpp"
#include "upload_world.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using qvtest::Reply;

namespace {

// Every element and delete the service accepted, over all chunks.
struct Sent {
  // Kept in the order of arrival, chunk after chunk, and edges are included beside the nodes.
  std::vector<qv::Json> elements;
  std::vector<qv::Json> deletes;
  // Edges are skipped, and a node sent in two chunks counts once because the ids go into a set.
  // The tests compare the size of this set with the element count the job reports.
  std::set<std::string> node_ids() const {
    std::set<std::string> out;
    for (const auto& e : elements)
      if (e["kind"] == "node") out.insert(e["id"].get<std::string>());
    return out;
  }
};

// Flattens the chunks in order, so tests can check what was sent without caring where one chunk
// ended and the next began.
Sent sent_by(const std::vector<qv::Json>& chunks) {
  Sent s;
  for (const auto& c : chunks) {
    for (const auto& e : c["elements"]) s.elements.push_back(e);
    for (const auto& d : c["deletes"]) s.deletes.push_back(d);
  }
  return s;
}

// Each test starts with three committed files in a registered repository that has never been
// synced, so the first run() is an initial upload unless the test prepares something else.
class SyncJob : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.py", "def alpha():\n    return 1\n\n\ndef beta():\n    return alpha()\n");
    repo.write("b.py", "import a\n\nclass Gamma:\n    pass\n");
    repo.write("docs/readme.md", "# Title\n\nSome words.\n");
    first_commit = repo.commit_all("first");
    world.register_repo(repo.path());
  }

  // Without paths this is a full pass; with a list, even an empty one, it is a pass over those
  // paths alone. What the job prints to stderr is kept in err, so that a failed assertion can show
  // it.
  qv::Result<syncjob::SyncSummary> run(std::optional<std::vector<std::filesystem::path>> paths = std::nullopt) {
    ::testing::internal::CaptureStderr();
    auto r = syncjob::run_sync(config::RepoIdentity::resolve(repo.path()), paths);
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  std::filesystem::path manifest_file() const { return config::RepoIdentity::resolve(repo.path()).state_file(manifest::FILE_NAME); }
  // Chunks accepted since the last call.
  std::vector<qv::Json> new_chunks() {
    // The service keeps every accepted chunk, so seen marks how many were handed out before. With
    // 3 seen and 5 now held, the last 2 are returned and seen becomes 5. Tests also call this just
    // to discard the chunks of a preparing run.
    auto all = world.svc().chunks();
    std::vector<qv::Json> out(all.begin() + static_cast<ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }

  // The job's upload made from the whole extraction held in memory, as the job made it before
  // its elements were streamed; nothing is written. Gives the chunks the service accepted.
  std::vector<qv::Json> whole_list_upload() {
    const config::SyncConfig cfg = *config::SyncConfig::load(repo.path());
    const auto snap = gitstate::snapshot(repo.path());
    const auto identity = config::RepoIdentity::resolve(repo.path());
    extract::ExtractOptions opts;
    opts.root = repo.path();
    opts.state_dir = identity.state_dir;
    opts.repo_id = cfg.repo_id;
    opts.branch = snap.branch;
    opts.commit_sha = snap.head;
    // Any text will do here, because comparable() removes the sync time before the uploads are
    // compared.
    opts.synced_at = "any";
    opts.working_tree_dirty = snap.dirty;
    auto result = extract::extract_repo(opts);
    EXPECT_TRUE(result.ok());
    // Whether a manifest file exists tells a first sync from a later one. A first sync needs no
    // deletes of old children, as the service holds none yet.
    const auto deletes = syncjob::deletes_for(*result, std::filesystem::is_regular_file(manifest_file()));
    auto totals = push_router::push_reporting(cfg, result->elements, deletes, &result->manifest, result->bytes_total,
                                              nullptr, 0);
    EXPECT_TRUE(totals.ok()) << (totals.ok() ? "" : totals.error().to_string());
    return new_chunks();
  }

  // Many files, so that an upload under the smallest body budget takes several chunks, with
  // imports that need universe entries and calls across files.
  void write_many_files(const std::string& extra = "") {
    // Gives 30 files with 12 functions each. Every file but m0 imports the one before it, and each
    // function calls the next one in its file as well as alpha(), which a.py defines. The last
    // call in each file, such as f3_11 calling f3_12, names a function that does not exist. A
    // non-empty extra changes the text of all 30 files.
    for (int f = 0; f < 30; ++f) {
      std::string text = f ? "import m" + std::to_string(f - 1) + "\n\n" : "";
      for (int i = 0; i < 12; ++i) {
        text += "def f" + std::to_string(f) + "_" + std::to_string(i) + "(x):\n    return f" + std::to_string(f) +
                "_" + std::to_string(i + 1) + "(x) + alpha()" + extra + "\n\n\n";
      }
      repo.write("pkg/m" + std::to_string(f) + ".py", text);
    }
  }

  // Must stay declared before repo, whose initializer asks it for the home folder; members are
  // built in the order of declaration.
  qvtest::UploadWorld world;
  qvtest::GitRepo repo{world.home() / "work" / "repo"};
  std::string first_commit;
  std::string err;
  // Number of accepted chunks that new_chunks() has already handed out.
  size_t seen = 0;
};

// A chunk without what differs from one upload to the next: its run id, its time and the
// repository node's sync time.
qv::Json comparable(qv::Json chunk) {
  // Works on its own copy, so the caller's chunk keeps its run id and times. Everything that is
  // not removed here has to match exactly between two uploads.
  chunk.erase("ingest_run_id");
  chunk.erase("ts");
  for (auto& e : chunk["elements"])
    if (e.value("label", "") == "Repository") e["props"].erase("synced_at");
  return chunk;
}

std::vector<qv::Json> comparable(const std::vector<qv::Json>& chunks) {
  std::vector<qv::Json> out;
  for (const auto& c : chunks) out.push_back(comparable(c));
  return out;
}

TEST_F(SyncJob, FirstSyncThenNothingThenAnEditAndADeletion) {
  // First sync: everything, kind "initial", no children-only deletes.
  auto first = run();
  ASSERT_TRUE(first.ok()) << first.error().to_string() << err;
  EXPECT_FALSE(first->unchanged);
  EXPECT_EQ(first->branch, "main");
  EXPECT_EQ(first->head, first_commit);
  EXPECT_GE(first->batches, 1u);
  auto chunks = new_chunks();
  Sent s1 = sent_by(chunks);
  EXPECT_TRUE(s1.deletes.empty());
  // The summary counts distinct nodes; edges travel in the same list but are not part of this
  // number.
  EXPECT_EQ(first->elements, s1.node_ids().size());
  EXPECT_TRUE(s1.node_ids().count("repo:r1"));
  EXPECT_TRUE(s1.node_ids().count("r1:a.py"));
  EXPECT_TRUE(s1.node_ids().count("r1:b.py"));
  EXPECT_TRUE(s1.node_ids().count("r1:a.py#alpha@L1"));
  EXPECT_TRUE(chunks.back()["is_final"].get<bool>());
  // Only a lower bound: the three files written in SetUp are together longer than 50 bytes.
  EXPECT_GT(chunks.back()["repo_bytes_total"].get<uint64_t>(), 50u);
  // The import of "a" needs the universe entry of a.py.
  EXPECT_EQ(chunks.back()["file_universe"].value("a.py", ""), manifest::Manifest::load(config::RepoIdentity::resolve(repo.path()).state_dir).entries["a.py"]);

  auto state = config::SyncState::load(config::RepoIdentity::resolve(repo.path()));
  EXPECT_EQ(state.branch, "main");
  EXPECT_EQ(state.commit_sha, first_commit);
  EXPECT_EQ(state.synced_at, first->synced_at);
  // The record repeats the summary's numbers. On this initial upload the last count and the total
  // are the same, and they part only with later syncs.
  EXPECT_EQ(state.last_elements, first->elements);
  EXPECT_EQ(state.last_deletes, 0u);
  EXPECT_EQ(state.total_elements, first->elements);
  auto hist = history::load(config::RepoIdentity::resolve(repo.path()));
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].kind, "initial");
  EXPECT_TRUE(hist[0].ok);
  EXPECT_EQ(hist[0].elements, first->elements);
  EXPECT_EQ(hist[0].batches, first->batches);
  EXPECT_EQ(hist[0].nodes_created, first->elements);
  EXPECT_EQ(hist[0].branch, "main");
  EXPECT_EQ(hist[0].commit_sha, first_commit);
  EXPECT_THAT(hist[0].files, UnorderedElementsAre("a.py", "b.py", "docs/readme.md"));
  EXPECT_EQ(hist[0].files_total, 3u);
  EXPECT_EQ(manifest::Manifest::load(config::RepoIdentity::resolve(repo.path()).state_dir).entries.size(), 3u);

  // Nothing changed: skipped, nothing sent or written.
  const std::string state_text = qvtest::read_text(config::RepoIdentity::resolve(repo.path()).state_file("sync-state.json"));
  // Same files, branch and commit as before, so the job has nothing to send beyond the repository
  // node and skips the upload.
  auto second = run();
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_TRUE(second->unchanged);
  // A skipped job reports the time and element count of the sync before it, taken over from the
  // stored state, while its batch count is 0.
  EXPECT_EQ(second->synced_at, first->synced_at);
  EXPECT_EQ(second->elements, first->elements);
  EXPECT_EQ(second->batches, 0u);
  EXPECT_TRUE(new_chunks().empty());
  EXPECT_EQ(history::load(config::RepoIdentity::resolve(repo.path())).size(), 1u);
  EXPECT_EQ(qvtest::read_text(config::RepoIdentity::resolve(repo.path()).state_file("sync-state.json")), state_text);

  // An edit and a deletion. The state files are replaced by rename, never rewritten in place.
  auto inode = [](const std::filesystem::path& p) {
    // Gives 0 when the file cannot be read. The numbers are taken before the third run and
    // compared after it: a rename puts a different file, with another inode, under the same name.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto state_file = config::RepoIdentity::resolve(repo.path()).state_file("sync-state.json");
  const auto history_file = config::RepoIdentity::resolve(repo.path()).state_file(history::FILE_NAME);
  const auto state_inode = inode(state_file), history_inode = inode(history_file);
  // Drops beta() and changes alpha(), so a.py has an old child that must vanish from the graph as
  // well as one that is replaced.
  repo.write("a.py", "def alpha():\n    return 2\n");
  std::filesystem::remove(repo.path() / "b.py");
  std::string second_commit = repo.commit_all("edit and delete");
  auto third = run();
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  EXPECT_FALSE(third->unchanged);
  Sent s3 = sent_by(new_chunks());
  // The two forms of delete, in the order they are sent. The removed b.py goes with everything
  // below it, while the edited a.py loses only its children, because its own node is sent again in
  // the same upload.
  EXPECT_THAT(s3.deletes, ElementsAre(qv::Json{{"cascade_prefix", true}, {"row_pk", "r1:b.py"}},
                                      qv::Json{{"children_only", true}, {"row_pk", "r1:a.py"}}));
  // Exactly four nodes are expected and the fourth may have any id. That wildcard would accept
  // b.py too, which is why the next check rules it out by name.
  EXPECT_THAT(s3.node_ids(), UnorderedElementsAre("repo:r1", "r1:a.py", "r1:a.py#alpha@L1", ::testing::_));
  EXPECT_FALSE(s3.node_ids().count("r1:b.py"));
  EXPECT_EQ(third->deletes, 2u);
  auto state3 = config::SyncState::load(config::RepoIdentity::resolve(repo.path()));
  EXPECT_EQ(state3.commit_sha, second_commit);
  EXPECT_EQ(state3.last_deletes, 2u);
  EXPECT_EQ(state3.total_elements, first->elements);  // only an initial upload sets it
  auto hist3 = history::load(config::RepoIdentity::resolve(repo.path()));
  // The newest record comes first, so index 0 is the third run; the skipped second run added none.
  ASSERT_EQ(hist3.size(), 2u);
  EXPECT_EQ(hist3[0].kind, "files");
  // Lists the file that was sent. The deleted b.py shows up only in the delete count.
  EXPECT_THAT(hist3[0].files, ElementsAre("a.py"));
  EXPECT_EQ(hist3[0].deletes, 2u);
  EXPECT_EQ(manifest::Manifest::load(config::RepoIdentity::resolve(repo.path()).state_dir).entries.count("b.py"), 0u);
  EXPECT_NE(inode(state_file), state_inode);
  EXPECT_NE(inode(history_file), history_inode);
}

TEST_F(SyncJob, StreamedUploadSendsExactlyWhatTheWholeListWould) {
  write_many_files();
  repo.commit_all("many");
  // With the normal budget all of this could fit into one chunk, and the order and the borders of
  // the chunks would go untested.
  ingest::lower_body_budget(ingest::MIN_BODY_BUDGET);
  // Several threads extract at once, yet the chunks are compared by position below, so the order
  // of sending must not depend on which file is finished first.
  pool::set_threads(8);
  // A first sync, then one after edits, a deletion and a new file: deletes of both forms,
  // universe entries, CALLS edges and the byte total on the final chunk.
  const std::function<void()> steps[] = {[] {},
                                         [&] {
                                           // Has to come first in this step: it writes all 30
                                           // files again and would undo the new m4.py and bring
                                           // back the deleted m7.py.
                                           write_many_files(" + 1");
                                           // From now on alpha() is defined both here and in a.py,
                                           // and new.py calls it through its import of m4.
                                           repo.write("pkg/m4.py", "def alpha():\n    return 4\n");
                                           repo.write("pkg/new.py", "import m4\n\ndef fresh():\n    return alpha()\n");
                                           std::filesystem::remove(repo.path() / "pkg/m7.py");
                                           std::filesystem::remove(repo.path() / "b.py");
                                         }};
  for (const auto& step : steps) {
    step();
    // The whole-list upload goes first because it saves no manifest, which leaves run() the same
    // starting point. The other way round, the manifest saved by run() would leave this upload
    // with no changes to send.
    const auto whole = comparable(whole_list_upload());
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().to_string() << err;
    const auto raw = new_chunks();
    const auto streamed = comparable(raw);
    // Guards the test itself: an upload that fits into a few chunks would prove little about
    // streaming.
    ASSERT_GT(streamed.size(), 3u);
    EXPECT_EQ(streamed.size(), r->batches);
    ASSERT_EQ(streamed.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(streamed[i], whole[i]) << "chunk " << i;
    EXPECT_EQ(r->elements, sent_by(raw).node_ids().size());
    EXPECT_EQ(r->deletes, sent_by(raw).deletes.size());
  }
  pool::set_threads(0);
}

TEST_F(SyncJob, FailureMidStreamIsTheJobsFailureAndWritesNoManifest) {
  write_many_files();
  repo.commit_all("many");
  // Splits the upload, so that there is a second chunk whose job can fail after the first one has
  // gone through.
  ingest::lower_body_budget(ingest::MIN_BODY_BUDGET);
  // The queued answers are used in order: job-0, for the first chunk, is done, and job-1, for the
  // second, fails. This is why the error below names job-1.
  world.svc().push_poll(Reply::json(200, {{"status", "done"}, {"nodes_written", 1}, {"relationships_written", 0}}));
  world.svc().push_poll(Reply::json(200, {{"status", "failed"}, {"error", "disk full"}}));
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ingest job job-1 failed: disk full");
  // The stream stopped at the failed chunk.
  EXPECT_EQ(world.svc().uploads().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(manifest_file()));
  // The first chunk did reach the service, but no state is kept for it, so the next run cannot
  // mistake the upload for a finished one.
  EXPECT_EQ(config::SyncState::load(config::RepoIdentity::resolve(repo.path())), config::SyncState{});
  auto hist = history::load(config::RepoIdentity::resolve(repo.path()));
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_FALSE(hist[0].ok);
  EXPECT_EQ(hist[0].error, "ingest job job-1 failed: disk full");
  // The next job sends everything again, from the first chunk.
  auto again = run();
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(manifest_file()));
  // Still "initial", since the failed attempt left no manifest, and index 0 is the newer of the
  // two records.
  EXPECT_EQ(history::load(config::RepoIdentity::resolve(repo.path()))[0].kind, "initial");
}

TEST_F(SyncJob, NewCommitWithoutFileChangesIsNotSkipped) {
  ASSERT_TRUE(run().ok());
  new_chunks();
  // A commit that changes no file, so the head moves while the manifest still matches the tree.
  std::string empty_commit = repo.commit_all("nothing");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r->unchanged);
  EXPECT_EQ(r->head, empty_commit);
  Sent s = sent_by(new_chunks());
  // The repository node alone is sent, and it carries the new commit to the service.
  EXPECT_EQ(s.node_ids(), std::set<std::string>{"repo:r1"});
  EXPECT_TRUE(s.deletes.empty());
  EXPECT_EQ(history::load(config::RepoIdentity::resolve(repo.path()))[0].kind, "files");
}

TEST_F(SyncJob, DeletionAloneIsNeverSkipped) {
  ASSERT_TRUE(run().ok());
  new_chunks();
  // Same branch and head, no element besides the repository node, but one deleted path.
  std::filesystem::remove(repo.path() / "b.py");
  // The deletion is not committed, so branch and head are those of the first sync. A skip decided
  // on these and the node count alone would leave b.py in the graph for good.
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(r->unchanged);
  EXPECT_EQ(r->head, first_commit);
  Sent s = sent_by(new_chunks());
  EXPECT_THAT(s.deletes, ElementsAre(qv::Json{{"cascade_prefix", true}, {"row_pk", "r1:b.py"}}));
  EXPECT_EQ(s.node_ids(), std::set<std::string>{"repo:r1"});
  EXPECT_EQ(manifest::Manifest::load(config::RepoIdentity::resolve(repo.path()).state_dir).entries.count("b.py"), 0u);
}

TEST_F(SyncJob, ManifestThatCannotBeWrittenFailsTheJobAfterTheUpload) {
  // A folder where the manifest belongs: the upload goes through, the manifest cannot replace it.
  std::filesystem::create_directories(manifest_file());
  auto r = run();
  ASSERT_FALSE(r.ok());
  // The chunks were accepted before the manifest was tried. The empty history and state below show
  // that both are written only after the manifest has been saved.
  EXPECT_FALSE(new_chunks().empty());
  EXPECT_TRUE(history::load(config::RepoIdentity::resolve(repo.path())).empty());
  EXPECT_EQ(config::SyncState::load(config::RepoIdentity::resolve(repo.path())), config::SyncState{});
  EXPECT_TRUE(std::filesystem::is_directory(manifest_file()));
}

TEST_F(SyncJob, ScopedPassesNeverSendTheByteTotal) {
  ASSERT_TRUE(run().ok());
  new_chunks();
  repo.write("a.py", "def alpha():\n    return 3\n");
  // The path is given relative to the repository root.
  auto r = run(std::vector<std::filesystem::path>{"a.py"});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto chunks = new_chunks();
  ASSERT_FALSE(chunks.empty());
  // The total stands for the whole repository, and this pass looked at one file of it.
  EXPECT_FALSE(chunks.back().contains("repo_bytes_total"));
  EXPECT_TRUE(sent_by(chunks).node_ids().count("r1:a.py"));
  // An empty list is a scoped pass over nothing: only the repository node, so it is skipped.
  auto empty = run(std::vector<std::filesystem::path>{});
  // Branch and head are those of the last sync and there is no delete, so the lone repository node
  // does not justify an upload.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->unchanged);
}

TEST_F(SyncJob, FailedUploadsLeaveAFailedRecordAndNothingElse) {
  // Each failure reaches the daemon typed where it arose, so that its policy never reads words.
  struct Case {
    const char* name;
    // Prepares the failure just before the run. The first three rows queue one answer that the run
    // uses up, so they do not disturb the rows after them.
    std::function<void()> arrange;
    // The complete message, expected both in the returned error and in the history record.
    std::string want;
    qv::ErrorKind kind;
    // The text the breaker derives from the error to tell failures apart: status and code for an
    // HTTP error, the message in lower case for a service wait.
    std::string klass;
  } cases[] = {
      {"unknown repository",
       [&] { world.svc().push_upload(Reply::json(404, {{"error", "unknown_repo"}, {"description", "not registered"}})); },
       R"(ingest failed (404) unknown_repo: not registered | body: {"description":"not registered","error":"unknown_repo"})",
       qv::ErrorKind::HttpStatus, "http 404 unknown_repo"},
      {"graph migration",
       [&] { world.svc().push_upload(Reply::json(503, {{"error", "graph_migrating"}, {"retry_after_seconds", 40}})); },
       "Your graph is moving to your new plan's hardware.", qv::ErrorKind::ServiceWait,
       "your graph is moving to your new plan's hardware."},
      {"job failed", [&] { world.svc().push_poll(Reply::json(200, {{"status", "failed"}, {"error", "disk full"}})); },
       "ingest job job-0 failed: disk full", qv::ErrorKind::JobFailed, "server"},
      {"not signed in", [&] { std::filesystem::remove(world.home() / ".quorvane" / "credentials.json"); },
       "not signed in — run `quorvane-sync init` or sign in from the editor extension", qv::ErrorKind::SignedOut,
       "not signed in — run `quorvane-sync init` or sign in from the editor extension"},
  };
  // Number of failed records so far. Each case must add exactly one to the history, which is kept
  // from case to case.
  size_t n = 0;
  // The order of the rows matters. The job-failed row expects job-0 because the two uploads before
  // it were refused and started no job. The last row removes the credentials, after which none of
  // the others could reach the service.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(breaker::failure_class(r.error()), c.klass);
    if (c.kind == qv::ErrorKind::ServiceWait) {
      // The wait comes from the 40 in retry_after_seconds of the answer's body.
      EXPECT_EQ(r.error().wait(), std::chrono::seconds(40));
    }
    auto hist = history::load(config::RepoIdentity::resolve(repo.path()));
    ASSERT_EQ(hist.size(), ++n);
    // No attempt leaves a manifest, so each new one counts as an initial upload again.
    EXPECT_EQ(hist[0].kind, "initial");
    EXPECT_FALSE(hist[0].ok);
    EXPECT_EQ(hist[0].error, c.want);
    EXPECT_EQ(hist[0].branch, "main");
    EXPECT_EQ(hist[0].commit_sha, first_commit);
    // The counts are unsigned and tiny, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(hist[0].elements + hist[0].deletes + hist[0].batches, 0u);
    EXPECT_FALSE(std::filesystem::exists(manifest_file()));
    EXPECT_EQ(config::SyncState::load(config::RepoIdentity::resolve(repo.path())), config::SyncState{});
  }
}

TEST_F(SyncJob, RetriedWaitedAndRotatedUploadsEndAsASuccess) {
  // The upload meets these three answers in turn before it is accepted: a request to slow down, a
  // dropped connection and a refused token. None of them may end the job.
  world.svc().push_upload(Reply::json(429, {{"error", "slow_down"}}).header("Retry-After", "3"));
  world.svc().push_upload(Reply::reset());
  world.svc().push_upload(Reply::json(401, {{"error", "invalid_token"}}));
  // The answer to the token request that the 401 sets off; the upload is then repeated with the
  // new token.
  world.svc().service().push("POST", "/oauth/token", Reply::json(200, {{"access_token", "fresh-token"}}));
  world.svc().set_jobs(2);
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string() << err;
  // The first wait is the 3 seconds of the Retry-After header. The whole list is compared, so a
  // sleep that is added, missing or out of order fails here.
  EXPECT_EQ(world.sleeps_ms(), (std::vector<int64_t>{3000, 1000, 300, 400, 500}));
  EXPECT_EQ(world.svc().uploads().back().header("Authorization"), "Bearer fresh-token");
  auto hist = history::load(config::RepoIdentity::resolve(repo.path()));
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_TRUE(hist[0].ok);
  // One chunk counts as one batch, however many times it had to be sent.
  EXPECT_EQ(hist[0].batches, 1u);
  EXPECT_EQ(hist[0].nodes_created, r->elements);
  EXPECT_EQ(config::SyncState::load(config::RepoIdentity::resolve(repo.path())).commit_sha, first_commit);
  EXPECT_TRUE(std::filesystem::exists(manifest_file()));
}

// The dirty flag is asked of git only when a pass has something to send (a full pass) or beside
// its reading (a pass over given paths); either way the Repository node tells the tree's state.
TEST_F(SyncJob, RepositoryNodeTellsWhetherTheTreeIsDirty) {
  // Looks only at chunks that arrived since the last call, so it must be called once after each
  // run. When no repository node was sent it gives an empty optional, which equals neither true
  // nor false and fails both comparisons.
  auto dirty_sent = [&]() -> std::optional<bool> {
    for (const auto& e : sent_by(new_chunks()).elements)
      if (e.value("label", "") == "Repository") return e["props"]["working_tree_dirty"].get<bool>();
    return std::nullopt;
  };
  ASSERT_TRUE(run().ok()) << err;
  EXPECT_EQ(dirty_sent(), false);

  struct Case {
    const char* what;
    bool scoped;
  };
  const Case cases[] = {{"full pass", false}, {"pass over given paths", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The text contains the case's name, so the second case changes the file again instead of
    // writing what is already synced.
    repo.write("a.py", std::string("def alpha():\n    return 2\n# ") + c.what + "\n");
    auto edited = run(c.scoped ? std::optional<std::vector<std::filesystem::path>>({"a.py"}) : std::nullopt);
    ASSERT_TRUE(edited.ok()) << err;
    EXPECT_EQ(dirty_sent(), true);
    // The commit leaves the file as it was last synced but moves the head. The next run is
    // therefore not skipped and sends the node with the flag cleared.
    repo.commit_all(c.what);
    auto committed = run(c.scoped ? std::optional<std::vector<std::filesystem::path>>({"a.py"}) : std::nullopt);
    ASSERT_TRUE(committed.ok()) << err;
    EXPECT_EQ(dirty_sent(), false);
  }
}

TEST_F(SyncJob, PlainFolderHasNoGitPositionAndIsSkippedWhenUnchanged) {
  auto folder = world.home() / "work" / "plain";
  qvtest::write_file(folder / "main.go", "package main\n\nfunc main() {}\n");
  world.register_repo(folder, "p1");
  auto r1 = syncjob::run_sync(config::RepoIdentity::resolve(folder), std::nullopt);
  ASSERT_TRUE(r1.ok()) << r1.error().to_string();
  // A folder outside git is synced all the same, with branch and head left empty rather than
  // filled with made-up text.
  EXPECT_FALSE(r1->branch);
  EXPECT_FALSE(r1->head);
  auto r2 = syncjob::run_sync(config::RepoIdentity::resolve(folder), std::nullopt);
  ASSERT_TRUE(r2.ok());
  // Two empty positions count as the same position, so the lack of a commit does not force an
  // upload on every run.
  EXPECT_TRUE(r2->unchanged);
}

// The job reads the registry once, when its identity is resolved: settings written after that
// (here an id and a service address that would fail) are not the job's.
TEST_F(SyncJob, TheJobUsesTheSettingsItsIdentityRead) {
  const config::RepoIdentity identity = config::RepoIdentity::resolve(repo.path());
  // Starts from the settings the identity holds and changes only the two values that would show up
  // if the job read the registry again.
  config::SyncConfig later = *identity.config;
  later.repo_id = "r1-later";
  later.api_url = "http://" + qvtest::closed_addr();
  // Must succeed, or the registry would still hold the old settings and the test would prove
  // nothing.
  ASSERT_TRUE(config::put_repo_entry(identity.canonical, later).ok());
  auto r = syncjob::run_sync(identity, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The node has the old id, and its arrival shows that the old address was used.
  EXPECT_TRUE(sent_by(world.svc().chunks()).node_ids().count("repo:r1"));
}

TEST_F(SyncJob, UnregisteredFolderFailsWithoutRecord) {
  auto folder = world.home() / "work" / "stranger";
  // The folder exists, so the missing registration is the only reason to fail.
  std::filesystem::create_directories(folder);
  auto r = syncjob::run_sync(config::RepoIdentity::resolve(folder), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("repo not registered for sync ("));
  // Unlike a failed upload, this failure leaves no history record.
  EXPECT_TRUE(history::load(config::RepoIdentity::resolve(folder)).empty());
  EXPECT_TRUE(world.svc().uploads().empty());
}

}  // namespace
