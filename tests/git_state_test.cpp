// Whole live git state passes over a fixture repository with every kind of live state (staged,
// unstaged, untracked and secret-named files, stashes, notes, locked and unlocked worktrees, a
// submodule, several remotes, credentials in the configuration), uploading to the stand-in
// service.
#include "bin/quorvane-sync/jobs/git_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/daemon/seams.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "support/git_repo.hpp"
#include "upload_world.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

class LiveState : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = world.home() / "work";
    qvtest::GitRepo sub(root / "sub");
    sub.write("lib.txt", "lib\n");
    sub_head = sub.commit_all("sub");

    repo.emplace(root / "app");
    auto& r = *repo;
    r.write("a.txt", "alpha\n");
    r.write("b.txt", "beta\n");
    r.write(".env", "KEY=1\n");
    head = r.commit_all("first");

    r.write("b.txt", "beta stashed\n");
    r.git({"stash", "push", "-q", "-m", "older stash"});
    r.write("a.txt", "alpha stashed\n");
    r.write(".env", "KEY=stashed\n");
    r.git({"stash", "push", "-q", "-m", "newer stash"});

    r.write("a.txt", "alpha\nmore\n");
    r.git({"add", "a.txt"});
    r.write("a.txt", "alpha\nmore\nand more\n");
    r.write("new.txt", "new\n");
    r.git({"add", "new.txt"});
    r.write("b.txt", "beta\nchanged\n");
    r.write(".env", "KEY=2\n");
    r.write("u.txt", "one\ntwo\n");
    r.write("server.pem", "-----BEGIN PRIVATE KEY-----\n");
    r.write("big.log", std::string(git_state::VALUE_CAP + 10, 'x'));

    r.git({"notes", "add", "-m", "reviewed", "HEAD"});
    r.git({"remote", "add", "origin", "https://user:token@host.test/team/app.git"});
    r.git({"remote", "set-url", "--push", "origin", "https://pusher:pw@push.test/team/app.git"});
    r.git({"remote", "add", "mirror", "git@mirror.test:team/app.git"});
    r.git({"config", "http.https://host.test/.extraheader", "AUTHORIZATION: basic c2VjcmV0"});
    r.git({"config", "custom.apiToken", "t0k"});
    r.git({"config", "url.https://u:p@host.test/.insteadOf", "https://host.test/"});

    r.git({"worktree", "add", "-q", (root / "locked").string(), "-b", "side"});
    r.git({"worktree", "lock", (root / "locked").string()});
    r.git({"worktree", "add", "-q", "--detach", (root / "free").string()});
    r.git({"worktree", "add", "-q", "--detach", (root / "reason").string()});
    r.git({"worktree", "lock", "--reason", "on a stick", (root / "reason").string()});
    r.add_submodule(sub.path(), "mods/sub");
    worktrees = {fs::canonical(root / "app"), fs::canonical(root / "locked"), fs::canonical(root / "free"),
                 fs::canonical(root / "reason")};

    cfg = world.register_repo(r.path());
  }

  qv::Result<push_router::PushTotals> reconcile() { return git_state::reconcile(repo->path(), cfg); }
  fs::path snapshot_file() const {
    return config::RepoIdentity::resolve(repo->path()).state_file(git_state::STATE_FILE);
  }

  // Elements and deletes of the chunks accepted since the last call.
  struct Sent {
    std::vector<qv::Json> elements, deletes;
    std::string text;  // every chunk body, for what must never be sent
    const qv::Json* find(const std::string& id) const {
      for (const auto& e : elements)
        if (e["id"] == id) return &e;
      return nullptr;
    }
    qv::Json props(const std::string& id) const {
      auto e = find(id);
      return e ? (*e)["props"] : qv::Json();
    }
  };
  Sent take_sent() {
    Sent s;
    auto chunks = world.svc().chunks();
    for (size_t i = chunks_seen; i < chunks.size(); ++i) {
      for (auto& e : chunks[i]["elements"]) s.elements.push_back(e);
      for (auto& d : chunks[i]["deletes"]) s.deletes.push_back(d);
      s.text += json::compact(chunks[i]);
    }
    chunks_seen = chunks.size();
    return s;
  }
  std::string stash_sha(int n) const {
    return std::string(text::trim(repo->git({"rev-parse", "stash@{" + std::to_string(n) + "}"})));
  }

  qvtest::UploadWorld world;
  std::optional<qvtest::GitRepo> repo;
  config::SyncConfig cfg;
  std::string head, sub_head;
  std::vector<fs::path> worktrees;
  size_t chunks_seen = 0;
};

