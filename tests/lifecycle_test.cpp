// The whole life of the product on one machine, as a user lives it, with the built program as a
// process: sign in to the service stand-in, `init` a repository, run the daemon, `connect` it
// (once, twice, or with the user editing their files in between), `autostart install`, `status`,
// then `purge`. Afterwards the daemon is gone, the stand-in received the revocations, and the
// user's home and repository hold exactly the bytes, modes and links they held before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "support/daemon_process.hpp"
#include "support/fake_tools.hpp"
#include "support/ingest_service.hpp"
#include "support/ports.hpp"
#include "support/repos_service.hpp"
#include "support/revoke_route.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"

namespace fs = std::filesystem;

namespace {

// Every entry below `root` (links not followed) but the test's own top folders: its kind and
// mode, and a file's bytes or a link's target.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (it.depth() == 0 && std::find(skip.begin(), skip.end(), p.filename().string()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode)) v += " " + qvtest::read_text(p);
    out[fs::relative(p, root).string()] = v;
  }
  return out;
}

std::string run(const std::vector<std::string>& args, int expected_status = 0) {
  proc::Options opts;
  opts.timeout = std::chrono::seconds(60);
  std::vector<std::string> argv = {(qvtest::bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = proc::run(argv, opts);
  EXPECT_TRUE(out.ok());
  if (!out.ok()) return "";
  EXPECT_EQ(out->exit_code, expected_status) << args[0] << ":\n" << out->out << out->err;
  return out->out + out->err;
}

// The bytes of a snapshot's file entry.
std::string text_of(const std::string& entry) { return entry.substr(entry.find(' ') + 1); }

enum class Connects { Once, Twice, EditedBetween };

TEST(Lifecycle, PurgeAfterConnectAndLoginEntryGivesTheUserBackEveryByte) {
  for (Connects mode : {Connects::Once, Connects::Twice, Connects::EditedBetween}) {
    SCOPED_TRACE(static_cast<int>(mode));
    qvtest::TempHome home;
    const fs::path h = home.path();
    const fs::path repo = home.make_dir("work") / "repo";
    qvtest::ScopedEnv any_port("QUORVANE_DAEMON_ADDR", qvtest::ANY_LOOPBACK_PORT);
    qvtest::ScopedEnv no_token("QUORVANE_TOKEN", std::nullopt);
    qvtest::ScopedEnv no_api("QUORVANE_API_URL", std::nullopt);
    qvtest::FakeTools tools(home.make_dir("tools"));
    tools.add("systemctl");
    // The purge's search for daemons finds exactly the one this test started.
    tools.add("pgrep", "cat \"$dir/daemon.pid\" 2>/dev/null\n");

    // The user's own files, in their own formatting, before the product arrives.
    qvtest::write_file(h / ".claude/settings.json",
                       "{\n    \"model\": \"opus\",\n    \"hooks\": {\"PostToolUse\": [{\"matcher\": \"Bash\", \"hooks\": "
                       "[{\"type\": \"command\", \"command\": \"echo mine\"}]}]}\n}\n");
    qvtest::write_file(h / ".codex/hooks.json",
                       R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"say done"}]}]}})");
    qvtest::write_file(h / ".codex/config.toml",
                       "# mine\nmodel = \"o4\"\n\n[profiles.work]\nmodel = \"gpt\"\n\n[mcp_servers.other]\n"
                       "command = \"other-mcp\"\n");
    fs::permissions(h / ".codex/config.toml", fs::perms(0600));
    qvtest::write_file(h / ".zshrc", "export EDITOR=vim\n");
    {
      proc::Options o;
      ASSERT_TRUE(proc::run({"git", "init", "-q", repo.string()}, o).ok());
    }
    qvtest::write_file(repo / "a.c", "int main() { return 0; }\n");
    qvtest::write_file(repo / ".claude/settings.json", "{\"env\":{\"X\":\"1\"}}\n");
    qvtest::write_file(repo / ".git/hooks/post-commit", "#!/bin/sh\necho my hook\n");
    fs::permissions(repo / ".git/hooks/post-commit", fs::perms(0755));
    const std::vector<std::string> test_folders = {"work", "tools", "logs"};
    const auto home_before = snapshot(h, test_folders);
    const auto repo_before = snapshot(repo);

    qvtest::IngestService svc;
    svc.service().handle("POST", "/api/v1/repos", [](const qvtest::Recorded&) {
      return qvtest::Reply::json(200, {{"org_id", "org-1"}, {"repo_id", "repo-1"}});
    });
    qvtest::RevokeRoute revoke(svc.service());
    qvtest::write_sign_in({{"gateway_url", svc.url() + "/"},
                           {"auth_token", qvtest::make_jwt({{"sub", "u1"}, {"org_id", "org-1"}})},
                           {"refresh_token", "refresh-1"},
                           {"api_keys", {{"repo-1", "key-1"}}},
                           {"user_id", "u1"},
                           {"org_id", "org-1"}});

    qvtest::DaemonProcess daemon(home.make_dir("logs") / "daemon.log");
    const uint16_t port = qvtest::announced_port(daemon.log, std::chrono::seconds(20));
    ASSERT_NE(port, 0) << daemon.output();
    // The commands below reach the daemon at the port it chose.
    const std::string daemon_addr = "127.0.0.1:" + std::to_string(port);
    qvtest::ScopedEnv addr("QUORVANE_DAEMON_ADDR", daemon_addr);
    qvtest::write_file(tools.dir() / "daemon.pid", std::to_string(daemon.pid) + "\n");
    ASSERT_TRUE(qvtest::wait_for(
        [&]() -> bool {
          proc::Options o;
          o.timeout = std::chrono::seconds(2);
          auto r = proc::run({"curl", "-fsS", "http://" + daemon_addr + "/healthz"}, o);
          return r.ok() && r->success();
        },
        std::chrono::seconds(20)))
        << daemon.output();

    run({"init", "--repo", repo.string(), "--api-url", svc.url()});
    run({"connect", "--repo", repo.string()});
    if (mode == Connects::Twice) run({"connect", "--repo", repo.string()});
    if (mode == Connects::EditedBetween) {
      qvtest::write_file(h / ".zshrc", qvtest::read_text(h / ".zshrc") + "export FOO=1\n");
      auto doc = json::parse(qvtest::read_text(h / ".claude/settings.json"));
      ASSERT_TRUE(doc.ok());
      (*doc)["theme"] = "dark";
      qvtest::write_file(h / ".claude/settings.json", doc->dump(4));
    }
    run({"autostart", "install"});
    EXPECT_NE(run({"status"}).find(fs::canonical(repo).string()), std::string::npos);
    const std::string report = run({"purge"});
    EXPECT_EQ(report.find("FAILED"), std::string::npos) << report;
    EXPECT_EQ(report.find("  skipped  "), std::string::npos) << report;

    EXPECT_TRUE(daemon.exit_status(std::chrono::seconds(10)).has_value()) << "the daemon outlived the purge";
    EXPECT_EQ(revoke.tokens(), (std::vector<std::string>{"refresh-1", "key-1"}));
    EXPECT_EQ(snapshot(repo), repo_before);
    auto home_after = snapshot(h, test_folders);
    if (mode == Connects::EditedBetween) {
      // The user's edits stay; of the product, nothing does.
      EXPECT_EQ(qvtest::read_text(h / ".zshrc"), "export EDITOR=vim\nexport FOO=1\n");
      auto settings = json::parse(qvtest::read_text(h / ".claude/settings.json"));
      ASSERT_TRUE(settings.ok());
      auto before = json::parse(text_of(home_before.at(".claude/settings.json")));
      ASSERT_TRUE(before.ok());
      (*before)["theme"] = "dark";
      EXPECT_EQ(*settings, *before);
      for (const char* edited : {".zshrc", ".claude/settings.json"}) {
        home_after.erase(edited);
        home_after[edited] = home_before.at(edited);
      }
    }
    EXPECT_EQ(home_after, home_before) << report;
  }
}

}  // namespace
