/*
 * Keeps a directory tree under inotify watches and hands batches of changed paths to a callback
 * from one background thread. The tree is first watched on the starting thread; after that the
 * loop alone touches the watch maps, so they have no lock, and other threads read two atomic
 * counters instead. A folder that gets no watch because a limit is reached is surveyed and
 * compared again at intervals, and each recheck tries to watch it once more. Lost events make the
 * whole tree be watched afresh and the batch ask for a rescan. Paths are kept relative to the
 * root, which is the empty string.
 */
#include "bin/quorvane-sync/daemon/notifier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "util/files.hpp"
#include "util/text.hpp"

namespace notifier {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Every kind of change of an entry; the kind itself is not reported. IN_EXCL_UNLINK keeps the
// events of files unlinked while still open from arriving under a name that is gone.
constexpr uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// None when the file cannot be read or does not hold a number; the callers that build the log line
// then fall back on a default.
std::optional<size_t> read_limit(const char* file) {
  auto text = files::read_file(file);
  if (!text) return std::nullopt;
  auto n = text::parse_u64(text::trim(*text));
  if (!n) return std::nullopt;
  return static_cast<size_t>(*n);
}

// What the periodic recheck compares: any change of content, metadata or identity.
struct Meta {
  // The change time is compared as well because a program can set the modification time back after
  // writing, but not this one. The inode number shows a file replaced by another of the same size
  // and times.
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t size = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;
  bool operator==(const Meta&) const = default;
};

Meta meta_of(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
          static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino), static_cast<uint32_t>(st.st_mode)};
}

// An empty folder stands for the root, so "a.txt" directly in it stays "a.txt" and gets no leading
// slash, which would make it an absolute path.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  out += '/';
  out += name;
  return out;
}

// The slash check keeps siblings apart: "src/a" is inside "src", while "src2" is not, though it
// starts with the same letters. The folder counts as inside itself, and everything is inside the
// root.
bool inside(const std::string& path, const std::string& dir) {
  return dir.empty() || path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// Limit and Gone must stay distinct: a folder over the limit is still there and goes to the
// rechecks, while one that is gone is dropped without a survey.
enum class Added { Ok, Limit, Gone };

}  // namespace

struct Notifier::Impl {
  fs::path root;
  Options opts;
  Callback cb;
  int ifd = -1;
  int wake = -1;
  // The two maps mirror each other: events arrive with a watch number and need the path, while
  // changes to the tree start from a path and need the number. Code that changes one has to keep
  // the other in step.
  std::unordered_map<int, std::string> wd_rel;
  std::map<std::string, int> rel_wd;  // ordered, so a folder's subtree is one range
  // Folders that could not be watched, each with the metadata of everything below it.
  std::map<std::string, std::map<std::string, Meta>> unwatched;
  // The reason given in the log line. A watch limit is noted only when nothing was noted before,
  // so it does not replace an earlier instance failure.
  enum class Limit { None, Watches, Instances, Init } hit = Limit::None;
  std::string init_error;
  bool told = false;
  std::chrono::milliseconds interval{5000};
  Clock::time_point next_recheck{};
  std::atomic<size_t> watches{0};
  std::atomic<bool> rechecking{false};
  std::atomic<bool> stop{false};
  std::thread thread;

  ~Impl() {
    if (ifd >= 0) ::close(ifd);
    if (wake >= 0) ::close(wake);
  }

  fs::path abs(const std::string& rel) const { return rel.empty() ? root : root / rel; }
  std::string abs_text(const std::string& rel) const {
    if (rel.empty()) return root.native();
    std::string out = root.native();
    if (!out.ends_with('/')) out += '/';
    out += rel;
    return out;
  }

  // The root is let in whatever the filter says, and without a filter every folder is.
  bool wanted(const std::string& rel) const { return rel.empty() || !opts.descend || opts.descend(rel); }

