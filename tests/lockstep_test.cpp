// The graph equals the tree: a real daemon keeps a small real git repository in step with the
// service stand-in through service faults (503, 500, 429, 413, resets, replies lost after the
// chunk was processed, failed jobs), kills and restarts at chosen moments, inline syncs of hook
// commands beside the daemon's own jobs, ignore-file changes and symbolic links. At rest the
// graph rebuilt from every accepted chunk must equal a fresh full extraction of the same tree.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <fstream>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/config/repo_lock.hpp"
#include "bin/quorvane-sync/config/sync_state.hpp"
#include "bin/quorvane-sync/jobs/git_graph.hpp"
#include "bin/quorvane-sync/jobs/git_state.hpp"
#include "bin/quorvane-sync/jobs/syncjob.hpp"
#include "bin/quorvane-sync/upload/history.hpp"
#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "identity/repo_key.hpp"
#include "extract/manifest.hpp"
#include "extract/repo.hpp"
#include "model/model.hpp"
#include "support/daemon_process.hpp"
#include "support/git_repo.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "lockstep_world.hpp"
#include "upload_world.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string REPO_ID = "r1";
using qvtest::FileGraph;

FileGraph rebuild(const std::vector<qv::Json>& chunks) { return qvtest::rebuild_graph(chunks, REPO_ID); }

FileGraph fresh(const fs::path& root) {
  std::string error;
  FileGraph g = qvtest::fresh_graph(root, REPO_ID, &error);
  EXPECT_EQ(error, "");
  return g;
}

std::string compare(const FileGraph& want, const FileGraph& got) { return qvtest::compare_graphs(want, got, REPO_ID); }

std::string py(const std::string& name, int version) { return qvtest::py_module(name, version); }

// The processes waiting for an flock on `file`, from the kernel's table of locks (a waiter's
// line holds "->" and the file's device and inode as "MAJ:MIN:INODE").
size_t lock_waiters(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  std::ifstream in("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("->") == std::string::npos || line.find("FLOCK") == std::string::npos) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;)
      if (w.size() > inode.size() && w.ends_with(inode) && std::count(w.begin(), w.end(), ':') == 2) ++n;
  }
  return n;
}

// The live git state nodes the service holds after the accepted chunks: a delete names one node.
std::set<std::string> live_state_held(const std::vector<qv::Json>& chunks) {
  static const std::set<std::string> kinds = {"working", "stash", "remote", "config", "submodule", "worktree", "note"};
  std::set<std::string> held;
  for (const auto& c : chunks) {
    for (const auto& d : c.value("deletes", qv::Json::array())) held.erase(d.value("row_pk", ""));
    for (const auto& e : c.value("elements", qv::Json::array())) {
      const std::string id = e.value("id", "");
      const auto parts = text::split(id, ':');
      if (e.value("kind", "") == "node" && parts.size() >= 3 && parts[0] == REPO_ID && kinds.count(std::string(parts[1])))
        held.insert(id);
    }
  }
  return held;
}

class Lockstep : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::pin_git_env();
    repo.emplace(world.home() / "work/app");
    root = repo->path();
    daemon.emplace(world, root);
  }
  void TearDown() override {
    world.svc().set_gate({});
    daemon.reset();
  }

  // Commits the tree, registers the repository and starts the daemon on it.
  void begin() {
    repo->commit_all("first");
    world.register_repo(root, REPO_ID);
    start_daemon();
  }

  // Starts the daemon on a port the system picks, read back from its start-up line.
  void start_daemon() { ASSERT_TRUE(daemon->start()) << "the daemon did not listen:\n" << daemon->output(); }

  void settle() {
    if (!daemon->settle()) ADD_FAILURE() << "the daemon did not come to rest:\n" << daemon->output();
  }

  void expect_lockstep(const std::string& when) {
    settle();
    EXPECT_EQ(compare(fresh(root), rebuild(world.svc().chunks())), "") << when << "\n" << daemon->output();
  }

  // The git history and live state nodes the service holds equal fresh runs of the git passes.
  void expect_git_lockstep(const std::string& when) {
    settle();
    std::string error;
    const FileGraph want = qvtest::fresh_git_graph(root, REPO_ID, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(qvtest::compare_git_graphs(want, qvtest::rebuild_graph(world.svc().chunks(), REPO_ID, qvtest::GraphPart::Git)), "")
        << when << "\n" << daemon->output();
  }

  // Commits the tree, registers the repository with its live git state and starts the daemon.
  void begin_with_git_state() {
    repo->commit_all("first");
    config::SyncConfig cfg = world.register_repo(root, REPO_ID);
    cfg.sync_git_state = true;
    ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(root), cfg).ok());
    start_daemon();
  }

  // Runs quorvane-sync with the arguments as a hook does when its daemon request failed.
  proc::Output run_inline(const std::vector<std::string>& args) {
    auto out = daemon->run_inline(args);
    EXPECT_TRUE(out.has_value());
    return out ? *out : proc::Output{};
  }

  // Starts quorvane-sync with the arguments on a thread, as run_inline runs it.
  std::thread run_inline_later(std::vector<std::string> args, proc::Output& out) {
    return std::thread([this, args = std::move(args), &out] { out = run_inline(args); });
  }

  fs::path state_file(const char* name) const { return config::RepoIdentity::resolve(root).state_file(name); }

  static std::string content_key(const std::string& text) { return "c3:" + text::blake3_hex(text); }
  std::string manifest_key(const std::string& rel) const {
    auto m = manifest::Manifest::load(config::RepoIdentity::resolve(root).state_dir);
    auto it = m.entries.find(rel);
    return it == m.entries.end() ? "" : it->second;
  }

  qvtest::UploadWorld world;
  std::optional<qvtest::GitRepo> repo;
  fs::path root;
  std::optional<qvtest::LockstepDaemon> daemon;
};