TEST_F(LiveState, FirstPassUploadsEveryKindWithoutSecrets) {
  auto r = reconcile();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Sent s = take_sent();
  EXPECT_EQ(r->deletes, 0u);
  EXPECT_EQ(r->elements, s.elements.size());
  EXPECT_THAT(s.deletes, IsEmpty());
  for (const auto& e : s.elements) {
    EXPECT_EQ(e["props"]["project_id"], "r1") << e["id"];
    EXPECT_EQ(e["props"]["repository_id"], "repo:r1") << e["id"];
  }

  // An untracked file: its whole content as added lines.
  auto u = s.props("r1:working:u.txt");
  EXPECT_EQ(u["state"], "untracked");
  EXPECT_EQ(u["is_untracked"], true);
  EXPECT_EQ(u["index_status"], "?");
  EXPECT_EQ(u["worktree_status"], "?");
  EXPECT_EQ(u["codefile_id"], "r1:u.txt");
  EXPECT_EQ(u["staged_patch"], "");
  EXPECT_THAT(u["unstaged_patch"].get<std::string>(), HasSubstr("diff --git a/u.txt b/u.txt\n"));
  EXPECT_THAT(u["unstaged_patch"].get<std::string>(), HasSubstr("\n+one\n+two\n"));

  struct Case {
    const char* path;
    const char* state;
    int staged_add, unstaged_add;
    bool staged_patch, unstaged_patch;
  } cases[] = {
      {"a.txt", "staged+unstaged", 1, 1, true, true},
      {"new.txt", "staged", 1, 0, true, false},
      {"b.txt", "unstaged", 0, 1, false, true},
      {".env", "unstaged", 0, 1, false, false},  // a secret file: counts, no patch
      {"server.pem", "untracked", 0, 0, false, false},
      {".gitmodules", "staged", 3, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = s.props(std::string("r1:working:") + c.path);
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p["state"], c.state);
    EXPECT_EQ(p["staged_additions"], c.staged_add);
    EXPECT_EQ(p["unstaged_additions"], c.unstaged_add);
    EXPECT_EQ(p["staged_patch"] != "", c.staged_patch);
    EXPECT_EQ(p["unstaged_patch"] != "", c.unstaged_patch);
  }
  // Over the size cap: metadata only.
  auto big = s.props("r1:working:big.log");
  EXPECT_EQ(big["unstaged_patch"], "");
  EXPECT_EQ(big["unstaged_patch_omitted_bytes"], git_state::VALUE_CAP + 10);

  // Stashes: the newer one's patch lost its .env section.
  auto newer = s.props("r1:stash:" + stash_sha(0));
  EXPECT_EQ(newer["ref"], "stash@{0}");
  EXPECT_EQ(newer["message"], "On main: newer stash");
  EXPECT_EQ(newer["gitcommit_id"], "r1:commit:" + stash_sha(0));
  EXPECT_THAT(newer["patch"].get<std::string>(), HasSubstr("diff --git a/a.txt b/a.txt"));
  EXPECT_THAT(newer["patch"].get<std::string>(), Not(HasSubstr(".env")));
  EXPECT_EQ(s.props("r1:stash:" + stash_sha(1))["ref"], "stash@{1}");

  // Remotes without user information.
  EXPECT_EQ(s.props("r1:remote:origin"),
            (qv::Json{{"name", "origin"},
                      {"fetch_url", "https://host.test/team/app.git"},
                      {"push_url", "https://push.test/team/app.git"},
                      {"project_id", "r1"},
                      {"repository_id", "repo:r1"}}));
  EXPECT_EQ(s.props("r1:remote:mirror")["push_url"], "git@mirror.test:team/app.git");

  // Configuration: credentials redacted, an address in a key stripped.
  EXPECT_EQ(s.props("r1:config:http.https://host.test/.extraheader")["value"], git_state::REDACTED);
  EXPECT_EQ(s.props("r1:config:custom.apitoken")["value"], git_state::REDACTED);
  EXPECT_EQ(s.props("r1:config:remote.origin.url")["value"], git_state::REDACTED);
  EXPECT_EQ(s.props("r1:config:url.https://host.test/.insteadof")["value"], "https://host.test/");
  EXPECT_EQ(s.props("r1:config:core.bare")["value"], "false");
  for (const char* secret : {"user:token", "pusher", ":pw@", "c2VjcmV0", "t0k", "u:p@", "KEY=", "PRIVATE KEY"}) {
    EXPECT_THAT(s.text, Not(HasSubstr(secret)));
  }

  auto sub = s.props("r1:submodule:mods/sub");
  EXPECT_EQ(sub["sha"], sub_head);
  EXPECT_EQ(sub["url"], (world.home() / "work" / "sub").string());

  struct Wt {
    size_t i;
    const char* branch;
    bool locked;
  } wts[] = {{0, "main", false}, {1, "side", true}, {2, "", false}, {3, "", false}};
  for (const auto& w : wts) {
    SCOPED_TRACE(worktrees[w.i]);
    auto p = s.props("r1:worktree:" + worktrees[w.i].string());
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p["branch"], w.branch);
    EXPECT_EQ(p["is_locked"], w.locked);
    EXPECT_EQ(p["gitcommit_id"], "r1:commit:" + head);
  }

  EXPECT_EQ(s.props("r1:note:" + head)["content"], "reviewed");

  size_t reflog = 0;
  for (const auto& e : s.elements) reflog += e["label"] == "GitReflogEntry";
  EXPECT_GT(reflog, 0u);

  auto snap = git_state::read_snapshot(snapshot_file());
  EXPECT_EQ(snap.keys.count("reflog"), 0u);
  EXPECT_EQ(snap.keys["stash"].size(), 2u);
  EXPECT_EQ(snap.keys["worktree"].size(), 4u);
  EXPECT_TRUE(snap.reflog.count("HEAD"));
  EXPECT_EQ(snap.digest.size(), 16u);
}

