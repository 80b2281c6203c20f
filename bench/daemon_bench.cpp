// The sync daemon as users run it: a real `quorvane-sync daemon` process with a temporary HOME,
// signed in to a stand-in graph service on 127.0.0.1 that serves on threads of this program.
//
//   latency  A generated git repository of about 4,000 files is registered; after its first
//            sync settles, 20 times: one file is edited, POST /notify names it, and the time until
//            the ingest request carrying it reaches the stand-in is taken. Median and p90 beside
//            the debounce floor (300 ms of quiet after the last event). Also the daemon's resident
//            memory before the first sync, at its peak and 30 s after the sync ended, with the
//            resident memory by mapping (heaps, stacks, the program's code and data, other files).
//   health   GET /healthz about every 20 ms while a full pass of a large tree (default
//            /usr/include, registered in place: the daemon only reads it) runs, beside the same
//            probes against the idle daemon just before; and the same three memory figures.
//   idle     CPU time (utime + stime) of a daemon with 10 registered repositories and nothing
//            changing over one minute, beside a bare thread that sleeps 100 ms at a time (the
//            worker tick's floor), with the daemon's threads that used any.
//
// The machine's load average is printed beside each figure: these are wall-clock figures.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/jobs/syncjob.hpp"
#include "identity/repo_key.hpp"
#include "support/ingest_service.hpp"
#include "support/ports.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

namespace {

// Whether the temporary HOME folders stay behind (--keep).
bool KEEP_HOMES = false;

// The worker's quiet period after a repository's last event: the floor of edit-to-ingest.
constexpr double DEBOUNCE_MS = 300;

// The daemon child running now, whose process group a failed run ends (no destructor runs then);
// its temporary HOME stays behind with the log.
pid_t RUNNING_DAEMON = 0;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "daemon-bench: %s\n", why.c_str());
  if (RUNNING_DAEMON > 0) ::kill(-RUNNING_DAEMON, SIGKILL);
  std::exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The q-quantile by the nearest-rank rule (q = 0.5 is the median).
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
  return buf;
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A source file of about 40 lines in one of four languages, with a handful of symbols.
std::string source_text(const std::string& ext, int n) {
  std::ostringstream o;
  const std::string id = std::to_string(n);
  if (ext == ".py") {
    o << "import os\nfrom typing import List\n\n\nclass Model" << id << ":\n    def __init__(self, name):\n"
      << "        self.name = name\n\n    def describe(self) -> str:\n        return f\"model {self.name}\"\n\n";
    for (int f = 0; f < 4; ++f)
      o << "\ndef step_" << id << "_" << f << "(items: List[int]) -> int:\n    total = 0\n    for i in items:\n"
        << "        total += i * " << f + 1 << "\n    return total + len(os.sep)\n\n";
  } else if (ext == ".ts") {
    o << "import { readFileSync } from 'fs';\n\nexport interface Shape" << id << " {\n  width: number;\n  height: number;\n}\n\n";
    for (int f = 0; f < 4; ++f)
      o << "export function area" << id << "_" << f << "(s: Shape" << id << "): number {\n  const k = " << f
        << ";\n  return s.width * s.height + k + readFileSync.length;\n}\n\n";
  } else if (ext == ".go") {
    o << "package pkg\n\nimport \"fmt\"\n\ntype Item" << id << " struct {\n\tName string\n\tSize int\n}\n\n";
    for (int f = 0; f < 4; ++f)
      o << "func Handle" << id << "_" << f << "(it Item" << id << ") string {\n\treturn fmt.Sprintf(\"%s %d\", it.Name, it.Size+"
        << f << ")\n}\n\n";
  } else {
    o << "# Notes " << id << "\n\nSome prose about this part of the code.\n\n## Usage\n\nCall the functions in order.\n\n"
      << "## Details\n\n" << std::string(400, 'x') << "\n";
  }
  return o.str();
}

void git_in(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto r = proc::run_checked(argv); !r.ok()) die(r.error().to_string());
}

