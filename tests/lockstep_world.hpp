#pragma once
// A real daemon keeping a real git repository in step with the service stand-in, shared by the
// lockstep tests and the soak program: the graph the service holds rebuilt from its accepted
// chunks, a fresh full extraction of the tree to compare it with, the daemon process with its
// start, kill and rest, inline hook runs, and the service faults and kills armed for the next
// upload or job poll.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/scoped_env.hpp"
#include "upload_world.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"

namespace qvtest {

// The part of a graph that the repository's files make: every node but the Repository node and
// the git nodes, and the edges from them.
struct FileGraph {
  std::map<std::string, qv::Json> nodes;  // id -> {"label", "props"}
  std::set<std::string> edges;            // "rel from to props"
};

// The git nodes: the history (commits, their file changes, authors, branches, tags) and the
// live state (working changes, stashes, remotes, configuration, submodules, worktrees, notes,
// reflog entries), with the edges from them.
enum class GraphPart { Files, Git };

// Applies the accepted chunks in order as the service does: a chunk's deletes first (a cascading
// delete takes every node whose id starts with its key, a children-only delete the same but the
// key's own node, a plain one the key's node alone; the edges of a deleted node go with it),
// then its elements, the later write of an id winning; and keeps the nodes of `part`.
FileGraph rebuild_graph(const std::vector<qv::Json>& chunks, const std::string& repo_id,
                        GraphPart part = GraphPart::Files);

// What a first full sync of the tree as it is now sends; an error text when extraction failed.
FileGraph fresh_graph(const std::filesystem::path& root, const std::string& repo_id, std::string* error = nullptr);

// Empty when the graphs are equal; else the files missing from the service, the stale ones it
// still holds, and those whose elements differ.
std::string compare_graphs(const FileGraph& want, const FileGraph& got, const std::string& repo_id);

// What fresh runs of the git history pass (every commit of the branches, remote branches and
// tags) and of the live git state pass (no earlier snapshot) build for the repository now; an
// error text when the history read failed.
FileGraph fresh_git_graph(const std::filesystem::path& root, const std::string& repo_id, std::string* error = nullptr);

// Empty when the git nodes are equal; else one line per node missing from the service, stale in
// it or changed, by label and key, and per differing edge. Reflog entries the service holds
// beyond the repository's logs are not stale: the graph keeps the lines a log has let go.
std::string compare_git_graphs(const FileGraph& want, const FileGraph& got);

// A small Python module whose one function carries `name` and `version`.
std::string py_module(const std::string& name, int version);

// The daemon on one registered repository, started with a port the system picks.
class LockstepDaemon {
 public:
  LockstepDaemon(UploadWorld& world, std::filesystem::path root);

  // Starts the daemon and reads its port from its start-up line; false when it did not listen.
  bool start();
  // SIGKILL, as a crash would end it.
  void kill();
  bool running() const { return process_.has_value(); }
  // The exit status when the daemon ended by itself (a crash), else none.
  std::optional<int> ended();
  std::string output() const;
  uint16_t port() const { return port_; }

  httplib::Result call(const std::string& method, const std::string& path, const qv::Json& body = nullptr);
  // The repository's entry of /status; none when the daemon does not answer.
  std::optional<qv::Json> repo_status();
  // Waits until the daemon has nothing left to do for the repository: not syncing, nothing
  // pending, no retry planned (one is asked for at once), and no upload for a while. False when
  // it did not come to rest within `give_up`.
  bool settle(std::chrono::milliseconds give_up = std::chrono::seconds(90));
  // Asks the daemon for its git history and live state passes of the repository, as the hooks
  // do; false when it did not take the requests.
  bool request_git_passes();

  // Runs quorvane-sync with the arguments as a hook does when its daemon request failed.
  std::optional<proc::Output> run_inline(const std::vector<std::string>& args);

 private:
  UploadWorld& world_;
  std::filesystem::path root_;
  uint16_t port_ = 0;
  int starts_ = 0;
  std::optional<ScopedEnv> addr_;
  std::optional<DaemonProcess> process_;
};

// The faults the stand-in plays for the next upload or job poll, and kills of the daemon while
// it waits for one.
enum class Fault { None, Wait503, Fail500, Wait429, TooLarge413, Reset, LostReply, JobFailed, KillInUpload, KillInPoll };
inline constexpr int FAULT_COUNT = 10;
const char* fault_name(Fault f);

class FaultPlan {
 public:
  FaultPlan(IngestService& svc, LockstepDaemon& daemon) : svc_(svc), daemon_(daemon) {}
  ~FaultPlan();
  // Queues the fault; a kill holds the next upload (or poll) back, the next one `which` picks
  // when given.
  void arm(Fault f, std::function<bool(const Recorded&, const std::string& job)> which = {});
  // Waits until a request is held, `wait` at the most; whether one was.
  bool wait_held(std::chrono::milliseconds wait);
  // For a kill: once a request is held (or `wait` passed), kills the daemon, lets the held
  // request go, runs `while_down` and starts the daemon again. False when the daemon did not
  // start again.
  bool finish(Fault f, std::chrono::milliseconds wait = std::chrono::seconds(15),
              const std::function<void()>& while_down = {});
  // Whether a request was held since the kill was armed.
  bool held();

 private:
  void release_held();

  IngestService& svc_;
  LockstepDaemon& daemon_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, release_ = false;
};

}  // namespace qvtest
