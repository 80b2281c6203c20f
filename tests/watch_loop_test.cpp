// A live git state pass runs git in the watched repository. Were its git children to refresh
// .git/index (as a plain `git status` does when file times moved), the watcher would queue
// another git-state sync after every one, for ever.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "bin/quorvane-sync/daemon/notifier.hpp"
#include "bin/quorvane-sync/daemon/watcher.hpp"
#include "bin/quorvane-sync/jobs/git_state.hpp"
#include "support/git_repo.hpp"
#include "upload_world.hpp"
#include "watcher_queue.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;

namespace {

class WatchLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtest::pin_git_env();
    repo.emplace(world.home() / "work/app");
    repo->write("a.py", "a = 1\n");
    repo->write("b.py", "b = 1\n");
    repo->commit_all("first");
    cfg = world.register_repo(repo->path());
    cfg.sync_git_state = true;
    notifier::Options opts;
    opts.descend = watcher::worth_watching;
    auto n = notifier::Notifier::start(repo->path(), std::move(opts), [this](const notifier::Delivery& d) {
      std::lock_guard lock(mu);
      for (const auto& p : d.paths) seen.push_back(p);
    });
    ASSERT_TRUE(n.ok());
    watch = std::move(*n);
  }

  // Moves the tracked files' times, so that git sees stale stat data in the index.
  void touch_tracked(time_t when = 1700000000) {
    for (const char* f : {"a.py", "b.py"}) {
      struct timespec times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (repo->path() / f).c_str(), times, 0), 0);
    }
  }

  // The work that the changes seen while `action` ran would queue, once they are all delivered.
  std::vector<std::string> work_caused_by(const std::function<void()>& action) {
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    action();
    const fs::path sentinel = repo->path() / ".git/refs/sentinel";
    qvtest::write_file(sentinel, "x");
    EXPECT_TRUE(qvtest::wait_for(
        [&] {
          std::lock_guard lock(mu);
          return std::find(seen.begin(), seen.end(), sentinel) != seen.end();
        },
        5s));
    notifier::Delivery d;
    {
      std::lock_guard lock(mu);
      for (const auto& p : seen)
        if (p != sentinel) d.paths.push_back(p);
    }
    fs::remove(sentinel);
    auto q = std::make_shared<qvtest::RecordingQueue>();
    watcher::Handler(repo->path(), q, {})(d);
    return q->calls();
  }

  qvtest::UploadWorld world;
  std::optional<qvtest::GitRepo> repo;
  config::SyncConfig cfg;
  std::mutex mu;
  std::vector<fs::path> seen;

  // The index file's identity: git replaces it through a rename whenever it writes it.
  ino_t index_inode() {
    struct stat st {};
    return ::stat((repo->path() / ".git/index").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::unique_ptr<notifier::Notifier> watch;
};

TEST_F(WatchLoop, AGitStatePassDoesNotTriggerAnother) {
  work_caused_by([&] { touch_tracked(); });
  const ino_t before = index_inode();
  auto calls = work_caused_by([&] { ASSERT_TRUE(git_state::reconcile(repo->path(), cfg).ok()); });
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_EQ(index_inode(), before) << "the pass rewrote .git/index";
  // The pass uploaded: it ran its git children, not an early exit.
  EXPECT_FALSE(world.svc().chunks().empty());
}

TEST_F(WatchLoop, APlainStatusWouldHave) {
  // The same stale index, refreshed by git run without GIT_OPTIONAL_LOCKS=0: this is the loop
  // the pass above must not start.
  // (Git skips the write now and then, so a few tries with other times.)
  std::vector<std::string> calls;
  for (int i = 0; i < 5 && calls.empty(); ++i) {
    work_caused_by([&] { touch_tracked(1700000000 + i * 1000); });
    const ino_t before = index_inode();
    calls = work_caused_by([&] { repo->git({"status", "--porcelain"}); });
    if (index_inode() == before) calls.clear();
  }
  EXPECT_THAT(calls, Contains("state"));
}

}  // namespace
