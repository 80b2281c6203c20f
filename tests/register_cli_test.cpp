// The registration commands of the built program, run as a child process in a temporary HOME
// against the graph-service stand-in (registration and upload) and a recording daemon stand-in:
// init, init --parent and add-remote with what they print, send, store and install.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bin/quorvane-sync/cli/register_commands.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "bin/quorvane-sync/integration/hooks.hpp"
#include "identity/repo_key.hpp"
#include "support/fake_daemon.hpp"
#include "support/git_repo.hpp"
#include "support/repos_service.hpp"
#include "upload_world.hpp"
#include "util/env.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using qvtest::Reply;

namespace fs = std::filesystem;

namespace {

fs::path program() { return qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync"; }

std::string hook_lines() {
  std::string out;
  for (auto name : hooks::NAMES) out += "quorvane-sync: installed .git/hooks/" + std::string(name) + "\n";
  return out;
}

class Register : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::pin_git_env();
    fs::create_directories(work);
  }

  // Runs the program with the daemon stand-in, or with nothing listening when `daemon_up` is off.
  proc::Output run(std::vector<std::string> args, bool daemon_up = true) {
    args.insert(args.begin(), program().string());
    proc::Options opts;
    opts.env = {"QUORVANE_DAEMON_ADDR=" + (daemon_up ? daemon.addr() : qvtest::closed_addr())};
    opts.timeout = std::chrono::seconds(60);
    auto out = proc::run(args, opts);
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(out).value() : proc::Output{};
  }
  proc::Output init(const fs::path& folder, std::vector<std::string> more = {}, bool daemon_up = true) {
    std::vector<std::string> args{"init", "--repo", folder.string(), "--api-url", svc()};
    args.insert(args.end(), more.begin(), more.end());
    return run(args, daemon_up);
  }
  std::string svc() { return world.svc().url(); }
  static std::string registered_line(const fs::path& folder, const std::string& id) {
    return "quorvane-sync: registered " + folder.string() + " as repo " + id +
           " (config in ~/.quorvane/sync-repos.json)\n";
  }
  fs::path registry() const { return repo_key::repos_registry_path(); }

  qvtest::UploadWorld world;
  qvtest::ReposService repos{world.svc().service()};
  qvtest::FakeDaemon daemon;
  fs::path work = world.home() / "work";
};

TEST_F(Register, InitAsksTheServiceWritesTheRegistryInstallsHooksAndWakesTheDaemon) {
  qvtest::GitRepo repo(work / "widget");
  repo.write("a.py", "def alpha():\n    return 1\n");
  repo.commit_all("first");
  repo.git({"remote", "add", "origin", "git@GitHub.com:Acme/Widget.git"});
  const fs::path root = fs::canonical(repo.path());

  auto out = init(repo.path(), {"--client-id", "cid", "--sync-git-state"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, registered_line(root, "id-widget") + hook_lines() +
                         "quorvane-sync: daemon notified — initial ingest queued\n");

  ASSERT_EQ(repos.registrations().size(), 1u);
  const std::string machine_id = std::string(text::trim(qvtest::read_text(repo_key::state_home() / "machine-id")));
  EXPECT_EQ(repos.registrations()[0].json(), (qv::Json{{"default_branch", "main"},
                                                        {"display_name", "widget"},
                                                        {"machine_id", machine_id},
                                                        {"remote_url", "github.com/Acme/Widget"},
                                                        {"repo_key", root.string()}}));
  EXPECT_THAT(repos.bearers(), ElementsAre(world.sign_in_token()));

  EXPECT_EQ(qvtest::read_text(registry()), "{\n"
                                           "  \"" + root.string() + "\": {\n"
                                           "    \"repo_id\": \"id-widget\",\n"
                                           "    \"org_id\": \"org-1\",\n"
                                           "    \"api_url\": \"" + svc() + "\",\n"
                                           "    \"oauth_client_id\": \"cid\",\n"
                                           "    \"sync_git_state\": true,\n"
                                           "    \"include_ignored\": false,\n"
                                           "    \"sync_disabled\": false\n"
                                           "  }\n"
                                           "}");
  struct stat st {};
  ASSERT_EQ(::stat(registry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto name : hooks::NAMES)
    EXPECT_EQ(qvtest::read_text(root / ".git" / "hooks" / name), hooks::script(name)) << name;

  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0].target, "/register");
  EXPECT_EQ(daemon.requests()[0].json(), (qv::Json{{"repo", root.string()}}));
  // No credential was given, so none was stored.
  EXPECT_THAT(qvtest::read_text(config::credentials_path()), HasSubstr(world.sign_in_token()));
}