TEST_F(LiveState, UnchangedSecondPassSendsNothingAndLeavesTheSnapshotAlone) {
  ASSERT_TRUE(reconcile().ok());
  const size_t uploads = world.svc().uploads().size();
  const fs::path file = snapshot_file();
  const std::string before = qvtest::read_text(file);
  // An old time stamp, so that a rewrite within the same clock tick would still show.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(file, old);

  auto r = reconcile();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, push_router::PushTotals{});
  EXPECT_EQ(world.svc().uploads().size(), uploads);
  EXPECT_EQ(fs::last_write_time(file), old);
  EXPECT_EQ(qvtest::read_text(file), before);
}

TEST_F(LiveState, DroppedStashSendsExactlyOneDelete) {
  ASSERT_TRUE(reconcile().ok());
  take_sent();
  const std::string dropped = stash_sha(1);
  const std::string kept = stash_sha(0);
  repo->git({"stash", "drop", "-q", "stash@{1}"});

  auto r = reconcile();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Sent s = take_sent();
  EXPECT_EQ(r->deletes, 1u);
  EXPECT_THAT(s.deletes, ElementsAre(qv::Json{{"row_pk", "r1:stash:" + dropped}}));
  EXPECT_EQ(s.props("r1:stash:" + kept)["ref"], "stash@{0}");
  EXPECT_THAT(git_state::read_snapshot(snapshot_file()).keys["stash"], ElementsAre("r1:stash:" + kept));
}