// A hook's inline sync (its daemon request failed) beside the daemon's own job on the same
// repository. The stand-in lets the two jobs interleave in the worst order: the hook's newer
// content accepted first, the daemon's older content after it, the daemon's commit, then the
// hook's, and the daemon's next pass takes the manifest at its word. Each job holds the
// repository's lock from reading the manifest to its commit, so the hook's job runs after the
// daemon's and its content is what the service keeps.
TEST_F(Lockstep, AnInlineHookSyncBesideTheDaemonsJobLeavesTheNewestContent) {
  repo->write("a.py", py("a", 1));
  repo->write("b.py", py("b", 1));
  begin();
  expect_lockstep("after the first sync");

  std::mutex mu;
  std::condition_variable cv;
  bool daemon_chunk_held = false, hook_done = false;
  const std::string v2 = py("a", 2), v3 = py("a", 3);
  auto has_v3 = [&] {
    for (const auto& c : world.svc().chunks())
      if (c.dump().find("a_v3") != std::string::npos) return true;
    return false;
  };
  world.svc().set_gate([&](const qvtest::Recorded& rec, const std::string& job) {
    if (job.empty()) {
      if (rec.body.find("a_v2") != std::string::npos) {
        {
          std::lock_guard lock(mu);
          daemon_chunk_held = true;
        }
        cv.notify_all();
        // Until the hook's chunk was accepted (never, when the hook waits for this job).
        qvtest::wait_for(has_v3, 4s);
      } else if (rec.body.find("a_v3") == std::string::npos && manifest_key("a.py") == content_key(v2)) {
        // The daemon's next upload after its commit: until the hook has committed.
        std::unique_lock lock(mu);
        cv.wait_for(lock, 4s, [&] { return hook_done; });
      }
      return;
    }
    if (world.svc().chunk_of_job(job).dump().find("a_v3") != std::string::npos) {
      // The hook's job finishes once the daemon has committed its own.
      qvtest::wait_for([&] { return manifest_key("a.py") == content_key(v2); }, 4s);
    }
  });

  repo->write("a.py", v2);
  const std::string c2 = repo->commit_all("a v2");
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return daemon_chunk_held; });
    ASSERT_TRUE(daemon_chunk_held) << daemon->output();
  }
  repo->write("a.py", v3);
  const std::string c3 = repo->commit_all("a v3");
  const proc::Output hook = run_inline({"branch-switch", "--repo", root.string(), "--from", c2, "--to", c3});
  EXPECT_EQ(hook.exit_code, 0) << hook.err;
  {
    std::lock_guard lock(mu);
    hook_done = true;
  }
  cv.notify_all();
  expect_lockstep("after the hook's sync beside the daemon's");
  EXPECT_EQ(manifest_key("a.py"), content_key(v3));
}

