/*
 * Drives a real notifier over a temporary directory tree and checks which paths, departed folders
 * and rescans it hands to its callback. The callback records deliveries in a mutex-guarded
 * collector, and the test thread polls that record with a deadline. Tests change the disk, wait
 * for an expected path, and only then compare watch counts or read the log. To check that
 * something was not reported, they first wait for a later sentinel change. Holding the callback
 * blocks the notifier while the disk changes, which sets up late watches and queue overflow.
 */
#include "bin/quorvane-sync/daemon/notifier.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "support/temp_home.hpp"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gathers deliveries and log lines; can hold the notifier's thread inside its callback, so the
// kernel queues what happens meanwhile.
class Collector {
 public:
  // The delivery is stored before the wait, so count() rises while the callback is still blocked
  // and tells a test that the hold took effect. Waiting releases the mutex, which leaves saw() and
  // count() usable meanwhile. The lambda keeps a bare pointer to this collector, which must
  // therefore outlive the notifier.
  notifier::Callback callback() {
    return [this](const notifier::Delivery& d) {
      std::unique_lock lock(mu_);
      deliveries_.push_back(d);
      held_cv_.wait(lock, [&] { return !hold_; });
    };
  }
  std::function<void(const std::string&)> logger() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    };
  }
  // Searches everything delivered since the test began, so a path reported once keeps matching. To
  // detect a second change, use a name not seen before.
  bool saw(const fs::path& p) {
    std::lock_guard lock(mu_);
    for (const auto& d : deliveries_)
      for (const auto& x : d.paths)
        if (x == p) return true;
    return false;
  }
  bool wait_path(const fs::path& p, std::chrono::milliseconds t = 5s) {
    return qvtest::wait_for([&] { return saw(p); }, t);
  }
  bool saw_left(const fs::path& p) {
    std::lock_guard lock(mu_);
    for (const auto& d : deliveries_)
      for (const auto& x : d.folders_left)
        if (x == p) return true;
    return false;
  }
  size_t rescans() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& d : deliveries_) n += d.rescan;
    return n;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return deliveries_.size();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Set the hold before making the change that should block; a callback that has already passed
  // its wait is not stopped. Releasing wakes the callback, which checks the flag again under the
  // mutex.
  void hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    held_cv_.notify_all();
  }

 private:
  // Guards the flag and both vectors, which the notifier's callbacks and the test thread share.
  std::mutex mu_;
  std::condition_variable held_cv_;
  bool hold_ = false;
  std::vector<notifier::Delivery> deliveries_;
  std::vector<std::string> log_;
};

// Shares its name with the class under test, so test bodies must write notifier::Notifier for the
// real one.
class Notifier : public ::testing::Test {
 protected:
  qvtest::TempDir tmp{"qv-notify-"};
  // Built from tmp, so it must stay declared after it. Being one level below leaves room for
  // siblings outside the watched tree.
  fs::path repo = tmp.path() / "repo";
  // As a fixture member it outlives the notifier held in a test's local variable, whose callbacks
  // point into it.
  Collector got;

  void SetUp() override { fs::create_directories(repo); }

  // Installs the collecting logger only when the test gave none. A failed start is recorded as a
  // test failure and yields null.
  std::unique_ptr<notifier::Notifier> start(notifier::Options opts = {}) {
    if (!opts.log) opts.log = got.logger();
    auto n = notifier::Notifier::start(repo, std::move(opts), got.callback());
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().to_string());
    return n.ok() ? std::move(*n) : nullptr;
  }
  // A change after `what`, waited for: the kernel reports events of one notifier in order, so
  // once it arrives, anything `what` caused has been delivered too.
  void settle(const std::string& name = "sentinel.txt") {
    // The name must be new to the test: an earlier delivery of the same path would end the wait at
    // once and prove nothing about order.
    qvtest::write_file(repo / name, "x");
    ASSERT_TRUE(got.wait_path(repo / name));
  }
};

TEST_F(Notifier, NewFileAndChange) {
  auto n = start();
  qvtest::write_file(repo / "a.py", "a = 1\n");
  EXPECT_TRUE(got.wait_path(repo / "a.py"));
  EXPECT_EQ(n->watch_count(), 1u);
  EXPECT_FALSE(n->rechecking());
}

TEST_F(Notifier, NewFolderWithFilesWrittenBeforeItsWatch) {
  auto n = start();
  // Hold the notifier's thread, so the folders below exist, with their file, before it can
  // watch them: only the scan of the new folder finds the file.
  got.hold(true);
  // With the hold already on, this first delivery parks the notifier's thread; a count above zero
  // confirms it.
  qvtest::write_file(repo / "trigger.txt", "x");
  ASSERT_TRUE(qvtest::wait_for([&] { return got.count() > 0; }, 5s));
  qvtest::write_file(repo / "a/b/c/x.py", "x = 1\n");
  got.hold(false);
  EXPECT_TRUE(got.wait_path(repo / "a/b/c/x.py"));
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_TRUE(got.saw(repo / p)) << p;
  // The new folders are watched now.
  qvtest::write_file(repo / "a/b/c/y.py", "y = 1\n");
  EXPECT_TRUE(got.wait_path(repo / "a/b/c/y.py"));
  // The root, a, a/b and a/b/c: one watch per folder, none for files.
  EXPECT_EQ(n->watch_count(), 4u);
}