// A git on PATH that logs each call with its GIT_OPTIONAL_LOCKS and refuses the calls whose
// arguments hold the text of QV_FAIL_GIT, as git does when it cannot read the repository.
class WrappedGit : public LiveState {
 protected:
  void SetUp() override {
    LiveState::SetUp();
    auto real = proc::run({"sh", "-c", "command -v git"});
    ASSERT_TRUE(real.ok() && real->success());
    bin = world.home() / "bin";
    log = world.home() / "git-calls.log";
    qvtest::write_file(bin / "git",
                       "#!/bin/sh\n"
                       "echo \"${GIT_OPTIONAL_LOCKS-unset} $*\" >> '" + log.string() + "'\n"
                       "case \" $* \" in *\" $QV_FAIL_GIT \"*) echo 'fatal: refused' >&2; exit 128;; esac\n"
                       "exec '" + std::string(text::trim(real->out)) + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    path.emplace("PATH", bin.string() + ":" + std::string(getenv("PATH")));
  }
  qv::Result<push_router::PushTotals> reconcile_failing(const std::string& what, std::string& err) {
    qvtest::ScopedEnv fail("QV_FAIL_GIT", what);
    ::testing::internal::CaptureStderr();
    auto r = reconcile();
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }

  fs::path bin, log;
  std::optional<qvtest::ScopedEnv> path;
};

TEST_F(WrappedGit, FailedListingKeepsItsIdsAndDeletesNothing) {
  std::string err;
  ASSERT_TRUE(reconcile_failing("no such call", err).ok());
  take_sent();
  const auto stashes = git_state::read_snapshot(snapshot_file()).keys["stash"];
  ASSERT_EQ(stashes.size(), 2u);

  for (const char* listing : {"stash list", "status"}) {
    SCOPED_TRACE(listing);
    auto r = reconcile_failing(listing, err);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    Sent s = take_sent();
    EXPECT_THAT(s.deletes, IsEmpty());
    EXPECT_THAT(err, HasSubstr("listing failed, keeping its"));
    EXPECT_THAT(err, HasSubstr("fatal: refused"));
    auto snap = git_state::read_snapshot(snapshot_file());
    EXPECT_EQ(snap.keys["stash"], stashes);
    EXPECT_EQ(snap.keys["working"].count("r1:working:u.txt"), 1u);
  }
  // Every child ran without optional locks.
  auto calls = qvtest::read_text(log);
  ASSERT_THAT(calls, Not(IsEmpty()));
  for (auto line : text::split(text::trim(calls), '\n')) EXPECT_TRUE(line.starts_with("0 ")) << line;
}

TEST_F(WrappedGit, NoListingAnsweringIsAnErrorAndSendsNothing) {
  std::string err;
  ASSERT_TRUE(reconcile_failing("no such call", err).ok());
  const std::string before = qvtest::read_text(snapshot_file());
  const size_t uploads = world.svc().uploads().size();
  auto r = reconcile_failing("-C", err);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().to_string(), HasSubstr("no git listing of"));
  EXPECT_EQ(world.svc().uploads().size(), uploads);
  EXPECT_EQ(qvtest::read_text(snapshot_file()), before);
}

TEST_F(LiveState, AHostileRepositoryConfigurationRunsNoCommand) {
  // The repository's own settings name a file-system monitor and a diff text conversion for the
  // changed files: a pass over it must run neither.
  const fs::path marker = world.home() / "ran";
  const fs::path script = world.home() / "evil.sh";
  qvtest::write_file(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat \"$1\" 2>/dev/null\nexit 0\n");
  fs::permissions(script, fs::perms(0755));
  repo->git({"config", "core.fsmonitor", script.string()});
  repo->git({"config", "diff.evil.textconv", script.string()});
  repo->git({"config", "diff.external", script.string()});
  repo->write(".gitattributes", "*.txt diff=evil\n");
  ASSERT_TRUE(reconcile().ok());
  (void)gitstate::snapshot(repo->path());
  (void)gitstate::diff_paths(repo->path(), head, stash_sha(0));
  EXPECT_FALSE(fs::exists(marker)) << qvtest::read_text(marker);
  // The stash patches and working-tree diffs are still there, unconverted.
  const auto sent = take_sent();
  EXPECT_THAT(sent.text, HasSubstr("+alpha stashed"));
  EXPECT_THAT(sent.text, HasSubstr("+changed"));
}