// Two live git state passes of their own processes on one repository (a hook's inline run beside
// another) in the worst order: the first read the snapshot and uploads its older picture slowly,
// the second sends a newer one with a working change and writes its snapshot first, then the
// first writes its own over it. Once the change is undone, a third pass trusts that snapshot and
// never deletes the working change the service still holds. Each pass holds the repository's lock
// from reading the snapshot to writing the next, so the snapshot always names what the service
// holds.
TEST_F(Lockstep, RacingGitStatePassesLeaveTheSnapshotOfWhatTheServiceHolds) {
  repo->write("a.py", py("a", 1));
  repo->commit_all("first");
  config::SyncConfig cfg = world.register_repo(root, REPO_ID);
  cfg.sync_git_state = true;
  ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(root), cfg).ok());
  const std::vector<std::string> pass = {"git-state-sync", "--repo", root.string()};
  ASSERT_EQ(run_inline(pass).exit_code, 0);

  std::mutex mu;
  std::condition_variable cv;
  bool first_held = false, release = false;
  world.svc().set_gate([&](const qvtest::Recorded& rec, const std::string& job) {
    if (!job.empty() || rec.body.find("test.one") == std::string::npos || rec.body.find(":working:") != std::string::npos)
      return;
    std::unique_lock lock(mu);
    if (first_held) return;
    first_held = true;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return release; });
  });

  repo->git({"config", "test.one", "1"});
  proc::Output first, second;
  std::thread first_run = run_inline_later(pass, first);
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return first_held; });
    ASSERT_TRUE(first_held);
  }
  repo->write("a.py", py("a", 2));
  std::atomic<bool> second_done = false;
  std::thread second_run([&] {
    second = run_inline(pass);
    second_done = true;
  });
  // The second pass either ends or waits for the first one's lock.
  EXPECT_TRUE(qvtest::wait_for([&] { return second_done || lock_waiters(state_file(config::RepoLock::FILE_NAME)) > 0; }, 20s));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first_run.join();
  second_run.join();
  world.svc().set_gate({});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 0) << second.err;

  repo->git({"checkout", "-q", "--", "a.py"});
  const proc::Output third = run_inline(pass);
  EXPECT_EQ(third.exit_code, 0) << third.err;

  std::set<std::string> recorded;
  for (const auto& [kind, ids] : git_state::read_snapshot(state_file(git_state::STATE_FILE)).keys)
    recorded.insert(ids.begin(), ids.end());
  const std::set<std::string> held = live_state_held(world.svc().chunks());
  EXPECT_EQ(recorded, held);
  EXPECT_FALSE(held.count(REPO_ID + ":working:a.py")) << "the undone working change stayed in the graph";
  EXPECT_TRUE(held.count(REPO_ID + ":config:test.one"));
}

// Every command that writes a repository's sync state waits for the repository's lock while
// another process holds it, and leaves the state files alone until then.
TEST_F(Lockstep, EveryStateWriterWaitsForTheRepositorysLock) {
  repo->write("a.py", py("a", 1));
  const std::string from = repo->commit_all("first");
  config::SyncConfig cfg = world.register_repo(root, REPO_ID);
  cfg.sync_git_state = true;
  ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(root), cfg).ok());

  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* file;
  };
  const Case cases[] = {
      {"git history", {"git-sync", "--repo", root.string()}, git_graph::SYNC_FILE_NAME},
      {"live git state", {"git-state-sync", "--repo", root.string()}, git_state::STATE_FILE},
      {"whole history", {"git-backfill", "--repo", root.string()}, git_graph::SYNC_FILE_NAME},
      {"files", {"branch-switch", "--repo", root.string(), "--from", from, "--to", from}, manifest::FILE_NAME},
  };
  int version = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    repo->write("a.py", py("a", version));
    repo->commit_all("v" + std::to_string(version++));
    const fs::path file = state_file(c.file);
    std::error_code ec;
    fs::remove(file, ec);
    proc::Output out;
    std::thread run;
    {
      auto held = config::RepoLock::acquire(config::RepoIdentity::resolve(root).state_dir);
      ASSERT_TRUE(held.ok());
      run = run_inline_later(c.args, out);
      EXPECT_TRUE(qvtest::wait_for([&] { return lock_waiters(state_file(config::RepoLock::FILE_NAME)) > 0; }, 20s));
      EXPECT_FALSE(fs::exists(file)) << "written while another process held the lock";
    }
    run.join();
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_TRUE(fs::exists(file));
  }
}