TEST_F(Notifier, RenamesInsideIntoAndOutOfTheTree) {
  qvtest::write_file(repo / "a.py", "a\n");
  qvtest::write_file(repo / "src/x.py", "x\n");
  qvtest::write_file(tmp.path() / "incoming/f.py", "f\n");
  fs::create_directories(tmp.path() / "outside");
  auto n = start();
  // Only the root and src count; incoming and outside are siblings of the watched folder.
  ASSERT_EQ(n->watch_count(), 2u);

  fs::rename(repo / "a.py", repo / "b.py");
  EXPECT_TRUE(got.wait_path(repo / "b.py"));
  EXPECT_TRUE(got.saw(repo / "a.py"));

  // A folder renamed inside the tree: both names, the files at the new one, and its watch
  // follows it.
  fs::rename(repo / "src", repo / "lib");
  EXPECT_TRUE(got.wait_path(repo / "lib/x.py"));
  EXPECT_TRUE(got.saw(repo / "src"));
  EXPECT_TRUE(got.saw_left(repo / "src"));
  qvtest::write_file(repo / "lib/new.py", "n\n");
  EXPECT_TRUE(got.wait_path(repo / "lib/new.py"));
  // A watch still carrying its old path would report the new file under src.
  EXPECT_FALSE(got.saw(repo / "src/new.py"));

  // Moved out: no longer watched, its later changes never reported.
  fs::rename(repo / "lib", tmp.path() / "outside/lib");
  EXPECT_TRUE(qvtest::wait_for([&] { return got.saw_left(repo / "lib"); }, 5s));
  qvtest::write_file(tmp.path() / "outside/lib/z.py", "z\n");
  settle();
  // Checks the name a stale watch would produce: the folder now lives elsewhere, but its old path
  // was lib.
  EXPECT_FALSE(got.saw(repo / "lib/z.py"));
  EXPECT_EQ(n->watch_count(), 1u);

  // Moved in: everything it brings is reported and watched.
  fs::rename(tmp.path() / "incoming", repo / "incoming");
  EXPECT_TRUE(got.wait_path(repo / "incoming/f.py"));
  qvtest::write_file(repo / "incoming/g.py", "g\n");
  EXPECT_TRUE(got.wait_path(repo / "incoming/g.py"));
}

TEST_F(Notifier, DeletionsAndWatchesGoWithTheirFolders) {
  qvtest::write_file(repo / "d/e/x.py", "x\n");
  qvtest::write_file(repo / "keep.py", "k\n");
  auto n = start();
  ASSERT_EQ(n->watch_count(), 3u);
  fs::remove(repo / "keep.py");
  EXPECT_TRUE(got.wait_path(repo / "keep.py"));
  fs::remove_all(repo / "d");
  EXPECT_TRUE(got.wait_path(repo / "d"));
  // No wait is needed: remove_all empties a folder before removing it, so this file's event
  // precedes the one for d.
  EXPECT_TRUE(got.saw(repo / "d/e/x.py"));
  // Polled, because the count may drop only after the deletion has been delivered.
  EXPECT_TRUE(qvtest::wait_for([&] { return n->watch_count() == 1; }, 5s));
}

TEST_F(Notifier, LinksAreNotFollowedAndSkippedFoldersNotEntered) {
  fs::create_directories(tmp.path() / "outside");
  fs::create_directory_symlink(tmp.path() / "outside", repo / "link");
  fs::create_directories(repo / "node_modules/pkg");
  notifier::Options opts;
  // Receives a path relative to the root; returning false keeps the folder's contents unwatched,
  // though the folder itself sits in a watched one.
  opts.descend = [](std::string_view rel) { return rel != "node_modules"; };
  auto n = start(std::move(opts));
  EXPECT_EQ(n->watch_count(), 1u);
  qvtest::write_file(tmp.path() / "outside/x.py", "x\n");
  qvtest::write_file(repo / "node_modules/pkg/i.js", "i\n");
  settle();
  EXPECT_FALSE(got.saw(repo / "link/x.py"));
  EXPECT_FALSE(got.saw(repo / "node_modules/pkg/i.js"));
}

TEST_F(Notifier, FifosAndSocketsAreReportedNeverOpened) {
  auto n = start();
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // an open would stall the notifier's thread.
  ASSERT_EQ(::mkfifo((repo / "pipe.py").c_str(), 0600), 0);
  EXPECT_TRUE(got.wait_path(repo / "pipe.py"));
  // A folder created with a FIFO in it is scanned without opening the FIFO.
  got.hold(true);
  qvtest::write_file(repo / "trigger.txt", "x");
  ASSERT_TRUE(qvtest::wait_for([&] { return got.count() > 0; }, 5s));
  fs::create_directories(repo / "p");
  ASSERT_EQ(::mkfifo((repo / "p/inner.h").c_str(), 0600), 0);
  got.hold(false);
  EXPECT_TRUE(got.wait_path(repo / "p/inner.h"));
  settle();
}