  void log(const std::string& line) const {
    if (opts.log) opts.log(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
  }

  // Publishes the sizes for readers on other threads, which must not look at the maps themselves.
  // Called once before the thread starts and then after each round of the loop, before the
  // callback, so the callback sees current values.
  void sync_counters() {
    watches.store(wd_rel.size());
    rechecking.store(!unwatched.empty());
  }

  bool open_instance() {
    // With this option the code acts as if the instance limit were reached, without asking the
    // kernel: everything is surveyed instead of watched, and rechecks do not try to open an
    // instance either.
    if (opts.no_instance) {
      hit = Limit::Instances;
      return false;
    }
    ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd >= 0) return true;
    if (errno == EMFILE) {
      hit = Limit::Instances;
    } else {
      hit = Limit::Init;
      init_error = std::strerror(errno);
    }
    return false;
  }

  // Calls `fn(name, is_dir, stat or null)` for each entry of the folder; the folder is opened
  // without following a link, and entries are never opened.
  template <class Fn>
  bool list_dir(const std::string& rel, bool want_stat, Fn&& fn) const {
    int dfd = ::open(abs_text(rel).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return false;
    return list_fd(dfd, want_stat, fn);
  }

  // The same for a folder already opened; takes the descriptor over.
  template <class Fn>
  static bool list_fd(int dfd, bool want_stat, Fn&& fn) {
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
      ::close(dfd);
      return false;
    }
    // Some file systems give no entry type, so those entries need a stat even when the caller
    // wants none. Links are not followed: a link to a folder counts as a plain entry and is never
    // entered, which also rules out cycles.
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      bool have_stat = false;
      bool is_dir = e->d_type == DT_DIR;
      if (want_stat || e->d_type == DT_UNKNOWN) {
        have_stat = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!have_stat) continue;  // gone meanwhile
        is_dir = S_ISDIR(st.st_mode);
      }
      fn(name, is_dir, have_stat ? &st : nullptr);
    }
    ::closedir(dir);
    return true;
  }

  Added add_watch(const std::string& rel) {
    if (ifd < 0) return Added::Limit;
    // A folder that already has a watch passes even at the limit, because adding it again takes no
    // further watch.
    if (opts.max_watches && wd_rel.size() >= opts.max_watches && !rel_wd.count(rel)) return Added::Limit;
    int wd = ::inotify_add_watch(ifd, abs_text(rel).c_str(), WATCH_MASK);
    if (wd < 0) {
      // ENOSPC is the user's watch limit and ENOMEM a lack of kernel memory; both can pass, so the
      // folder goes to the rechecks rather than being given up.
      if (errno == ENOSPC || errno == ENOMEM) {
        if (hit == Limit::None) hit = Limit::Watches;
        return Added::Limit;
      }
      return Added::Gone;  // vanished, not a folder (any more), or not readable
    }
    if (auto old = wd_rel.find(wd); old != wd_rel.end() && old->second != rel) {
      // The same folder under a new name: the kernel hands back its existing watch.
      rel_wd.erase(old->second);
    }
    wd_rel[wd] = rel;
    rel_wd[rel] = wd;
    return Added::Ok;
  }

  // The metadata of everything below `rel` (that the notifier enters), found by a walk.
  std::map<std::string, Meta> survey(const std::string& rel, std::vector<fs::path>* report) const {
    // Uses its own stack instead of recursion, so depth costs no call frames. A folder that cannot
    // be opened adds nothing below it, but its own entry, found in its parent, stays.
    std::map<std::string, Meta> out;
    std::vector<std::string> stack{rel};
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      list_dir(dir, true, [&](std::string_view name, bool is_dir, const struct stat* st) {
        std::string child = join(dir, name);
        if (report) report->push_back(abs(child));
        out.emplace(child, meta_of(*st));
        if (is_dir && wanted(child)) stack.push_back(std::move(child));
      });
    }
    return out;
  }

  void leave_unwatched(const std::string& rel, std::vector<fs::path>* report) {
    if (hit == Limit::None) hit = Limit::Watches;
    unwatched[rel] = survey(rel, report);
  }

  // Watches the folder and every folder below it that the options let in. With `report`, every
  // entry found is reported too: it may have been created before its folder's watch existed.
  void watch_tree(const std::string& top, std::vector<fs::path>* report) {
    watch_dir(AT_FDCWD, abs_text(top), top, report);
  }

  // One folder, opened through its parent's descriptor (`at`), so that a deep tree costs one
  // look-up of the whole path per folder (the watch's), not two.
  void watch_dir(int at, const std::string& name, const std::string& rel, std::vector<fs::path>* report) {
    if (!wanted(rel)) return;
    // The watch comes before the listing. A sub-folder created in between is then seen by the
    // listing, by an event or by both; listing first would leave a gap in which it is seen by
    // neither.
    switch (add_watch(rel)) {
      case Added::Gone: return;
      case Added::Limit: leave_unwatched(rel, report); return;
      case Added::Ok: break;
    }
    int dfd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    // The listing closes the descriptor it is given, hence the duplicate. One stays open for each
    // level of the recursion; when none can be had, the sub-folders are opened by their full paths
    // instead.
    int keep = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);  // for the sub-folders, once the listing has closed its own
    std::vector<std::string> subdirs;
    list_fd(dfd, false, [&](std::string_view child, bool is_dir, const struct stat*) {
      if (report) report->push_back(abs(join(rel, child)));
      if (is_dir) subdirs.emplace_back(child);
    });
    if (keep < 0) {
      for (const auto& d : subdirs) watch_dir(AT_FDCWD, abs_text(join(rel, d)), join(rel, d), report);
      return;
    }
    for (const auto& d : subdirs) watch_dir(keep, d, join(rel, d), report);
    ::close(keep);
  }

  // A folder left the tree (or moved inside it): its watches and rechecks end with it.
  void unwatch_subtree(const std::string& rel) {
    for (auto it = rel_wd.lower_bound(rel); it != rel_wd.end() && inside(it->first, rel);) {
      ::inotify_rm_watch(ifd, it->second);
      wd_rel.erase(it->second);
      it = rel_wd.erase(it);
    }
    for (auto it = unwatched.lower_bound(rel); it != unwatched.end() && inside(it->first, rel);)
      it = unwatched.erase(it);
  }

  void forget(int wd) {
    auto it = wd_rel.find(wd);
    if (it == wd_rel.end()) return;
    auto back = rel_wd.find(it->second);
    // The path may already belong to a newer watch. If "a" is deleted and created again, "a" can
    // point to watch 9 by the time the end of watch 5 is read; only the entry of 5 may go then.
    if (back != rel_wd.end() && back->second == wd) rel_wd.erase(back);
    wd_rel.erase(it);
  }

  // Starts over after lost events: every watch is dropped and the tree watched afresh.
  void rebuild() {
    // Closing the instance drops all its watches and queued events in one step, so the maps must
    // be emptied with it: numbers of the old instance mean nothing in the new one.
    if (ifd >= 0) ::close(ifd);
    ifd = -1;
    wd_rel.clear();
    rel_wd.clear();
    unwatched.clear();
    if (open_instance()) watch_tree("", nullptr);
    else unwatched[""] = survey("", nullptr);
  }

  struct Batch {
    Delivery d;
    std::unordered_set<std::string> seen;
    void add(const fs::path& p) {
      // A path is kept once per batch, in order of first appearance, since a burst of writes or an
      // event and a listing can name the same file several times.
      if (seen.insert(p.native()).second) d.paths.push_back(p);
    }
  };

  void read_events(Batch& b) {
    alignas(struct inotify_event) char buf[65536];
    bool overflow = false;
    for (;;) {
      ssize_t n = ::read(ifd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The descriptor does not block, so this means the queue is empty. Any other failure is
      // treated like lost events: the error is passed on and the tree is watched again.
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        b.d.error = std::string("reading inotify events: ") + (n < 0 ? std::strerror(errno) : "end of file");
        overflow = true;
        break;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          // Only noted here, and the remaining events are still handled. Rebuilding at once would
          // close the descriptor and replace the maps that this loop is using.
          overflow = true;
          continue;
        }
        auto it = wd_rel.find(ev->wd);
        // Events queued before a watch was removed still arrive afterwards, and their number no
        // longer has a path.
        if (it == wd_rel.end()) continue;
        if (ev->mask & IN_IGNORED) {
          forget(ev->wd);
          continue;
        }
        // The name is padded with zero bytes that the length includes, so it is cut at the first
        // one. Without a name the event is about the watched folder itself. The path is a copy
        // because the steps below can erase the map entry it comes from.
        std::string rel = ev->len ? join(it->second, std::string_view(ev->name, ::strnlen(ev->name, ev->len)))
                                  : it->second;
        std::vector<fs::path> found;
        if (ev->mask & IN_ISDIR) {
          if (ev->mask & IN_MOVED_FROM) {
            // A watch follows the folder, not its name, so leaving it would report later changes
            // under the old path. If the folder only moved within the tree, the matching arrival
            // event watches it again under its new name.
            unwatch_subtree(rel);
            b.d.folders_left.push_back(abs(rel));
          } else if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
            watch_tree(rel, &found);
          }
        }
        b.add(abs(rel));
        for (const auto& f : found) b.add(f);
      }
    }
    if (overflow) {
      rebuild();
      b.d.rescan = true;
    }
  }

  // Compares the folders that are not watched with their last survey, and tries to watch them
  // again (the limit may have been raised, or other watches ended).
  void recheck(Batch& b) {
    auto t0 = Clock::now();
    if (ifd < 0 && hit != Limit::None && !opts.no_instance) {
      ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    // The names are copied first because the loop erases entries from the map and can add new ones
    // for sub-folders.
    std::vector<std::string> roots;
    for (const auto& [rel, _] : unwatched) roots.push_back(rel);
    bool at_limit = false;
    for (const auto& rel : roots) {
      auto& old = unwatched[rel];
      std::map<std::string, Meta> now = survey(rel, nullptr);
      for (const auto& [path, m] : now) {
        auto it = old.find(path);
        // New and changed entries are reported here, vanished ones in the next loop. A vanished
        // folder is also listed as having left.
        if (it == old.end() || !(it->second == m)) b.add(abs(path));
      }
      for (const auto& [path, m] : old) {
        if (now.count(path)) continue;
        b.add(abs(path));
        if (S_ISDIR(m.mode)) b.d.folders_left.push_back(abs(path));
      }
      old = std::move(now);
      // Once one folder meets the limit, the rest are still surveyed and compared, but no further
      // watch is tried in this round.
      if (at_limit) continue;
      struct stat st {};
      if (::lstat(abs(rel).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (!rel.empty()) unwatched.erase(rel);  // its parent reported it going
        continue;
      }
      switch (add_watch(rel)) {
        case Added::Limit: at_limit = true; continue;
        case Added::Gone: continue;
        case Added::Ok: break;
      }
      // The old survey is finished with by now; the reference to it ends here. Sub-folders that
      // meet the limit get entries of their own: if only "a" can be watched, "a/b" and "a/c" take
      // its place among the rechecks.
      unwatched.erase(rel);
      list_dir(rel, false, [&](std::string_view name, bool is_dir, const struct stat*) {
        if (is_dir) watch_tree(join(rel, name), nullptr);
      });
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    // Keeps the cost of rechecks below a twentieth of the time: a pass of 400 ms is followed by a
    // pause of at least 8 s. The pause counts from the end of the pass.
    interval = std::max(opts.recheck_floor, took * 20);
    next_recheck = Clock::now() + interval;
  }

  // The one log line about a reached limit, with the number needed and how to raise it.
  void tell_limit() {
    if (told || unwatched.empty() || hit == Limit::None) return;
    // Set once and never cleared, so later rebuilds and rechecks do not repeat the line.
    told = true;
    const std::string where = "quorvane-sync: " + root.string() + ": ";
    // Rounded up to whole seconds: 5000 ms gives 5 and 5001 ms gives 6.
    const std::string every = std::to_string((interval.count() + 999) / 1000) + " s";
    if (hit == Limit::Instances || hit == Limit::Init) {
      size_t limit = max_user_instances().value_or(128);
      std::string why = hit == Limit::Init ? "inotify cannot start (" + init_error + ")"
                                           : "the inotify instance limit (fs.inotify.max_user_instances = " +
                                                 std::to_string(limit) + ") is reached";
      log(where + why + "; this repository needs 1 more instance, so its files are rechecked every " + every +
          " instead of watched. To raise the limit: sudo sysctl fs.inotify.max_user_instances=" +
          std::to_string(limit + 128) + " (and the same line in a file under /etc/sysctl.d/ to keep it)");
      return;
    }
    size_t missing = 0;
    for (const auto& [rel, entries] : unwatched) {
      // Counts the unwatched folder itself, then each folder from its survey that would need a
      // watch too.
      ++missing;
      for (const auto& [path, m] : entries)
        if (S_ISDIR(m.mode) && wanted(path)) ++missing;
    }
    size_t limit = opts.max_watches ? opts.max_watches : max_user_watches().value_or(8192);
    size_t needed = wd_rel.size() + missing;
    // Room for the folders left out, rounded up to a multiple of 1024: a limit of 8192 with 100
    // left out gives 9216.
    size_t suggest = (limit + missing + 1023) / 1024 * 1024;
    log(where + "the inotify watch limit (fs.inotify.max_user_watches = " + std::to_string(limit) +
        ") is reached: watching this repository needs " + std::to_string(needed) + " watches, " +
        std::to_string(missing) + " more than could be added; those folders are rechecked every " + every +
        " instead. To raise the limit: sudo sysctl fs.inotify.max_user_watches=" + std::to_string(suggest) +
        " (and the same line in a file under /etc/sysctl.d/ to keep it)");
  }

  void run() {
    while (!stop.load()) {
      struct pollfd fds[2] = {{wake, POLLIN, 0}, {ifd, POLLIN, 0}};
      int timeout = -1;
      if (!unwatched.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_recheck - Clock::now()).count();
        // Without unwatched folders the wait has no end. Otherwise it lasts until the next
        // recheck, at most a minute at a time; a recheck already due gives 0.
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
      }
      int n = ::poll(fds, ifd >= 0 ? 2 : 1, timeout);
      if (stop.load()) break;
      if (n < 0 && errno != EINTR) {
        // Nothing can be waited for: fall back to rechecks rather than spin.
        ::usleep(100000);
      }
      Batch b;
      if (ifd >= 0 && n > 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) read_events(b);
      if (!unwatched.empty() && Clock::now() >= next_recheck) recheck(b);
      tell_limit();
      sync_counters();
      // Folders that left need no test of their own, because each is also added to the paths. The
      // callback runs on this thread, so events wait in the kernel's queue until it returns.
      if (!b.d.paths.empty() || b.d.rescan || b.d.error) cb(b.d);
    }
  }
};

qv::Result<std::unique_ptr<Notifier>> Notifier::start(fs::path root, Options opts, Callback cb) {
  int probe = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (probe < 0) return qv::fail(std::string(std::strerror(errno)));
  ::close(probe);

  auto impl = std::make_unique<Impl>();
  impl->root = std::move(root);
  impl->opts = std::move(opts);
  impl->cb = std::move(cb);
  impl->interval = impl->opts.recheck_floor;
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return qv::fail(std::string("eventfd: ") + std::strerror(errno));
  if (impl->open_instance()) {
    impl->watch_tree("", nullptr);
    // Both maps are empty only when the root itself could not be watched for a reason other than a
    // limit; there would be nothing to wait for or recheck.
    if (impl->wd_rel.empty() && impl->unwatched.empty()) return qv::fail("the folder cannot be watched");
  } else {
    impl->unwatched[""] = impl->survey("", nullptr);
  }
  impl->next_recheck = Clock::now() + impl->interval;
  impl->tell_limit();
  impl->sync_counters();
  Impl* raw = impl.get();
  // Everything the thread uses must be set before this line. The callback can run before this
  // function has returned.
  raw->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Notifier>(new Notifier(std::move(impl)));
}

Notifier::Notifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Notifier::~Notifier() {
  // The flag is set before the wake-up, so the loop sees it when the poll returns. The join comes
  // before the members are destroyed, as the thread uses the descriptors until it ends. This must
  // not run inside the callback, where the thread would be joining itself.
  impl_->stop.store(true);
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

size_t Notifier::watch_count() const { return impl_->watches.load(); }
bool Notifier::rechecking() const { return impl_->rechecking.load(); }

std::optional<size_t> max_user_watches() { return read_limit("/proc/sys/fs/inotify/max_user_watches"); }
std::optional<size_t> max_user_instances() { return read_limit("/proc/sys/fs/inotify/max_user_instances"); }

}  // namespace notifier
