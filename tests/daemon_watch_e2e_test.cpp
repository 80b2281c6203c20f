// The daemon program with the graph-service stand-in: edits in a registered repository reach
// the service through the file watcher alone, without any request to the daemon.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <set>

#include "support/daemon_process.hpp"
#include "support/git_repo.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "upload_world.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class DaemonWatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::pin_git_env();
    repo.emplace(world.home() / "work/app");
    repo->write("README.md", "# app\n");
    repo->write("src/main.py", "def main():\n    pass\n");
    repo->commit_all("first");
    world.register_repo(repo->path());
    daemon.emplace(world.home() / "daemon.err");
    const uint16_t port = qvtest::announced_port(daemon->log, 10s);
    ASSERT_NE(port, 0) << daemon->output();
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    ASSERT_TRUE(qvtest::wait_for([&] { return static_cast<bool>(c.Get("/healthz")); }, 10s)) << "daemon not up";
  }
  // Ids of every node the stand-in accepted so far.
  std::set<std::string> node_ids() {
    std::set<std::string> out;
    for (const auto& chunk : world.svc().chunks())
      for (const auto& e : chunk["elements"])
        if (e["kind"] == "node") out.insert(e["id"].get<std::string>());
    return out;
  }
  bool has_node(const std::string& id) { return node_ids().count(id) > 0; }

  qvtest::UploadWorld world;
  std::optional<qvtest::GitRepo> repo;
  qvtest::ScopedEnv daemon_addr{"QUORVANE_DAEMON_ADDR", qvtest::ANY_LOOPBACK_PORT};
  std::optional<qvtest::DaemonProcess> daemon;
};

TEST_F(DaemonWatchE2E, EditsAndCommitsReachTheServiceThroughTheWatcher) {
  // The start-up catch-up syncs the tree first.
  ASSERT_TRUE(qvtest::wait_for([&] { return has_node("r1:src/main.py"); }, 20s));
  const size_t before = world.svc().chunks().size();

  qvtest::write_file(repo->path() / "node_modules/x.js", "module.exports = 1;\n");
  qvtest::write_file(repo->path() / ".hidden.py", "secret = 1\n");
  qvtest::write_file(repo->path() / "src/new.py", "def fresh():\n    return 1\n");
  EXPECT_TRUE(qvtest::wait_for([&] { return has_node("r1:src/new.py"); }, 20s));
  EXPECT_GT(world.svc().chunks().size(), before);
  auto ids = node_ids();
  EXPECT_EQ(ids.count("r1:node_modules/x.js"), 0u);
  EXPECT_EQ(ids.count("r1:.hidden.py"), 0u);

  // A commit moves the branch ref: the worker's git history sync uploads the commit.
  repo->git({"add", "src/new.py"});
  repo->git({"commit", "-q", "-m", "second"});
  const std::string head(text::trim(repo->git({"rev-parse", "HEAD"})));
  EXPECT_TRUE(qvtest::wait_for([&] { return has_node("r1:commit:" + head); }, 20s));
}

}  // namespace