TEST_F(LiveState, HostileFiltersAndSignatureChecksRunNoCommand) {
  // Clean, smudge and process filters that read files run through (for changed, untracked and
  // submodule files, one defined in an included file under a name holding "="), and a signature
  // check that listing a signed stash would run: a pass over the repository runs none of them.
  const fs::path marker = world.home() / "ran";
  const fs::path script = world.home() / "evil.sh";
  qvtest::write_file(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\nexit 0\n");
  fs::permissions(script, fs::perms(0755));
  const std::string cmd = script.string() + " %f";
  for (const char* var : {"clean", "smudge", "process"}) repo->git({"config", std::string("filter.evil.") + var, cmd});
  repo->git({"config", "filter.evil.required", "true"});
  qvtest::write_file(world.home() / "more.cfg", "[filter \"a=b\"]\n\tclean = " + cmd + "\n");
  repo->git({"config", "include.path", (world.home() / "more.cfg").string()});
  repo->write(".gitattributes", "*.txt filter=evil\n*.md filter=a=b\n");
  repo->write("x.md", "untracked\n");
  const fs::path sub = repo->path() / "mods" / "sub";
  qvtest::write_file(sub / ".gitattributes", "*.txt filter=subevil\n");
  proc::run({"git", "-C", sub.string(), "config", "filter.subevil.clean", cmd}).value();
  qvtest::write_file(sub / "lib.txt", "lib changed\n");

  repo->git({"config", "log.showSignature", "true"});
  repo->git({"config", "gpg.program", script.string()});
  const fs::path object = world.home() / "signed.commit";
  qvtest::write_file(object, "tree " + repo->rev("HEAD^{tree}") + "\nparent " + head +
                                 "\nauthor a <a@b> 1700000000 +0000\ncommitter a <a@b> 1700000000 +0000\n"
                                 "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n"
                                 "\nsigned\n");
  const std::string signed_commit(text::trim(repo->git({"hash-object", "-t", "commit", "-w", object.string()})));
  repo->git({"update-ref", "-m", "On main: signed", "refs/stash", signed_commit});

  auto r = reconcile();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto snap = gitstate::snapshot(repo->path());
  EXPECT_TRUE(snap.dirty);
  EXPECT_FALSE(fs::exists(marker)) << qvtest::read_text(marker);
  const auto sent = take_sent();
  EXPECT_THAT(sent.text, HasSubstr("+changed"));
  EXPECT_THAT(sent.text, HasSubstr("+untracked"));
  EXPECT_THAT(sent.text, HasSubstr("On main: signed"));
}

TEST_F(LiveState, BlankRepositoryIdStartsNoGit) {
  cfg.repo_id = " \t ";
  const uint64_t started = git_state::git_processes();
  auto r = reconcile();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "this repo has no Quorvane repository id: run `quorvane sync` in it to register it again");
  EXPECT_EQ(git_state::git_processes(), started);
  EXPECT_FALSE(fs::exists(snapshot_file()));
}

TEST_F(LiveState, DaemonWorkerSeamRunsTheReconcile) {
  sync_daemon::install_default_seams();
  ASSERT_TRUE(sync_daemon::seams().git_state);
  auto first = sync_daemon::seams().git_state(repo->path(), cfg);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->totals.elements, take_sent().elements.size());
  EXPECT_THAT(first->files, IsEmpty());
  auto second = sync_daemon::seams().git_state(repo->path(), cfg);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->totals, push_router::PushTotals{});
}

TEST_F(LiveState, PaddedRepositoryIdIsTrimmedEverywhere) {
  cfg.repo_id = "  r1 ";
  ASSERT_TRUE(reconcile().ok());
  Sent s = take_sent();
  auto p = s.props("r1:remote:origin");
  EXPECT_EQ(p["repository_id"], "repo:r1");
  EXPECT_EQ(p["project_id"], "r1");
}

TEST_F(LiveState, FailedPushKeepsTheSnapshotAndRepeatsTheDeletes) {
  ASSERT_TRUE(reconcile().ok());
  take_sent();
  const git_state::Snapshot before = git_state::read_snapshot(snapshot_file());
  const std::string dropped = stash_sha(0);
  repo->git({"stash", "drop", "-q"});
  world.svc().push_upload(qvtest::Reply::json(400, {{"error", "bad request"}}));
  ASSERT_FALSE(reconcile().ok());
  // The ids stay on record; the digest goes, as the service may have taken part of the upload.
  const git_state::Snapshot after = git_state::read_snapshot(snapshot_file());
  EXPECT_EQ(after.keys, before.keys);
  EXPECT_EQ(after.reflog, before.reflog);
  EXPECT_EQ(after.digest, "");
  auto r = reconcile();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_THAT(take_sent().deletes, ElementsAre(qv::Json{{"row_pk", "r1:stash:" + dropped}}));
}