TEST_F(Register, HooksInstalledByInitWakeTheDaemonOnARealCommit) {
  qvtest::GitRepo repo(work / "widget");
  repo.write("a.py", "x = 1\n");
  repo.commit_all("first");
  ASSERT_EQ(init(repo.path(), {"--sync-git-state"}).exit_code, 0);
  const std::string root = fs::canonical(repo.path()).string();

  qvtest::ScopedEnv path("PATH", program().parent_path().string() + ":" + env::get("PATH").value_or("/usr/bin:/bin"));
  qvtest::ScopedEnv addr("QUORVANE_DAEMON_ADDR", daemon.addr());
  repo.write("a.py", "x = 2\n");
  repo.commit_all("second");
  ASSERT_TRUE(qvtest::wait_for([&] { return daemon.requests().size() >= 4; }, std::chrono::seconds(20)));
  std::set<std::string> routes;
  for (const auto& r : daemon.requests()) routes.insert(r.target);
  EXPECT_EQ(routes, (std::set<std::string>{"/register", "/notify", "/git-sync", "/git-state-sync"}));
  for (const auto& r : daemon.requests()) EXPECT_EQ(r.json()["repo"], root) << r.target;
}

TEST_F(Register, WithoutADaemonTheFirstSyncRunsHere) {
  qvtest::GitRepo repo(work / "widget");
  repo.write("a.py", "def alpha():\n    return 1\n");
  const std::string head = repo.commit_all("first");
  auto out = init(repo.path(), {"--no-hooks"}, false);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_THAT(out.err, StartsWith(registered_line(fs::canonical(repo.path()), "id-widget") +
                                  "quorvane-sync: daemon not running — running initial sync inline\n"));
  EXPECT_THAT(out.err, Not(HasSubstr("installed .git/hooks")));
  EXPECT_THAT(out.err, HasSubstr("quorvane-sync: synced elements="));
  EXPECT_THAT(out.err, HasSubstr(" branch=main sha=" + head.substr(0, 12) + "\n"));
  EXPECT_FALSE(world.svc().chunks().empty());
  EXPECT_FALSE(fs::exists(repo.path() / ".git" / "hooks" / "post-commit"));
}