// A git repository of `files` files in folders of 100, committed once; returns the paths of
// the files relative to its root. `aged`: the files are older than git's index, as in a user's
// checkout (files written in the same second as the index are "racily clean" to git and read
// again by every status).
std::vector<std::string> make_repo(const fs::path& root, int files, bool aged) {
  static const char* EXTS[10] = {".py", ".py", ".py", ".py", ".py", ".py", ".ts", ".ts", ".go", ".md"};
  std::vector<std::string> rels;
  for (int i = 0; i < files; ++i) {
    const std::string ext = EXTS[i % 10];
    std::string rel = "src/pkg" + std::to_string(i / 100) + "/mod" + std::to_string(i) + ext;
    write_text(root / rel, source_text(ext, i));
    rels.push_back(std::move(rel));
  }
  write_text(root / "README.md", "# bench\n");
  if (aged) std::this_thread::sleep_for(1100ms);
  git_in(root, {"init", "-q", "-b", "main"});
  git_in(root, {"add", "-A"});
  git_in(root, {"commit", "-q", "-m", "initial"});
  return rels;
}

// The daemon's memory from /proc/<pid>/status, in KiB.
struct Memory {
  long rss = 0;
  long hwm = 0;
  long anon = 0;  // of rss: heap and stacks
  long file = 0;  // of rss: mapped files (the program's code and grammar tables), shared with the page cache
};

// A `quorvane-sync daemon` child in a process group of its own, its output appended to a log
// file; killed with its group when dropped.
class Daemon {
 public:
  Daemon(const fs::path& exe, const fs::path& log) {
    // The daemon binds a port the system picks and names it in its start-up line.
    const std::string addr = std::string("QUORVANE_DAEMON_ADDR=") + qvtest::ANY_LOOPBACK_PORT;
    std::error_code size_ec;
    const auto log_before = fs::file_size(log, size_ec);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("QUORVANE_DAEMON_ADDR=")) env_text.emplace_back(*e);
    env_text.push_back(addr);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe_text = exe.string(), arg = "daemon";
    char* argv[] = {exe_text.data(), arg.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    const int rc = posix_spawn(&pid_, exe_text.c_str(), &fa, &at, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) die("start " + exe_text + ": " + std::strerror(rc));
    RUNNING_DAEMON = pid_;
    port_ = qvtest::announced_port(log, 15s, size_ec ? 0 : log_before);
    if (port_ == 0) die("the daemon did not announce its address within 15 s; see " + log.string());
    const auto deadline = Clock::now() + 15s;
    while (!healthz_ms()) {
      if (Clock::now() > deadline) die("the daemon did not answer /healthz within 15 s; see " + log.string());
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Daemon() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    RUNNING_DAEMON = 0;
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }

  // One health check as the command line makes it (a fresh connection, 2 s limit): its time in
  // milliseconds, none when it failed.
  std::optional<double> healthz_ms() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2);
    c.set_read_timeout(2);
    const auto t0 = Clock::now();
    auto r = c.Get("/healthz");
    const auto t1 = Clock::now();
    if (!r || r->status != 200) return std::nullopt;
    return ms_between(t0, t1);
  }

  qv::Json get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10);
    auto r = c.Get(path);
    if (!r) die("GET " + path + ": no reply");
    auto doc = json::parse(r->body);
    if (!doc.ok()) die("GET " + path + ": " + doc.error().to_string());
    return *doc;
  }

  void post(const std::string& path, const qv::Json& body) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10);
    auto r = c.Post(path, json::compact(body), "application/json");
    if (!r) die("POST " + path + ": no reply");
    if (r->status != 200) die("POST " + path + ": " + std::to_string(r->status) + " " + r->body);
  }

  Memory memory() const {
    Memory m;
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long value = 0;
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      in >> key >> value;
      if (key == "VmRSS:") m.rss = value;
      if (key == "VmHWM:") m.hwm = value;
      if (key == "RssAnon:") m.anon = value;
      if (key == "RssFile:") m.file = value;
    }
    return m;
  }

  // Resident KiB by where it lies: the main heap, the heaps of other threads, thread stacks
  // (mappings of the default 8 MiB beside their guard page), other anonymous mappings, the program
  // file's code, its read-only data (mostly the grammars' tables) and its written data, and other
  // files (the shared libraries).
  std::vector<std::pair<std::string, long>> resident_by_mapping() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/smaps");
    long heap = 0, stacks = 0, anon = 0, code = 0, rodata = 0, written = 0, other = 0;
    std::string line, where, perms;
    long size_kib = 0;
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe").string();
    while (std::getline(f, line)) {
      if (line.empty()) continue;
      if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
        // "start-end perms offset dev inode   path"
        std::istringstream in(line);
        std::string range, offset, dev, inode;
        in >> range >> perms >> offset >> dev >> inode;
        const size_t dash = range.find('-');
        size_kib = static_cast<long>((std::stoull(range.substr(dash + 1), nullptr, 16) -
                                      std::stoull(range.substr(0, dash), nullptr, 16)) / 1024);
        where.clear();
        std::getline(in >> std::ws, where);
        continue;
      }
      if (!line.starts_with("Rss:")) continue;
      const long kib = std::stol(line.substr(4));
      if (where == "[heap]") heap += kib;
      else if (where == "[stack]" || ((where.empty()) && size_kib == 8192)) stacks += kib;
      else if (where.empty() || where.starts_with("[")) anon += kib;
      else if (where == exe && perms.find('x') != std::string::npos) code += kib;
      else if (where == exe && perms.find('w') != std::string::npos) written += kib;
      else if (where == exe) rodata += kib;
      else other += kib;
    }
    return {{"main heap", heap},      {"other heaps and anonymous", anon}, {"thread stacks", stacks},
            {"program code", code},   {"program read-only data", rodata},  {"program written data", written},
            {"other files", other}};
  }

  // utime + stime of every thread, by thread (name and id), in clock ticks.
  std::map<std::string, long> thread_ticks() const {
    std::map<std::string, long> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream f(t.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const auto open = text.find('('), close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      long utime = 0, stime = 0;
      // After the name: state is field 3; utime and stime are fields 14 and 15.
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
      }
      out[text.substr(open + 1, close - open - 1) + " " + t.path().filename().string()] = utime + stime;
    }
    return out;
  }

  // utime + stime of the whole process, in seconds.
  double cpu_seconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  int port_ = 0;
  pid_t pid_ = 0;
};