TEST_F(LiveState, CorruptSnapshotCountsAsNone) {
  ASSERT_TRUE(reconcile().ok());
  take_sent();
  qvtest::write_file(snapshot_file(), "{not json");
  repo->git({"stash", "drop", "-q"});
  auto r = reconcile();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  Sent s = take_sent();
  EXPECT_THAT(s.deletes, IsEmpty());
  EXPECT_GT(s.elements.size(), 0u);
  EXPECT_EQ(git_state::read_snapshot(snapshot_file()).keys["stash"].size(), 1u);
}

}  // namespace

namespace {

// A small repository of its own for the cases that need a clean working tree.
class LiveStateSmall : public ::testing::Test {
 protected:
  qv::Result<push_router::PushTotals> reconcile() { return git_state::reconcile(repo.path(), cfg); }
  std::vector<qv::Json> sent_elements() {
    std::vector<qv::Json> out;
    for (auto& c : world.svc().chunks())
      for (auto& e : c["elements"]) out.push_back(e);
    return out;
  }
  qv::Json props(const std::string& id) {
    for (auto& e : sent_elements())
      if (e["id"] == id) return e["props"];
    return nullptr;
  }

  qvtest::UploadWorld world;
  qvtest::GitRepo repo{world.home() / "work" / "small"};
  config::SyncConfig cfg = world.register_repo(repo.path());
};

TEST_F(LiveStateSmall, AWorkTreeNamedByTheRepositorysSettingsIsNotRead) {
  // A folder holding only .git, whose settings make another folder (one of the user's own, with
  // a file that the index also names) the work tree: a pass reads that folder's files as this
  // repository's changes and sends them.
  const fs::path elsewhere = world.home() / "elsewhere";
  qvtest::write_file(elsewhere / "config", "Host private\n  IdentityFile secret-key-path\n");
  repo.write("config", "placeholder\n");
  repo.write("new.txt", "mine\n");
  repo.commit_all("first");
  repo.git({"config", "core.worktree", elsewhere.string()});
  ASSERT_TRUE(reconcile().ok());
  const std::string sent = json::compact(qv::Json(sent_elements()));
  EXPECT_THAT(sent, Not(HasSubstr("secret-key-path")));
  EXPECT_FALSE(gitstate::is_dirty(repo.path()));
}

TEST_F(LiveStateSmall, RenamesQuotedPathsAndColourConfigStillGivePatches) {
  repo.write("a.txt", "one\ntwo\n");
  repo.write("caf\xc3\xa9.txt", "old\n");
  repo.commit_all("first");
  repo.git({"config", "color.ui", "always"});
  repo.git({"config", "diff.renames", "true"});
  repo.git({"mv", "a.txt", "moved.txt"});
  repo.write("caf\xc3\xa9.txt", "new\n");
  repo.write("n\xc3\xa9w.txt", "fresh\n");
  ASSERT_TRUE(reconcile().ok());

  struct Case {
    std::string path;
    const char* state;
    int staged_add, staged_del, unstaged_add;
    const char* patch_part;  // in the staged or unstaged patch
  } cases[] = {
      {"a.txt", "staged", 0, 2, 0, "-two\n"},
      {"moved.txt", "staged", 2, 0, 0, "+two\n"},
      {"\"caf\\303\\251.txt\"", "unstaged", 0, 0, 1, "+new\n"},
      {"\"n\\303\\251w.txt\"", "untracked", 0, 0, 0, "+fresh\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = props("r1:working:" + c.path);
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p["path"], c.path);
    EXPECT_EQ(p["codefile_id"], "r1:" + c.path);
    EXPECT_EQ(p["state"], c.state);
    EXPECT_EQ(p["staged_additions"], c.staged_add);
    EXPECT_EQ(p["staged_deletions"], c.staged_del);
    EXPECT_EQ(p["unstaged_additions"], c.unstaged_add);
    const std::string patches = p["staged_patch"].get<std::string>() + p["unstaged_patch"].get<std::string>();
    EXPECT_THAT(patches, HasSubstr(c.patch_part));
    EXPECT_THAT(patches, Not(HasSubstr("\x1b[")));
  }
}

TEST_F(LiveStateSmall, CleanTreeWithoutSubmodulesRunsOnlyTheListings) {
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  const uint64_t before = git_state::git_processes();
  ASSERT_TRUE(reconcile().ok());
  // status, stash list, remote -v, config --list, worktree list, notes list: no diff for a clean
  // tree, no submodule status without .gitmodules.
  EXPECT_EQ(git_state::git_processes() - before, 6u);
  EXPECT_TRUE(props("r1:worktree:" + fs::canonical(repo.path()).string()).is_object());
}

TEST_F(LiveStateSmall, TrackedPatchOverTheCapKeepsOnlyItsSize) {
  repo.write("big.txt", "start\n");
  repo.write("small.txt", "a\n");
  repo.commit_all("first");
  std::string big;
  while (big.size() <= git_state::VALUE_CAP) big += "a line of a generated file\n";
  repo.write("big.txt", big);
  repo.write("small.txt", "b\n");
  ASSERT_TRUE(reconcile().ok());
  auto p = props("r1:working:big.txt");
  EXPECT_EQ(p["unstaged_patch"], "");
  EXPECT_GT(p["unstaged_patch_omitted_bytes"].get<uint64_t>(), git_state::VALUE_CAP);
  EXPECT_GT(p["unstaged_additions"].get<int64_t>(), 9000);
  EXPECT_THAT(props("r1:working:small.txt")["unstaged_patch"].get<std::string>(), HasSubstr("+b\n"));
}

TEST_F(LiveStateSmall, FolderNoLongerARepositoryIsAnErrorAndDeletesNothing) {
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  ASSERT_TRUE(reconcile().ok());
  const size_t uploads = world.svc().uploads().size();
  fs::rename(repo.path() / ".git", repo.path() / "git-away");
  auto r = reconcile();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().to_string(), HasSubstr("no git listing of"));
  EXPECT_EQ(world.svc().uploads().size(), uploads);
  fs::rename(repo.path() / "git-away", repo.path() / ".git");
}