TEST_F(Register, GivenIdWithoutAnyCredentialWarnsAndAsksNoService) {
  fs::remove(config::credentials_path());
  const fs::path plain = work / "notes";
  fs::create_directories(plain);
  auto out = run({"init", "--repo", plain.string(), "--api-url", svc() + "///", "--repo-id", "fixed-id"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  const fs::path root = fs::canonical(plain);
  EXPECT_EQ(out.err,
            "quorvane-sync: WARNING — no credential configured; pushes will be rejected. Sign in from the editor "
            "extension, or pass --token.\n" +
                registered_line(root, "fixed-id") + "quorvane-sync: hook install skipped: " + root.string() +
                " is not a git repository (no .git/hooks)\n"
                "quorvane-sync: daemon notified — initial ingest queued\n");
  EXPECT_TRUE(repos.registrations().empty());
  auto entry = config::registry_entry(root);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (qv::Json{{"repo_id", "fixed-id"}, {"api_url", svc()}, {"sync_git_state", false},
                              {"include_ignored", false}, {"sync_disabled", false}}));
}

TEST_F(Register, RegistryRewriteKeepsOtherEntriesAndRefusesAnUnreadableOne) {
  const fs::path plain = work / "notes";
  fs::create_directories(plain);
  const std::string others =
      "  \"/elsewhere/a\": {\n"
      "    \"repo_id\": \"a\",\n"
      "    \"connector_id\": \"conn-1\",\n"
      "    \"api_url\": \"https://x.example\",\n"
      "    \"sync_disabled\": true\n"
      "  },\n"
      "  \"/elsewhere/b\": {\n"
      "    \"repo_id\": \"b\",\n"
      "    \"api_url\": \"https://y.example\"\n"
      "  }";
  qvtest::write_file(registry(), "{\n" + others + "\n}");
  auto out = init(plain, {"--no-hooks"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const std::string text = qvtest::read_text(registry());
  EXPECT_THAT(text, StartsWith("{\n" + others + ",\n  \"" + fs::canonical(plain).string() + "\": {\n"));
  EXPECT_EQ(config::load_repo_map().size(), 3u);

  const std::string broken = "{\"/elsewhere/a\": {\"repo_id\": \"a\",";
  qvtest::write_file(registry(), broken);
  repos.service().clear_requests();
  daemon.service().clear_requests();
  out = init(plain, {"--no-hooks"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, StartsWith("Error: parse the repo registry\n  caused by: "));
  EXPECT_EQ(qvtest::read_text(registry()), broken);
  EXPECT_TRUE(repos.registrations().empty());
  EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(Register, TwoInitsAtOnceBothLand) {
  std::vector<fs::path> folders;
  for (const char* name : {"one", "two", "three", "four"}) {
    folders.push_back(work / name);
    fs::create_directories(folders.back());
  }
  std::vector<proc::Child> running;
  for (const auto& f : folders) {
    proc::Options opts;
    opts.env = {"QUORVANE_DAEMON_ADDR=" + daemon.addr()};
    auto child = proc::Child::start({program().string(), "init", "--repo", f.string(), "--api-url", svc(), "--no-hooks"}, opts);
    ASSERT_TRUE(child.ok());
    running.push_back(std::move(child).value());
  }
  for (auto& c : running) EXPECT_TRUE(c.finish().success());
  const config::RepoMap map = config::load_repo_map();
  EXPECT_EQ(map.size(), folders.size());
  for (const auto& f : folders) EXPECT_EQ(map.count(fs::canonical(f).string()), 1u) << f;
}

TEST_F(Register, ReRegistrationReplacesTheEntryWhole) {
  const fs::path plain = work / "notes";
  fs::create_directories(plain);
  const std::string key = fs::canonical(plain).string();
  ASSERT_EQ(init(plain, {"--no-hooks", "--repo-id", "same"}).exit_code, 0);
  config::SyncConfig cfg = config::SyncConfig::load(plain).value();
  cfg.sync_disabled = true;
  cfg.auth_token = "entry-token";
  ASSERT_TRUE(config::put_repo_entry(key, cfg).ok());
  ASSERT_EQ(init(plain, {"--no-hooks", "--repo-id", "same"}).exit_code, 0);
  cfg = config::SyncConfig::load(plain).value();
  EXPECT_FALSE(cfg.sync_disabled);
  EXPECT_FALSE(cfg.auth_token);

  // The service now gives another id: state kept before the folder had an id goes to the
  // previous id's bucket first, then the messages and the entry name the new id.
  const fs::path state_root = repo_key::repo_state_root(plain);
  qvtest::write_file(state_root / "_unregistered" / "manifest.json", "{}");
  auto out = init(plain, {"--no-hooks"});
  EXPECT_THAT(out.err, HasSubstr(registered_line(key, "id-notes")));
  EXPECT_EQ(config::SyncConfig::load(plain)->repo_id, "id-notes");
  EXPECT_EQ(qvtest::read_text(state_root / "same" / "manifest.json"), "{}");
  EXPECT_FALSE(fs::exists(state_root / "_unregistered"));
}

TEST_F(Register, StoredSignInKeepsTheApiKeyOnlyForTheSameService) {
  struct Case {
    const char* name;
    std::string old_gateway;
    bool key_kept;
  };
  const Case cases[] = {{"same service", svc() + "/", true}, {"other service", "https://other.example", false}};
  const fs::path plain = work / "notes";
  fs::create_directories(plain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::write_sign_in({{"gateway_url", c.old_gateway}, {"auth_token", "old"}, {"refresh_token", "old-r"},
                           {"api_key", "qv_ak_old"}, {"user_id", "u-1"}});
    repos.service().clear_requests();
    auto out = init(plain, {"--no-hooks", "--token", "new-token"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_THAT(out.err, StartsWith("quorvane-sync: credentials stored in " + config::credentials_path().string() + "\n"));
    const qv::Json stored = qv::Json::parse(qvtest::read_text(config::credentials_path()));
    qv::Json expected = {{"gateway_url", svc()}, {"auth_token", "new-token"}, {"user_id", "u-1"}};
    if (c.key_kept) expected["api_key"] = "qv_ak_old";
    EXPECT_EQ(stored, expected);
    EXPECT_THAT(repos.bearers(), ElementsAre("new-token"));
  }
}

TEST_F(Register, ParentRegistersEveryCheckoutOnceAndCountsThem) {
  const fs::path parent = work / "all";
  qvtest::GitRepo alpha(parent / "alpha");
  qvtest::GitRepo hidden(parent / ".hidden");
  qvtest::GitRepo vendored(parent / "node_modules");
  fs::create_directories(parent / "plain");
  qvtest::write_file(parent / "file.txt", "x\n");
  // A checkout whose .git is a file (a linked worktree).
  alpha.write("a.txt", "a\n");
  alpha.commit_all("first");
  alpha.git({"worktree", "add", "-q", (parent / "linked").string()});
  const fs::path root = fs::canonical(parent);

  auto out = run({"init", "--parent", parent.string(), "--api-url", svc(), "--no-hooks"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_THAT(out.err, HasSubstr(registered_line(root / "alpha", "id-alpha")));
  EXPECT_THAT(out.err, HasSubstr(registered_line(root / "linked", "id-linked")));
  EXPECT_THAT(out.err, HasSubstr("quorvane-sync: discovered 2 git repo(s) under " + root.string() +
                                 " — 2 registered, 0 already registered, 0 failed\n"));
  EXPECT_EQ(repos.registrations().size(), 2u);
  EXPECT_EQ(config::load_repo_map().size(), 2u);

  out = run({"init", "--parent", parent.string(), "--api-url", svc(), "--no-hooks"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // One line per checkout, in the listing's order, then the summary.
  EXPECT_THAT(out.err, HasSubstr("quorvane-sync: " + (root / "alpha").string() + " already registered — skipping\n"));
  EXPECT_THAT(out.err, HasSubstr("quorvane-sync: " + (root / "linked").string() + " already registered — skipping\n"));
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 3);
  EXPECT_THAT(out.err, ::testing::EndsWith("quorvane-sync: discovered 2 git repo(s) under " + root.string() +
                                           " — 0 registered, 2 already registered, 0 failed\n"));
  EXPECT_EQ(repos.registrations().size(), 2u);
}

TEST_F(Register, ParentFailuresAndASharedIdEndWithStatusOne) {
  const fs::path parent = work / "all";
  qvtest::GitRepo a(parent / "a");
  qvtest::GitRepo b(parent / "b");
  const fs::path root = fs::canonical(parent);

  // One id for two checkouts would merge their graphs.
  auto out = run({"init", "--parent", parent.string(), "--api-url", svc(), "--no-hooks", "--repo-id", "one"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, StartsWith("Error: --repo-id one would give all 2 checkouts under " + root.string()));
  EXPECT_FALSE(fs::exists(registry()));

  repos.push_register(Reply::json(403, {{"error", "forbidden"}, {"description", "seat limit"}}));
  out = run({"init", "--parent", parent.string(), "--api-url", svc(), "--no-hooks"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, HasSubstr(" registration failed: POST /api/v1/repos: HTTP 403 - forbidden: seat limit\n"));
  EXPECT_THAT(out.err, HasSubstr("quorvane-sync: discovered 2 git repo(s) under " + root.string() +
                                 " — 1 registered, 0 already registered, 1 failed\n"));
  EXPECT_THAT(out.err, HasSubstr("Error: 1 of 2 registration(s) under " + root.string() + " failed\n"));

  // An empty id is accepted as given, for every checkout.
  fs::remove(registry());
  out = run({"init", "--parent", parent.string(), "--api-url", svc(), "--no-hooks", "--repo-id", ""});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(config::load_repo_map().size(), 2u);
}

// A bare repository with one commit, cloned through file:// URLs.
class AddRemote : public Register {
 protected:
  void SetUp() override {
    Register::SetUp();
    qvtest::GitRepo src(world.home() / "src" / "seed");
    src.write("main.py", "def main():\n    pass\n");
    src.commit_all("first");
    fs::create_directories(bare.parent_path());
    src.git({"clone", "-q", "--bare", src.path().string(), bare.string()});
  }
  fs::path bare = world.home() / "src" / "Acme" / "widget.git";
  std::string url = "file://" + bare.string();
  fs::path target = repo_key::state_home() / "repos" / "Acme" / "widget";
};

TEST_F(AddRemote, ClonesIntoTheManagedFolderRegistersAndReusesTheClone) {
  auto out = run({"add-remote", "--url", url, "--api-url", svc()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "quorvane-sync: cloning " + url + " → " + target.string() + "\n" +
                         registered_line(target, "id-widget") +
                         "quorvane-sync: daemon notified — initial ingest queued\n");
  EXPECT_TRUE(fs::exists(target / "main.py"));
  EXPECT_EQ(std::string(text::trim(proc::run({"git", "-C", target.string(), "rev-list", "--count", "HEAD"})->out)), "1");
  EXPECT_FALSE(fs::exists(target / ".git" / "hooks" / "post-commit"));
  EXPECT_EQ(config::SyncConfig::load(target)->repo_id, "id-widget");

  fs::remove_all(bare);  // a second run must not need the source
  out = run({"add-remote", "--url", url, "--api-url", svc()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "quorvane-sync: " + target.string() + " already cloned — reusing\n" +
                         registered_line(target, "id-widget") +
                         "quorvane-sync: daemon notified — initial ingest queued\n");
  EXPECT_EQ(repos.registrations().size(), 2u);
}

TEST_F(AddRemote, BranchOptionClonesThatBranchOnly) {
  qvtest::GitRepo src(world.home() / "src" / "seed2");
  src.write("main.py", "x = 1\n");
  src.commit_all("first");
  src.git({"checkout", "-q", "-b", "dev"});
  src.write("dev.py", "y = 2\n");
  src.commit_all("on dev");
  const fs::path bare2 = world.home() / "src" / "Acme" / "tool.git";
  src.git({"clone", "-q", "--bare", src.path().string(), bare2.string()});
  auto out = run({"add-remote", "--url", "file://" + bare2.string(), "--branch", "dev", "--api-url", svc()});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  const fs::path clone = repo_key::state_home() / "repos" / "Acme" / "tool";
  EXPECT_TRUE(fs::exists(clone / "dev.py"));
  EXPECT_EQ(std::string(text::trim(proc::run({"git", "-C", clone.string(), "rev-parse", "--abbrev-ref", "HEAD"})->out)),
            "dev");
  // Single branch: main was not fetched.
  EXPECT_THAT(proc::run({"git", "-C", clone.string(), "branch", "-r"})->out, Not(HasSubstr("origin/main")));
}

TEST_F(AddRemote, RefusalsAndFailedClonesLeaveNothingBehind) {
  const fs::path repos_dir = repo_key::state_home() / "repos";
  const std::string closed = qvtest::closed_addr();
  struct Case {
    const char* name;
    std::string url;
    std::string error_start;
    std::string also = "";  // another line the run prints
  };
  const Case cases[] = {
      {"no owner/name", "widget", "Error: could not derive owner/name from the clone URL\n"},
      {"dot-dot owner", "https://host.example/../widget", "Error: could not derive owner/name from the clone URL\n"},
      {"dot name", "https://host.example/acme/.", "Error: could not derive owner/name from the clone URL\n"},
      {"missing source", "file://" + (world.home() / "src" / "Acme" / "ghost.git").string(),
       "Error: git clone failed: Cloning into ", "does not appear to be a git repository"},
      {"user information", "http://someone:hunter2@" + closed + "/Acme/private.git", "Error: git clone failed: Cloning into ",
       "quorvane-sync: cloning http://" + closed + "/Acme/private.git → " + (repos_dir / "Acme" / "private").string() +
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run({"add-remote", "--url", c.url, "--api-url", svc()});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_THAT(out.err, HasSubstr(c.error_start));
    EXPECT_THAT(out.err, HasSubstr(c.also));
    EXPECT_THAT(out.err, Not(HasSubstr("hunter2")));
    EXPECT_THAT(out.err, Not(HasSubstr("someone")));
    EXPECT_FALSE(fs::exists(repos_dir / "Acme" / "ghost"));
    EXPECT_FALSE(fs::exists(repos_dir / "Acme" / "private"));
  }
  EXPECT_FALSE(fs::exists(repos_dir / "widget"));
  EXPECT_TRUE(repos.registrations().empty());

  // An empty folder that was there before a failed clone stays.
  fs::create_directories(repos_dir / "Acme" / "ghost");
  auto failed = run({"add-remote", "--url", "file://" + (world.home() / "src" / "Acme" / "ghost.git").string()});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(fs::is_directory(repos_dir / "Acme" / "ghost"));

  // A folder that is there already, not a checkout, is never cloned into or removed.
  qvtest::write_file(target / "mine.txt", "keep me\n");
  auto out = run({"add-remote", "--url", url, "--api-url", svc()});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, StartsWith("Error: " + target.string() + " already exists and is not a git checkout"));
  EXPECT_EQ(qvtest::read_text(target / "mine.txt"), "keep me\n");
}

TEST(CloneTarget, OwnerAndNameFromTheUrl) {
  qvtest::TempHome home;
  const fs::path repos = repo_key::state_home() / "repos";
  struct Case {
    std::string url;
    std::optional<fs::path> target;
  };
  const Case cases[] = {
      {"https://github.com/Acme/Widget.git", repos / "Acme" / "Widget"},
      {"git@github.com:Acme/Widget.git/", repos / "Acme" / "Widget"},
      {"ssh://git@host.example:2222/group/sub/tool", repos / "sub" / "tool"},
      {"https://host.example/widget", repos / "host.example" / "widget"},
      {"widget", std::nullopt},
      {"https://host.example//widget", std::nullopt},
      {"https://host.example/a/..", std::nullopt},
      {"https://host.example/a\\b/c", std::nullopt},
      {"https://host.example/a/b\\..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = register_commands::clone_target(c.url);
    if (c.target) {
      ASSERT_TRUE(t.ok()) << t.error().to_string();
      EXPECT_EQ(*t, *c.target);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().to_string(), "could not derive owner/name from the clone URL");
    }
  }
}

// A URL that git would read as an option never reaches git: nothing runs, nothing is created.
TEST_F(AddRemote, UrlBeginningWithADashIsRefused) {
  const fs::path pwned = world.home() / "pwned";
  ::testing::internal::CaptureStderr();
  auto r = register_commands::add_remote({"--upload-pack=touch " + pwned.string() + " x/y", {}, svc(), {}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().to_string(), StartsWith("refusing the clone URL --upload-pack="));
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_FALSE(fs::exists(repo_key::state_home() / "repos"));
}

TEST(CloneTarget, UserInformationIsNeverShown) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@host.example/a/b.git", "https://host.example/a/b.git"},
      {"https://token@host.example/a/b", "https://host.example/a/b"},
      {"https://host.example/a@b/c", "https://host.example/a@b/c"},
      {"git@host.example:a/b.git", "git@host.example:a/b.git"},
      {"file:///srv/a/b.git", "file:///srv/a/b.git"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(register_commands::redact_url(url), shown) << url;
}

}  // namespace