// A temporary HOME signed in to a stand-in service, with no proxy or token from the caller's
// environment; removed at the end. `record_bodies`: the stand-in keeps each request's body.
class World {
 public:
  explicit World(bool record_bodies) {
    std::string tmpl = (fs::temp_directory_path() / "qv-daemon-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                          "QUORVANE_TOKEN", "QUORVANE_API_URL"})
      unsetenv(v);
    // The generated repositories' commits, and the daemon's git calls, see no user settings.
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(v, "Bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(v, "bench@example.test", 1);
    svc_.set_keep_chunks(false);
    // The latency run finds its edit's upload by the path in the body; a large pass would keep
    // its whole upload in this process.
    svc_.service().set_record_bodies(record_bodies);
    svc_.sign_in(home_);
  }
  ~World() {
    if (KEEP_HOMES) {
      std::printf("  kept %s (the daemon's output is in daemon-bench.log)\n", home_.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  const fs::path& home() const { return home_; }
  qvtest::IngestService& svc() { return svc_; }
  fs::path log() const { return home_ / "daemon-bench.log"; }

  void register_repo(const fs::path& repo, const std::string& repo_id) {
    config::SyncConfig cfg;
    cfg.repo_id = repo_id;
    cfg.api_url = svc_.url() + "/";
    if (auto put = config::put_repo_entry(repo_key::canonical_key(repo), cfg); !put.ok())
      die("register " + repo.string() + ": " + put.error().to_string());
  }

  // Requests to the ingest route so far, those dropped by clear_requests included.
  size_t uploads() { return dropped_ + svc_.service().count("POST", "/api/v1/ingest"); }
  // Drops the requests the stand-in recorded (it keeps every body): a large pass would hold its
  // whole upload in this process.
  void clear_requests() {
    dropped_ += svc_.service().count("POST", "/api/v1/ingest");
    svc_.service().clear_requests();
  }

 private:
  fs::path home_;
  qvtest::IngestService svc_;
  size_t dropped_ = 0;
};

// Whether every repository the daemon knows has synced and has nothing pending or running; a
// repository that failed ends the run (its error is the figure's reason).
bool settled(const Daemon& d, size_t expect_repos) {
  const qv::Json st = d.get("/status");
  const auto& repos = st["repos"];
  if (!repos.is_array() || repos.size() < expect_repos) return false;
  for (const auto& r : repos) {
    if (!r["last_error"].is_null()) die("sync of " + r["repo"].dump() + " failed: " + r["last_error"].dump());
    if (r["syncing"] == true || r["pending"] != 0 || r["git_dirty"] == true || r["git_state_dirty"] == true ||
        r["waiting"] == true || r["last_sync"].is_null())
      return false;
  }
  return true;
}

// Waits until the daemon settled and the stand-in received nothing for a second; calls `each`
// about every 20 ms meanwhile. Returns the time the last upload arrived (or the start).
Clock::time_point wait_settled(const Daemon& d, World& w, size_t expect_repos, std::chrono::seconds limit,
                               const std::function<void()>& each = {}) {
  const auto start = Clock::now(), deadline = start + limit;
  auto last_change = start;
  size_t seen = w.uploads();
  auto next_status = start;
  for (;;) {
    if (each) each();
    const auto now = Clock::now();
    if (size_t n = w.uploads(); n != seen) {
      seen = n;
      last_change = now;
    }
    if (now >= next_status) {
      next_status = now + 250ms;
      if (now - last_change >= 1s && settled(d, expect_repos)) return last_change;
    }
    if (now > deadline) die("the daemon did not settle within " + std::to_string(limit.count()) + " s");
    std::this_thread::sleep_for(20ms);
  }
}

void print_resident(const char* when, const std::vector<std::pair<std::string, long>>& parts) {
  std::printf("    resident %s:", when);
  for (const auto& [name, kib] : parts) std::printf(" %s %ld KiB;", name.c_str(), kib);
  std::printf("\n");
}

void print_memory(const char* what, const Memory& before, long peak, const Memory& after, int after_secs) {
  auto ratio = [](long a, long b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
  std::printf("  memory (%s), reference: RSS before %ld KiB (anon %ld, file %ld)\n", what, before.rss, before.anon,
              before.file);
  std::printf("    peak (VmHWM) %ld KiB (%.2fx); %d s after %ld KiB (anon %ld, file %ld): %.2fx of before (anon %.2fx)\n",
              peak, ratio(peak, before.rss), after_secs, after.rss, after.anon, after.file, ratio(after.rss, before.rss),
              ratio(after.anon, before.anon));
}

// The time from `t0` (wall clock) until an upload naming `rel` reaches the stand-in.
double wait_upload_ms(World& w, const std::string& rel, Wall::time_point t0, int edit) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    for (const auto& rec : w.svc().uploads())
      if (rec.time >= t0 && rec.body.find(rel) != std::string::npos)
        return std::chrono::duration<double, std::milli>(rec.time - t0).count();
    std::this_thread::sleep_for(1ms);
  }
  die("edit " + std::to_string(edit) + ": no upload named " + rel + " within 20 s");
}

// The reference without the daemon: the same one-file sync pass run in this process, from its
// start to its upload reaching the stand-in (the work the daemon does after its debounce).
std::vector<double> inline_passes(World& w, const fs::path& repo, const std::vector<std::string>& rels, int edits) {
  const auto id = config::RepoIdentity::resolve(repo);
  std::vector<double> out;
  // The first pass also loads the grammars and starts the extraction threads: not timed.
  for (int i = -1; i < edits; ++i) {
    const std::string& rel = rels[(static_cast<size_t>(i + 1) * 193 + 7) % rels.size()];
    std::ofstream(repo / rel, std::ios::app) << "\n# edited inline " << i << "\n";
    const auto t0 = Wall::now();
    auto r = syncjob::run_sync(id, std::vector<fs::path>{rel});
    if (!r.ok()) die("inline sync: " + r.error().to_string());
    const double ms = wait_upload_ms(w, rel, t0, i);
    if (i >= 0) out.push_back(ms);
    w.clear_requests();
  }
  return out;
}

void run_latency(const fs::path& exe, int files, int edits, int after_secs) {
  World w(true);
  std::printf("latency: generating a git repository of %d files\n", files);
  const fs::path repo = w.home() / "work" / "app";
  std::vector<std::string> rels = make_repo(repo, files, true);
  Daemon d(exe, w.log());
  std::this_thread::sleep_for(1s);
  const Memory before = d.memory();
  const auto resident_before = d.resident_by_mapping();

  w.register_repo(repo, "bench-app");
  const auto t0 = Clock::now();
  d.post("/register", {{"repo", repo.string()}});
  const auto last = wait_settled(d, w, 1, 600s);
  const Memory peak = d.memory();
  std::printf("  first sync: %.2f s to the last upload, %zu uploads (load %s)\n", ms_between(t0, last) / 1000,
              w.uploads(), load_average().c_str());
  std::this_thread::sleep_for(std::chrono::seconds(after_secs) - (Clock::now() - last));
  print_memory("first sync of the repository", before, peak.hwm, d.memory(), after_secs);
  print_resident("before", resident_before);
  print_resident("after", d.resident_by_mapping());

  std::vector<double> from_notify, from_edit;
  for (int i = 0; i < edits; ++i) {
    const std::string& rel = rels[(static_cast<size_t>(i) * 197 + 11) % rels.size()];
    const size_t count = w.uploads();
    const auto wall0 = Wall::now();
    const auto t_edit = Clock::now();
    std::ofstream(repo / rel, std::ios::app) << "\n# edited " << i << "\n";
    const auto t_notify = Clock::now();
    d.post("/notify", {{"repo", repo.string()}, {"paths", {rel}}});
    // The stand-in stamps requests with the wall clock; both clocks advance alike over a second.
    const double since_edit = wait_upload_ms(w, rel, wall0, i);
    from_edit.push_back(since_edit);
    from_notify.push_back(since_edit - ms_between(t_edit, t_notify));
    wait_settled(d, w, 1, 60s);
    if (w.uploads() - count > 1) std::printf("  edit %d: %zu uploads\n", i, w.uploads() - count);
    w.clear_requests();
  }
  d.stop();
  const std::vector<double> inline_ms = inline_passes(w, repo, rels, edits);
  const double med = quantile(from_notify, 0.5), p90 = quantile(from_notify, 0.9);
  std::printf("  edit-to-ingest from POST /notify: median %.1f ms, p90 %.1f ms, min %.1f, max %.1f (%d edits)\n", med,
              p90, quantile(from_notify, 0), quantile(from_notify, 1), edits);
  std::printf("  from the file's write:            median %.1f ms, p90 %.1f ms\n", quantile(from_edit, 0.5),
              quantile(from_edit, 0.9));
  std::printf("  reference, the debounce floor:    %.0f ms of quiet   ratio %.2fx   median over the floor %+.1f ms "
              "(target under 50)\n",
              DEBOUNCE_MS, med / DEBOUNCE_MS, med - DEBOUNCE_MS);
  const double work = quantile(inline_ms, 0.5);
  std::printf("  reference, the same pass inline:  median %.1f ms, p90 %.1f ms (no daemon)   floor + inline %.1f ms   "
              "ratio %.2fx\n",
              work, quantile(inline_ms, 0.9), DEBOUNCE_MS + work, med / (DEBOUNCE_MS + work));
  std::printf("  load average %s\n", load_average().c_str());
}

struct Probes {
  std::vector<double> ms;
  std::vector<std::pair<double, double>> slow;  // (seconds since the run's start, ms) of probes over 20 ms
  size_t failed = 0;
  void add(std::optional<double> v, double at_s) {
    if (!v) {
      ++failed;
      return;
    }
    ms.push_back(*v);
    if (*v > 20) slow.emplace_back(at_s, *v);
  }
  void print(const char* what) const {
    std::printf("  %-28s median %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%zu probes, %zu failed)\n", what,
                quantile(ms, 0.5), quantile(ms, 0.99), quantile(ms, 1), ms.size(), failed);
    if (slow.empty()) return;
    std::printf("    over 20 ms:");
    for (size_t i = 0; i < slow.size() && i < 12; ++i) std::printf(" %.0f ms at %.1f s;", slow[i].second, slow[i].first);
    std::printf("%s\n", slow.size() > 12 ? " ..." : "");
  }
};

void run_health(const fs::path& exe, const fs::path& tree, int after_secs) {
  World w(false);
  std::printf("health: a full pass of %s\n", tree.c_str());
  Daemon d(exe, w.log());
  Probes idle, busy;
  // Probes start about every 20 ms; a slow probe delays the next, as a real prober would.
  auto t0 = Clock::now();
  auto probe_into = [&](Probes& p, Clock::time_point& next) {
    if (Clock::now() < next) return;
    p.add(d.healthz_ms(), ms_between(t0, Clock::now()) / 1000);
    next = Clock::now() + 20ms;
  };
  std::this_thread::sleep_for(1s);
  const Memory before = d.memory();
  const auto resident_before = d.resident_by_mapping();
  auto next = Clock::now();
  for (const auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(1ms))
    probe_into(idle, next);

  w.register_repo(tree, "bench-tree");
  t0 = Clock::now();
  d.post("/register", {{"repo", tree.string()}});
  long peak_seen = 0;
  const auto last = wait_settled(d, w, 1, 900s, [&] {
    probe_into(busy, next);
    peak_seen = std::max(peak_seen, d.memory().rss);
    // The stand-in keeps every request it recorded; this run needs none of them.
    w.clear_requests();
  });
  const Memory peak = d.memory();
  std::printf("  full pass: %.2f s to the last upload (load %s)\n", ms_between(t0, last) / 1000, load_average().c_str());
  idle.print("/healthz, idle daemon:");
  busy.print("/healthz, during the pass:");
  const double ratio = quantile(idle.ms, 1) > 0 ? quantile(busy.ms, 1) / quantile(idle.ms, 1) : 0;
  std::printf("  max during the pass / max idle: %.2fx (target: within 50 ms)\n", ratio);
  std::this_thread::sleep_for(std::chrono::seconds(after_secs) - (Clock::now() - last));
  print_memory("full pass", before, std::max(peak.hwm, peak_seen), d.memory(), after_secs);
  print_resident("before", resident_before);
  print_resident("after", d.resident_by_mapping());
  std::printf("  load average %s\n", load_average().c_str());
}

void run_idle(const fs::path& exe, int repos, int secs) {
  World w(false);
  std::printf("idle: %d registered repositories of 200 files, nothing changing, %d s\n", repos, secs);
  for (int i = 0; i < repos; ++i) {
    const fs::path repo = w.home() / "work" / ("repo" + std::to_string(i));
    make_repo(repo, 200, false);
    w.register_repo(repo, "bench-" + std::to_string(i));
  }
  Daemon d(exe, w.log());
  wait_settled(d, w, static_cast<size_t>(repos), 300s);
  // Past the key check's first run, a few seconds after start.
  std::this_thread::sleep_for(6s);
  const size_t uploads0 = w.uploads();
  const auto threads0 = d.thread_ticks();
  const double cpu0 = d.cpu_seconds();

  // The reference: a thread that only sleeps 100 ms at a time, as the worker's tick does.
  std::atomic<double> ref_cpu{0};
  std::thread ref([&] {
    const int ticks = secs * 10;
    for (int i = 0; i < ticks; ++i) std::this_thread::sleep_for(100ms);
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    ref_cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  });
  ref.join();
  const double cpu = d.cpu_seconds() - cpu0;
  const auto threads1 = d.thread_ticks();
  std::printf("  daemon CPU over %d s idle: %.3f s (utime + stime; %zu uploads meanwhile)\n", secs, cpu,
              w.uploads() - uploads0);
  std::printf("  reference, a bare 100 ms sleep loop: %.3f s   ratio %.1fx\n", ref_cpu.load(),
              ref_cpu > 0 ? cpu / ref_cpu : 0.0);
  const double tck = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& [name, ticks] : threads1) {
    auto it = threads0.find(name);
    const long used = ticks - (it == threads0.end() ? 0 : it->second);
    if (used > 0) std::printf("    thread %-28s %.2f s\n", name.c_str(), static_cast<double>(used) / tck);
  }
  std::printf("  resident memory %ld KiB; load average %s\n", d.memory().rss, load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Daemon benchmarks: edit-to-ingest latency, /healthz during a full pass, memory, idle CPU"};
  std::string which = "all";
  std::string exe = QV_SYNC_EXE;
  std::string tree = "/usr/include";
  int files = 4000, edits = 20, after = 30, repos = 10, idle_secs = 60;
  app.add_option("which", which, "latency, health, idle or all")->check(CLI::IsMember({"latency", "health", "idle", "all"}));
  app.add_option("--daemon", exe, "the quorvane-sync program")->check(CLI::ExistingFile);
  app.add_option("--tree", tree, "the large tree of the health run (only read)")->check(CLI::ExistingDirectory);
  app.add_option("--files", files, "files of the latency run's repository");
  app.add_option("--edits", edits, "edits timed in the latency run");
  app.add_option("--after", after, "seconds after a pass at which its memory is read again");
  app.add_option("--repos", repos, "repositories of the idle run");
  app.add_option("--idle-secs", idle_secs, "length of the idle run");
  app.add_flag("--keep", KEEP_HOMES, "keep each run's temporary HOME with the daemon's log");
  CLI11_PARSE(app, argc, argv);
  // Figures show as they come, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("load average %s, %ld cores\n", load_average().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  if (which == "latency" || which == "all") run_latency(exe, files, edits, after);
  if (which == "health" || which == "all") run_health(exe, fs::canonical(tree), after);
  if (which == "idle" || which == "all") run_idle(exe, repos, idle_secs);
  return 0;
}
