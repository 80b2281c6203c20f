// `supervise` run as the built program in a temporary HOME: its report (JSON with its members in
// their fixed order, or text) and exit status outside a repository, without a daemon, and with a
// recording stand-in for the daemon, whose requests are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_daemon.hpp"
#include "support/git_repo.hpp"
#include "upload_world.hpp"
#include "util/proc.hpp"

using ::testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

const std::string kNoConfig =
    "no sync config for this repo — run `quorvane-sync init`, or Sign In from the editor extension, or POST "
    "/v1/codesync/bootstrap";
const std::string kUnreachable =
    "daemon not reachable — start it with `quorvane-sync daemon`, or open a repo with the Quorvane extension "
    "installed";

class Supervise : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.py", "def alpha():\n    return 1\n");
    repo.write("sub/b.py", "class Beta:\n    pass\n");
    head = repo.commit_all("first");
    // The program is given repo.path() but reports the resolved path, so expectations use the
    // canonical form; the two differ when the temporary folder lies behind a symbolic link.
    root = fs::canonical(repo.path());
    // The stand-in answers its health probe; its POST routes record and answer as told.
    daemon.service().handle("GET", "/healthz", [](const qvtest::Recorded&) {
      return qvtest::Reply::json(200, {{"ok", true}});
    });
  }

  proc::Output run(const std::vector<std::string>& args, const std::string& addr) {
    std::vector<std::string> argv{(qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string(), "supervise"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc::Options opts;
    opts.env = {"QUORVANE_DAEMON_ADDR=" + addr};
    opts.timeout = std::chrono::seconds(60);
    auto out = proc::run(argv, opts);
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(out).value() : proc::Output{};
  }

  // The expected JSON report, members in their fixed order.
  static std::string report(bool ok, const std::string& repo, bool registered, bool reachable,
                            const std::string& addr, const std::string& sync, const std::vector<std::string>& notes,
                            const std::optional<std::string>& error) {
    // ordered_json keeps insertion order, where the default json type sorts its keys. The result
    // is compared as text, so the order of these assignments is part of the expectation.
    nlohmann::ordered_json doc;
    doc["ok"] = ok;
    doc["repo"] = repo;
    doc["registered"] = registered;
    doc["daemon"] = nlohmann::ordered_json{{"reachable", reachable}, {"started", false}, {"addr", addr}};
    doc["sync"] = nlohmann::ordered_json::parse(sync);
    // Null stands for no wiring done; the one test that expects wiring checks its members itself
    // instead of using this helper.
    doc["agents"] = nullptr;
    doc["notes"] = notes;
    // Without an error the member is absent, not null.
    if (error) doc["error"] = *error;
    return doc.dump(2) + "\n";
  }

  std::string sync_of(bool registered, bool queued) {
    // The raw string ends with the opening quote of the URL, and the "/\"" after it adds a
    // trailing slash and the closing quote. Unregistered, both members are bare JSON nulls.
    const std::string cfg = registered ? R"("repo_id":"r1","api_url":")" + world.svc().url() + "/\"" :
                                         R"("repo_id":null,"api_url":null)";
    return std::string(R"({"has_config":)") + (registered ? "true" : "false") + "," + cfg +
           R"(,"catchup_queued":)" + (queued ? "true" : "false") + R"(,"branch":"main","commit_sha":")" + head + "\"}";
  }

  // Members are built in declaration order, and repo's initializer calls world.home(), so world
  // must stay above repo.
  qvtest::UploadWorld world;
  qvtest::FakeDaemon daemon;
  qvtest::GitRepo repo{world.home() / "work" / "repo"};
  std::string head;
  fs::path root;
};