// A change to any ignore file queues a full pass: files a new pattern leaves out leave the graph,
// and those it took in again come back, for the root .gitignore, a nested one and the
// repository's exclude file; a file created in a folder a nested .gitignore leaves out never
// enters the graph through the watcher's scoped pass either.
TEST_F(Lockstep, IgnoreFileChangesTakeFilesOutAndBackIn) {
  repo->write("keep.py", py("keep", 1));
  repo->write("gen/out.py", py("out", 1));
  repo->write("sub/local.py", py("local", 1));
  repo->write("sub/other.py", py("other", 1));
  repo->write("notes/guide.md", "# Guide\n\nSome text.\n");
  begin();
  expect_lockstep("after the first sync");

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"the root .gitignore leaves gen/ out", [&] { repo->write(".gitignore", "gen/\n"); }},
      {"the root .gitignore takes gen/ in again", [&] { repo->write(".gitignore", "# nothing\n"); }},
      {"a nested .gitignore leaves sub/local.py out", [&] { repo->write("sub/.gitignore", "local.py\n"); }},
      {"a file created where the nested .gitignore applies", [&] { repo->write("sub/local.py", py("local", 2)); }},
      {"info/exclude leaves *.md out", [&] { repo->write(".git/info/exclude", "*.md\n"); }},
      {"info/exclude emptied", [&] { repo->write(".git/info/exclude", "\n"); }},
      {"the nested .gitignore removed", [&] { fs::remove(root / "sub/.gitignore"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    expect_lockstep(step.what);
  }
}

// A link inside the tree to a file inside it carries its target's content: editing the target
// changes the link's elements too, removing it takes the link out of the graph, and when the
// target comes back (or a link made before its target gets one) the link comes back with it.
TEST_F(Lockstep, LinksFollowTheirTargets) {
  repo->write("real/target.py", py("target", 1));
  repo->write("other.py", py("other", 1));
  fs::create_directories(root / "links");
  fs::create_symlink("../real/target.py", root / "links/alias.py");
  begin();
  expect_lockstep("after the first sync");

  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"the target changed", [&] { repo->write("real/target.py", py("target", 2)); }},
      {"the target went away", [&] { fs::remove(root / "real/target.py"); }},
      {"the target came back", [&] { repo->write("real/target.py", py("target", 3)); }},
      {"a link made before its target", [&] { fs::create_symlink("../real/later.py", root / "links/later.py"); }},
      {"the later link's target made", [&] { repo->write("real/later.py", py("later", 1)); }},
      {"a folder of targets moved away", [&] { fs::rename(root / "real", root / "gone"); }},
      {"the folder of targets moved back", [&] { fs::rename(root / "gone", root / "real"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    expect_lockstep(step.what);
  }
}

// The daemon is killed while it waits for the job of a chunk the service already applied, and the
// change is undone before it starts again: a file created and removed again, a file edited and
// given its old content back, a file removed and made again with its old content. The manifest
// never named the applied chunk, so without care the restarted daemon finds nothing to send and
// the service keeps the created file, the edited content or no file at all.
TEST_F(Lockstep, AKillAfterTheServiceTookAChunkLeavesItsPathsToBeSentAgain) {
  repo->write("a.py", py("a", 1));
  repo->write("b.py", py("b", 1));
  begin();
  expect_lockstep("after the first sync");

  struct Case {
    const char* what;
    std::function<void()> change, undo;
  };
  const Case cases[] = {
      {"a file created, then removed while the daemon was down", [&] { repo->write("new.py", py("new", 1)); },
       [&] { fs::remove(root / "new.py"); }},
      {"a file edited, then given its old content back", [&] { repo->write("a.py", py("a", 2)); },
       [&] { repo->write("a.py", py("a", 1)); }},
      {"a file removed, then made again with its old content", [&] { fs::remove(root / "b.py"); },
       [&] { repo->write("b.py", py("b", 1)); }},
  };
  qvtest::FaultPlan faults(world.svc(), *daemon);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t accepted = world.svc().chunks().size();
    faults.arm(qvtest::Fault::KillInPoll);
    c.change();
    ASSERT_TRUE(faults.finish(qvtest::Fault::KillInPoll, 20s, c.undo)) << daemon->output();
    ASSERT_TRUE(faults.held()) << "no job poll was held";
    ASSERT_GT(world.svc().chunks().size(), accepted) << "the service took no chunk before the kill";
    expect_lockstep(c.what);
  }
}

// The repository's first sync cut short after the service took its chunk, so no manifest was
// committed: the restarted daemon's pass is still the first sync, yet a file the service took
// and the user then removed must leave the graph, and one given new content must lose its old
// elements. At rest the history's newest record is a successful "initial" one, and the stored
// total is what that pass sent.
TEST_F(Lockstep, AFirstSyncKilledAfterTheServiceTookAChunkIsCompletedAfterTheRestart) {
  repo->write("a.py", py("a", 1));
  repo->write("b.py", py("b", 1));
  repo->write("c.py", py("c", 1));
  repo->commit_all("first");
  world.register_repo(root, REPO_ID);
  qvtest::FaultPlan faults(world.svc(), *daemon);
  faults.arm(qvtest::Fault::KillInPoll);
  start_daemon();
  ASSERT_TRUE(faults.finish(qvtest::Fault::KillInPoll, 20s, [&] {
    fs::remove(root / "b.py");
    repo->write("a.py", py("a", 2));
  })) << daemon->output();
  ASSERT_TRUE(faults.held()) << "no job poll was held";
  ASSERT_FALSE(world.svc().chunks().empty()) << "the service took no chunk before the kill";
  expect_lockstep("after the restarted first sync");
  const auto identity = config::RepoIdentity::resolve(root);
  const auto hist = history::load(identity);
  auto sync = std::find_if(hist.begin(), hist.end(), [](const auto& h) { return h.kind == "initial" || h.kind == "files"; });
  ASSERT_NE(sync, hist.end());
  EXPECT_EQ(sync->kind, "initial");
  EXPECT_TRUE(sync->ok);
  const auto state = config::SyncState::load(identity);
  EXPECT_EQ(state.total_elements, std::optional<uint64_t>(state.last_elements));
}

// A first sync whose later chunk failed after the service had applied the earlier ones, then a
// removed file, an edited one and a new one, and the next pass run by the job itself: over every
// file, over the one new path as a hook's notify asks, or the repair of every file. Each completes
// the first sync (the pass over a path takes the whole tree while the first sync is owed), with
// the kind "initial" (or the repair's own) and the total it sent; the pass after it is an
// ordinary one.
TEST_F(Lockstep, AFailedFirstSyncIsCompletedByTheNextPassOfAnyScope) {
  struct Case {
    const char* what;
    std::optional<std::vector<fs::path>> retry;
    bool repair = false;
  };
  const Case cases[] = {
      {"the next pass is a full one", std::nullopt},
      {"the next pass is over one new path", std::vector<fs::path>{"new.py"}},
      {"the next pass repairs every file", std::nullopt, true},
  };
  ingest::lower_body_budget(ingest::MIN_BODY_BUDGET);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "first" + std::to_string(++n);
    qvtest::GitRepo r(world.home() / "work" / id);
    for (int f = 0; f < 30; ++f) {
      std::string text;
      for (int i = 0; i < 12; ++i) text += py("m" + std::to_string(f) + "_" + std::to_string(i), 1) + "\n\n";
      r.write("pkg/m" + std::to_string(f) + ".py", text);
    }
    r.commit_all("first");
    world.register_repo(r.path(), id);
    const auto identity = config::RepoIdentity::resolve(r.path());
    const size_t before = world.svc().chunks().size();
    world.svc().push_poll(qvtest::Reply::json(200, {{"status", "done"}, {"nodes_written", 1}, {"relationships_written", 0}}));
    world.svc().push_poll(qvtest::Reply::json(200, {{"status", "failed"}, {"error", "disk full"}}));
    ASSERT_FALSE(syncjob::run_sync(identity, std::nullopt).ok());
    ASSERT_GE(world.svc().chunks().size(), before + 2) << "the first sync took fewer than two chunks";
    const fs::path owed = identity.state_file(manifest::FIRST_SYNC_FILE_NAME);
    EXPECT_TRUE(fs::exists(owed));
    EXPECT_FALSE(fs::exists(identity.state_file(manifest::FILE_NAME)));

    fs::remove(r.path() / "pkg/m3.py");
    r.write("pkg/m4.py", py("m4", 2));
    r.write("new.py", py("new", 1));
    auto again = c.repair ? syncjob::run_every_file(identity) : syncjob::run_sync(identity, c.retry);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    auto held = world.svc().chunks();
    held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(before));
    std::string error;
    EXPECT_EQ(qvtest::compare_graphs(qvtest::fresh_graph(r.path(), id, &error), qvtest::rebuild_graph(held, id), id), "");
    EXPECT_EQ(error, "");
    auto hist = history::load(identity);
    ASSERT_GE(hist.size(), 2u);
    EXPECT_EQ(hist[0].kind, c.repair ? "verify" : "initial");
    EXPECT_TRUE(hist[0].ok);
    EXPECT_EQ(config::SyncState::load(identity).total_elements, std::optional<uint64_t>(again->elements));
    EXPECT_FALSE(fs::exists(owed));

    r.write("pkg/m5.py", py("m5", 2));
    ASSERT_TRUE(syncjob::run_sync(identity, std::vector<fs::path>{"pkg/m5.py"}).ok());
    hist = history::load(identity);
    EXPECT_EQ(hist[0].kind, "files");
    EXPECT_EQ(hist[0].files, std::vector<std::string>{"pkg/m5.py"});
    EXPECT_EQ(config::SyncState::load(identity).total_elements, std::optional<uint64_t>(again->elements));
  }
}