TEST_F(Notifier, OverflowBecomesARescanAndWatchingGoesOn) {
  // Yields 0 when the file is absent or unreadable, which skips the test just as a very large
  // limit does.
  auto max_queued = [] {
    std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
    size_t n = 0;
    f >> n;
    return n;
  }();
  if (max_queued == 0 || max_queued > 100000) GTEST_SKIP() << "queue limit " << max_queued;
  fs::create_directories(repo / "sub");
  auto n = start();
  got.hold(true);
  qvtest::write_file(repo / "trigger.txt", "x");
  ASSERT_TRUE(qvtest::wait_for([&] { return got.count() > 0; }, 5s));
  // Each temporary stream creates an empty file and closes it. Distinct names keep the kernel from
  // merging the events, so a limit of 16384 gives 16448 files and overfills the queue while the
  // thread is held.
  for (size_t i = 0; i < max_queued + 64; ++i) std::ofstream(repo / ("f" + std::to_string(i)));
  got.hold(false);
  EXPECT_TRUE(qvtest::wait_for([&] { return got.rescans() > 0; }, 10s));
  // The watches were rebuilt: a later change below is seen again.
  qvtest::write_file(repo / "sub/after.py", "a\n");
  EXPECT_TRUE(got.wait_path(repo / "sub/after.py"));
  EXPECT_EQ(n->watch_count(), 2u);
}

TEST_F(Notifier, WatchLimitFallsBackToRechecksAndSaysSoOnce) {
  // Nine folders in all: the root, d0 to d3, and a sub in each. With three watches allowed, six
  // are left over, the figures the log line must show.
  for (int i = 0; i < 4; ++i) fs::create_directories(repo / ("d" + std::to_string(i)) / "sub");
  notifier::Options opts;
  opts.max_watches = 3;
  opts.recheck_floor = 20ms;
  auto n = start(std::move(opts));
  EXPECT_EQ(n->watch_count(), 3u);
  EXPECT_TRUE(n->rechecking());
  for (int i = 0; i < 4; ++i) qvtest::write_file(repo / ("d" + std::to_string(i)) / "sub/f.py", "f\n");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(got.wait_path(repo / ("d" + std::to_string(i)) / "sub/f.py")) << i;
  // Changes of what is only rechecked: a modification, a new file and a removal.
  qvtest::write_file(repo / "d3/sub/f.py", "changed\n");
  fs::remove_all(repo / "d2/sub");
  // Either form of report passes, since the test does not fix which folders got the three watches.
  EXPECT_TRUE(qvtest::wait_for([&] { return got.saw_left(repo / "d2/sub") || got.saw(repo / "d2/sub"); }, 5s));
  auto log = got.log();
  // Still one line after several changes and rechecks: the fallback is announced once, not per
  // folder.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("quorvane-sync: " + repo.string() + ": the inotify watch limit"));
  EXPECT_THAT(log[0], HasSubstr("fs.inotify.max_user_watches = 3"));
  EXPECT_THAT(log[0], HasSubstr("needs 9 watches, 6 more than could be added"));
  EXPECT_THAT(log[0], HasSubstr("sudo sysctl fs.inotify.max_user_watches=1024"));
}

TEST_F(Notifier, NoInstanceLeftFallsBackToRechecks) {
  qvtest::write_file(repo / "d/x.py", "x\n");
  notifier::Options opts;
  // Makes the notifier run with no inotify instance, so the count stays at zero and the changes
  // below can be found only by rechecking.
  opts.no_instance = true;
  opts.recheck_floor = 20ms;
  auto n = start(std::move(opts));
  EXPECT_EQ(n->watch_count(), 0u);
  EXPECT_TRUE(n->rechecking());
  qvtest::write_file(repo / "d/new.py", "n\n");
  EXPECT_TRUE(got.wait_path(repo / "d/new.py"));
  fs::remove(repo / "d/x.py");
  EXPECT_TRUE(got.wait_path(repo / "d/x.py"));
  fs::remove_all(repo / "d");
  EXPECT_TRUE(qvtest::wait_for([&] { return got.saw_left(repo / "d"); }, 5s));
  auto log = got.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("fs.inotify.max_user_instances"));
  EXPECT_THAT(log[0], HasSubstr("needs 1 more instance"));
}

TEST_F(Notifier, AMissingFolderCannotBeWatched) {
  // Bypasses the fixture's start(), which always uses the existing repo and treats an error as a
  // test failure.
  auto n = notifier::Notifier::start(tmp.path() / "missing", {}, got.callback());
  ASSERT_FALSE(n.ok());
  // The system's text for ENOENT, without the path.
  EXPECT_EQ(n.error().message(), "No such file or directory");
}

}  // namespace