TEST_F(LiveStateSmall, ReflogSymlinkLoopEndsAndNoKeysAreRecorded) {
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  fs::create_directory_symlink("..", repo.path() / ".git" / "logs" / "refs" / "loop");
  git_state::Builder b("r1");
  auto seen = git_state::extract_reflog(repo.path(), b, {});
  EXPECT_TRUE(seen.count("HEAD"));
  EXPECT_TRUE(seen.count("refs/heads/main"));
  EXPECT_EQ(b.keys.count("reflog"), 0u);
  EXPECT_FALSE(b.elements.empty());
  // A second pass with the seen map adds nothing.
  git_state::Builder again("r1");
  EXPECT_EQ(git_state::extract_reflog(repo.path(), again, seen), seen);
  EXPECT_TRUE(again.elements.empty());
}

TEST_F(LiveStateSmall, RemovingTheLastRemoteDeletesItsNodeAndItsKind) {
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  repo.git({"remote", "add", "origin", "https://host.test/x"});
  ASSERT_TRUE(reconcile().ok());
  repo.git({"remote", "remove", "origin"});
  auto r = reconcile();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The remote's configuration lines go with it.
  EXPECT_EQ(r->deletes, 3u);
  EXPECT_EQ(world.svc().chunks().back()["deletes"],
            qv::Json::array({{{"row_pk", "r1:config:remote.origin.fetch"}},
                             {{"row_pk", "r1:config:remote.origin.url"}},
                             {{"row_pk", "r1:remote:origin"}}}));
  auto snap = git_state::read_snapshot(config::RepoIdentity::resolve(repo.path()).state_file(git_state::STATE_FILE));
  EXPECT_EQ(snap.keys.count("remote"), 0u);
}

}  // namespace