// A sync process killed while the service had not yet read its upload (a service too busy to take
// the request in). Had the system gone on delivering the rest of the request after the process
// ended, the service could apply it after the chunks of the next pass (the restarted daemon's, a
// hook's), and its older content would win over theirs. What the service reads of the connection
// stops short of the request it was sent, so it never arrives whole.
TEST_F(Lockstep, AnUploadCutShortByTheProcessEndingNeverReachesTheServiceWhole) {
  std::string big;
  for (int i = 0; i < 1000; ++i) big += py("f" + std::to_string(i), i) + "\n\n";
  repo->write("big.py", big);
  repo->commit_all("first");

  // The service: connections queue on a listening socket whose small receive buffer the
  // connections take over, and nothing is read until the process is gone.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  const int small = 8192;
  ASSERT_EQ(::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  config::SyncConfig cfg = world.register_repo(root, REPO_ID);
  cfg.api_url = url + "/";
  ASSERT_TRUE(config::put_repo_entry(repo_key::canonical_key(root), cfg).ok());
  qvtest::write_file(world.home() / ".quorvane" / "credentials.json",
                     json::pretty({{"gateway_url", url}, {"auth_token", world.sign_in_token()}}));

  std::vector<std::string> env{"QUORVANE_DAEMON_ADDR=127.0.0.1:1"};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("QUORVANE_DAEMON_ADDR=")) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = (qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string();
  std::string a0 = "quorvane-sync", a1 = "notify", a2 = "--repo", a3 = root.string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  const fs::path log = world.home() / "sync.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Ended however the test ends: a sync left waiting would try again for a long while.
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  auto output = [&] { return files::read_file(log).value_or(""); };

  pollfd waiting{lfd, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 20'000), 1) << "the sync never connected:\n" << output();
  const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(cfd, 0);
  // Until the buffer holds what it can: the process has handed the rest of its request to the
  // system and waits for the reply.
  int queued = 0, stable_for = 0;
  for (int i = 0; i < 600 && stable_for < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    int now = 0;
    ::ioctl(cfd, FIONREAD, &now);
    stable_for = now > 0 && now == queued ? stable_for + 1 : 0;
    queued = now;
  }
  ASSERT_EQ(stable_for, 5) << "the request never filled the service's buffer";
  ::kill(std::exchange(reap.pid, -1), SIGKILL);
  ::waitpid(pid, nullptr, 0);

  std::string got;
  for (;;) {
    pollfd readable{cfd, POLLIN, 0};
    if (::poll(&readable, 1, 5000) != 1) break;
    char buf[65536];
    const ssize_t n = ::read(cfd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(cfd);
  ::close(lfd);
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << "the request's head never arrived";
  const std::string head = text::ascii_lower(got.substr(0, head_end));
  const size_t at = head.find("content-length:");
  ASSERT_NE(at, std::string::npos) << head;
  const uint64_t length = std::stoull(head.substr(at + 15));
  ASSERT_GT(length, static_cast<uint64_t>(queued)) << "the request was no larger than what the service had taken in";
  EXPECT_LT(got.size() - head_end - 4, length) << "the rest of the request reached the service after the process ended";
}

// A small chunk refused as too large again and again: the first refusal lowers the request size
// to its floor, the next ones refuse a body already below it. No split can help and no element is
// too large, so the chunk is sent again at once a few times, then the pass is tried again later as
// after any refused request, instead of waiting for the user, and the change lands.
TEST_F(Lockstep, ASmallChunkRefusedAsTooLargeIsSentAgain) {
  repo->write("a.py", py("a", 1));
  begin();
  expect_lockstep("after the first sync");
  for (int i = 0; i < 6; ++i) world.svc().push_upload(qvtest::Reply::json(413, {{"error", "payload_too_large"}}));
  repo->write("a.py", py("a", 2));
  expect_lockstep("after the refusals");
  auto s = daemon->repo_status();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)["last_error"].is_null()) << s->dump();
}

// The daemon is killed while it waits for the job of a live git state chunk the service already
// applied, and the change is undone before it starts again: an untracked file made and removed,
// a setting added and unset. The snapshot never named the applied nodes, so without care the
// restarted daemon's pass deletes nothing and the service keeps a working change or a setting
// the repository no longer has.
TEST_F(Lockstep, AGitStateChunkTakenBeforeAKillIsUndoneAfterTheRestart) {
  repo->write("a.py", py("a", 1));
  begin_with_git_state();
  expect_git_lockstep("after the first sync");

  struct Case {
    const char* what;
    std::string id;  // of the node the held chunk sends
    std::function<void()> change, undo;
  };
  const Case cases[] = {
      {"an untracked file made, then removed while the daemon was down", REPO_ID + ":working:new.py",
       [&] { repo->write("new.py", py("new", 1)); }, [&] { fs::remove(root / "new.py"); }},
      {"a setting added, then unset while the daemon was down", REPO_ID + ":config:test.one",
       [&] { repo->git({"config", "test.one", "1"}); }, [&] { repo->git({"config", "--unset", "test.one"}); }},
  };
  qvtest::FaultPlan faults(world.svc(), *daemon);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    faults.arm(qvtest::Fault::KillInPoll, [&](const qvtest::Recorded&, const std::string& job) {
      return world.svc().chunk_of_job(job).dump().find("\"" + c.id + "\"") != std::string::npos;
    });
    c.change();
    ASSERT_TRUE(faults.wait_held(30s)) << "no poll of the chunk with " << c.id << " was held\n" << daemon->output();
    ASSERT_TRUE(faults.finish(qvtest::Fault::KillInPoll, 0ms, c.undo)) << "the daemon did not listen:\n" << daemon->output();
    expect_git_lockstep(c.what);
  }
}

// A git pass whose upload the service refuses, or whose job fails, leaves the history or the live
// state unsent. Nothing else may change in the repository for a long while, so the daemon runs
// the failed passes again by itself, as it does a failed sync of the files.
TEST_F(Lockstep, FailedGitPassesRunAgainByThemselves) {
  repo->write("a.py", py("a", 1));
  begin_with_git_state();
  expect_git_lockstep("after the first sync");
  struct Case {
    const char* what;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"uploads refused", [&] {
         for (int i = 0; i < 2; ++i) world.svc().push_upload(qvtest::Reply::json(500, {{"error", "internal"}}));
       }},
      {"jobs failed", [&] { world.svc().fail_next_jobs(2); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t uploads = world.svc().uploads().size();
    c.fault();
    // A branch (history and live state) and a setting (live state only), nothing in the tree.
    repo->git({"branch", "extra" + std::to_string(++n)});
    repo->git({"config", "test.n", std::to_string(n)});
    ASSERT_TRUE(qvtest::wait_for([&] { return world.svc().uploads().size() >= uploads + 2; }, 30s)) << daemon->output();
    expect_git_lockstep(c.what);
  }
}

// Branches and tags deleted from the repository leave the graph: right away, and also when the
// daemon was killed after the service took the pass that first sent them and the ref was deleted
// while it was down.
TEST_F(Lockstep, DeletedBranchesAndTagsLeaveTheGraph) {
  repo->write("a.py", py("a", 1));
  begin_with_git_state();
  expect_git_lockstep("after the first sync");

  repo->git({"branch", "topic"});
  repo->git({"tag", "light"});
  repo->git({"tag", "-a", "v1", "-m", "one"});
  expect_git_lockstep("after the refs were made");
  repo->git({"branch", "-D", "topic"});
  repo->git({"tag", "-d", "light"});
  repo->git({"tag", "-d", "v1"});
  expect_git_lockstep("after the refs were deleted");

  // The history pass that sends the new branch is held at its job's poll, the daemon killed, the
  // branch deleted before it starts again.
  const std::string id = "\"" + REPO_ID + ":branch:gone\"";
  qvtest::FaultPlan faults(world.svc(), *daemon);
  faults.arm(qvtest::Fault::KillInPoll, [&](const qvtest::Recorded&, const std::string& job) {
    const std::string body = world.svc().chunk_of_job(job).dump();
    return body.find(id) != std::string::npos && body.find("GitBranch") != std::string::npos;
  });
  repo->git({"branch", "gone"});
  ASSERT_TRUE(faults.wait_held(30s)) << "no poll of the pass with the new branch was held\n" << daemon->output();
  ASSERT_TRUE(faults.finish(qvtest::Fault::KillInPoll, 0ms, [&] { repo->git({"branch", "-D", "gone"}); }))
      << "the daemon did not listen:\n" << daemon->output();
  expect_git_lockstep("after a kill and the branch deleted while the daemon was down");
}

// Seeded edits, creates, deletes, renames, commits, branch switches, stashes, ignore-file changes
// and links whose targets change, each with a service fault or a kill of the daemon at a chosen
// moment, and hook commands that fall back to an inline sync: at rest the graph equals the tree,
// its git history and its live git state.
TEST_F(Lockstep, SeededChangesThroughFaultsAndKills) {
  std::mt19937 rng(23);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) {
    const std::string rel = (i % 3 == 0 ? "pkg/" : i % 3 == 1 ? "lib/deep/" : "") + ("f" + std::to_string(i) + ".py");
    repo->write(rel, py("f" + std::to_string(i), 0));
    files.push_back(rel);
  }
  repo->write("docs/readme.md", "# Readme\n\n## Part\n\nText.\n");
  begin_with_git_state();
  repo->git({"branch", "side"});
  // The files' nodes, then the git history and live state ones.
  auto expect_both = [&](const std::string& when) {
    expect_lockstep(when);
    expect_git_lockstep(when);
  };
  expect_both("after the first sync");

  int version = 1;
  auto edit = [&] {
    const std::string& rel = files[pick(files.size())];
    repo->write(rel, py("e" + std::to_string(version), version));
    ++version;
  };
  using qvtest::Fault;
  qvtest::FaultPlan faults(world.svc(), *daemon);

  bool root_ignores = false, nested_ignores = false, excludes = false;
  std::vector<std::string> link_targets;
  for (int step = 0; step < 18; ++step) {
    const Fault fault = static_cast<Fault>(pick(qvtest::FAULT_COUNT));
    const size_t op = pick(10);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " fault " + qvtest::fault_name(fault));
    faults.arm(fault);
    switch (op) {
      case 0:
      case 1: edit(); edit(); break;
      case 2: {
        const std::string rel = "new/n" + std::to_string(version++) + ".py";
        repo->write(rel, py("n", version));
        files.push_back(rel);
        break;
      }
      case 3: {
        const size_t i = pick(files.size());
        fs::remove(root / files[i]);
        files.erase(files.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
      case 4: {
        const size_t i = pick(files.size());
        const std::string to = "moved/m" + std::to_string(version++) + ".py";
        fs::create_directories((root / to).parent_path());
        fs::rename(root / files[i], root / to);
        files[i] = to;
        break;
      }
      case 5: {
        edit();
        const std::string from = repo->rev("HEAD");
        const std::string to = repo->commit_all("step " + std::to_string(step));
        // The post-commit hook's daemon request failed: it syncs inline beside the daemon.
        (void)run_inline({"branch-switch", "--repo", root.string(), "--from", from, "--to", to});
        break;
      }
      case 6: {
        repo->commit_all("before switch " + std::to_string(step));
        const std::string from = repo->rev("HEAD");
        const std::string branch(text::trim(repo->git({"rev-parse", "--abbrev-ref", "HEAD"})));
        const std::string other = branch == "main" ? "side" : "main";
        repo->git({"checkout", "-q", other});
        (void)run_inline({"branch-switch", "--repo", root.string(), "--from", from, "--to", repo->rev("HEAD")});
        files.clear();
        for (const auto& e : fs::recursive_directory_iterator(root)) {
          const std::string rel = fs::relative(e.path(), root).string();
          if (e.is_regular_file() && rel.ends_with(".py") && !rel.starts_with(".git")) files.push_back(rel);
        }
        break;
      }
      case 7: {
        edit();
        repo->git({"stash", "-q"});
        std::this_thread::sleep_for(200ms);
        repo->git({"stash", "pop", "-q"});
        break;
      }
      case 8: {
        // An ignore file changes: the root .gitignore, a nested one or the repository's exclude
        // file, each in turn leaving files out and taking them in again.
        switch (pick(3)) {
          case 0:
            root_ignores = !root_ignores;
            repo->write(".gitignore", root_ignores ? "pkg/\n" : "# nothing\n");
            break;
          case 1:
            nested_ignores = !nested_ignores;
            if (nested_ignores) repo->write("lib/deep/.gitignore", "f1*.py\n");
            else fs::remove(root / "lib/deep/.gitignore");
            break;
          default:
            excludes = !excludes;
            repo->write(".git/info/exclude", excludes ? "*.md\n" : "\n");
            break;
        }
        break;
      }
      case 9: {
        // A link to a file of the tree is made, or a link's target is edited, removed or made again.
        if (link_targets.empty() || pick(3) == 0) {
          const std::string target = files[pick(files.size())];
          fs::create_directories(root / "links");
          const fs::path link = root / ("links/a" + std::to_string(version++) + ".py");
          fs::create_symlink(fs::path("..") / target, link);
          link_targets.push_back(target);
          break;
        }
        const std::string target = link_targets[pick(link_targets.size())];
        const auto known = std::find(files.begin(), files.end(), target);
        if (!fs::exists(root / target)) {
          repo->write(target, py("back", version++));
          if (known == files.end()) files.push_back(target);
        } else if (pick(2) == 0) {
          repo->write(target, py("target", version++));
        } else {
          fs::remove(root / target);
          if (known != files.end()) files.erase(known);
        }
        break;
      }
    }
    ASSERT_TRUE(faults.finish(fault)) << "the daemon did not listen again:\n" << daemon->output();
    if (files.empty()) {
      repo->write("refill.py", py("refill", version++));
      files.push_back("refill.py");
    }
    if (step % 7 == 6) expect_both("after step " + std::to_string(step));
  }
  expect_both("at the end");
}

}  // namespace