TEST_F(Supervise, OutsideAnyRepositoryNothingIsProbedOrStarted) {
  const fs::path plain = world.home() / "plain";
  fs::create_directories(plain);
  // The address is live and --install-agents is given, so the null agents and the empty request
  // log below come from the early stop, not from a lack of anything to do.
  auto out = run({"--json", "--install-agents", "--repo", plain.string()}, daemon.addr());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "");
  // Written out by hand because sync_of() fills in a branch and a commit, which a plain folder
  // does not have.
  const std::string sync =
      R"({"has_config":false,"repo_id":null,"api_url":null,"catchup_queued":false,"branch":null,"commit_sha":null})";
  // The repo member repeats the path as it was passed, while the error names the resolved one.
  EXPECT_EQ(out.out, report(false, plain.string(), false, false, daemon.addr(), sync, {},
                            "no git repo found from " + fs::canonical(plain).string()));
  EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(Supervise, WithoutADaemonTheReportSaysWhatIsMissing) {
  // Taken once for all three runs, since the address itself appears in each report.
  const std::string addr = qvtest::closed_addr();
  {
    SCOPED_TRACE("not registered");
    auto out = run({"--json", "--no-start-daemon", "--repo", repo.path().string()}, addr);
    EXPECT_EQ(out.exit_code, 1);
    // Both the config and the daemon are missing here, but only the config is noted; the
    // unreachable daemon becomes the error once the repository is registered below.
    EXPECT_EQ(out.out, report(false, root.string(), false, false, addr, sync_of(false, false), {kNoConfig},
                              "repo not registered"));
  }
  world.register_repo(repo.path());
  {
    SCOPED_TRACE("registered");
    auto out = run({"--json", "--no-start-daemon", "--repo", repo.path().string()}, addr);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.out, report(false, root.string(), true, false, addr, sync_of(true, false), {kUnreachable},
                              "daemon unreachable"));
  }
  {
    SCOPED_TRACE("text report");
    auto out = run({"--no-start-daemon", "--repo", repo.path().string()}, addr);
    EXPECT_EQ(out.exit_code, 1);
    // Without --json the report goes to stderr and stdout stays empty; with it the streams are the
    // other way round.
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "quorvane-sync supervise: degraded repo=" + root.string() + "\n  daemon reachable=false started=false @" +
                           addr + "\n  sync config=true catchup=false repo_id=r1\n  note: " + kUnreachable +
                           "\n  error: daemon unreachable\n");
  }
}

TEST_F(Supervise, ARecordingDaemonGetsTheRegistrationAndTheCatchUp) {
  world.register_repo(repo.path());
  // From a subfolder of the checkout: the report names the top folder.
  auto out = run({"--json", "--repo", (repo.path() / "sub").string()}, daemon.addr());
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, report(true, root.string(), true, true, daemon.addr(), sync_of(true, true), {}, std::nullopt));
  auto reqs = daemon.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The order matters: the probe comes first, then the registration, and the catch-up only after
  // the registration was accepted.
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /healthz");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /register");
  EXPECT_EQ(reqs[1].json(), (qv::Json{{"repo", root.string()}}));
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "POST /notify");
  // The catch-up names the repository with an empty list of paths.
  EXPECT_EQ(reqs[2].json(), (qv::Json{{"paths", qv::Json::array()}, {"repo", root.string()}}));

  // A daemon that answers its probe but refuses the registration: not queued, no catch-up sent.
  daemon.answer(400);
  out = run({"--json", "--repo", repo.path().string()}, daemon.addr());
  EXPECT_EQ(out.exit_code, 1);
  // "registered" stays true after the refusal, because it reflects the sync config and not the
  // daemon's answer; only catchup_queued turns false.
  EXPECT_EQ(out.out, report(false, root.string(), true, true, daemon.addr(), sync_of(true, false),
                            {"register/catchup failed: POST /register"}, "catch-up not queued"));
  reqs = daemon.requests();
  // Three requests from the first run, then the probe at index 3 and the refused registration at
  // index 4. A catch-up sent in spite of the refusal would make six.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4].target, "/register");
}

TEST_F(Supervise, InstallAgentsWiresTheAgentsAndReportsWhatWasWritten) {
  world.register_repo(repo.path());
  auto out = run({"--json", "--install-agents", "--repo", repo.path().string()}, daemon.addr());
  EXPECT_EQ(out.exit_code, 0) << out.err;
  const auto doc = nlohmann::ordered_json::parse(out.out);
  const fs::path home = world.home();
  // Comparing the dumped text checks the order of the members too. "codex" is a single string that
  // joins two paths, the repository's file first and then the one in the home folder.
  EXPECT_EQ(doc["agents"].dump(),
            nlohmann::ordered_json({{"path_shim", (home / ".local/bin/quorvane-sync").string()},
                                    {"git_hooks", true},
                                    {"claude", (root / ".claude/settings.json").string()},
                                    {"codex", (root / ".codex/hooks.json").string() + ", " +
                                                  (home / ".codex/hooks.json").string()}})
                .dump());
  EXPECT_EQ(doc["notes"], nlohmann::ordered_json::array());
  EXPECT_TRUE(fs::is_symlink(home / ".local/bin/quorvane-sync"));

  // The wiring's own notes follow the bootstrap's.
  daemon.answer(400);
  out = run({"--json", "--install-agents", "--repo", repo.path().string()}, daemon.addr());
  EXPECT_EQ(out.exit_code, 1);
  // The array is compared in order, so the failed registration must come before the note from the
  // wiring.
  EXPECT_EQ(nlohmann::ordered_json::parse(out.out)["notes"],
            nlohmann::ordered_json({"register/catchup failed: POST /register",
                                    "daemon not reachable at " + daemon.addr() +
                                        " — start with `quorvane-sync daemon` (FS watcher + hooks both need it)"}));
}

}  // namespace
