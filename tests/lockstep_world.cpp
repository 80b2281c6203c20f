/*
 * Replays upload chunks into a graph held in maps, and puts a fresh reading of the repository
 * through the same replay, so the service's state and the repository's can be compared directly.
 * The comparisons return an empty string for equal graphs. LockstepDaemon runs the daemon and
 * talks to it over loopback HTTP: start() comes before any call, and settle() before a comparison,
 * since uploads may still be under way. FaultPlan queues service faults; for a kill it parks a
 * service thread at a gate, and its mutex, condition variable and two flags hand control between
 * that thread and the test.
 */
#include "lockstep_world.hpp"

#include <signal.h>

#include <thread>

#include "bin/quorvane-sync/git/git_graph_elements.hpp"
#include "bin/quorvane-sync/jobs/git_graph.hpp"
#include "bin/quorvane-sync/jobs/git_state.hpp"
#include "extract/repo.hpp"
#include "model/model.hpp"
#include "support/ports.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qvtest {

namespace {

// A label in neither this set nor the one in from_git is dropped from both parts, so a difference
// in such a node goes unreported.
bool from_files(const std::string& label) {
  static const std::set<std::string> labels = {model::CODE_FILE,     model::CODE_CHUNK,    model::DOC_SECTION,
                                               model::CODE_FUNCTION, model::CODE_CLASS,    model::CODE_CONSTANT,
                                               model::CODE_DEFAULT,  model::CODE_IMPORT};
  return labels.count(label) > 0;
}

bool from_git(const std::string& label) {
  static const std::set<std::string> labels = {
      git_graph::GIT_COMMIT,         git_graph::GIT_FILE_CHANGE, git_graph::GIT_AUTHOR, git_graph::GIT_BRANCH,
      git_graph::GIT_TAG,            git_state::GIT_WORKING_CHANGE, git_state::GIT_STASH, git_state::GIT_REMOTE,
      git_state::GIT_CONFIG,         git_state::GIT_SUBMODULE,   git_state::GIT_WORKTREE, git_state::GIT_NOTE,
      git_state::GIT_REFLOG_ENTRY};
  return labels.count(label) > 0;
}

// The properties belong to the key, so an edge with one changed property counts as two
// differences: the old edge is stale and the new one missing.
std::string edge_key(const qv::Json& e) {
  return e.value("rel", "") + " " + e.value("from", "") + " " + e.value("to", "") + " " +
         e.value("props", qv::Json::object()).dump();
}

// The file a node id belongs to.
std::string file_of(const std::string& id, const std::string& repo_id) {
  // Skips the repo id and one separator, then cuts at the first '#': with repo id "r",
  // "r:src/a.py#f" gives "src/a.py". The clamp matters because substr throws when it starts past
  // the end; an id that short gives an empty name.
  std::string rest = id.substr(std::min(id.size(), repo_id.size() + 1));
  return rest.substr(0, rest.find('#'));
}

}  // namespace

FileGraph rebuild_graph(const std::vector<qv::Json>& chunks, const std::string& repo_id, GraphPart part) {
  std::map<std::string, qv::Json> nodes;
  std::map<std::string, qv::Json> edges;
  auto drop_prefix = [&](const std::string& key, bool keep_self) {
    std::set<std::string> gone;
    // The map is ordered, so the ids with this prefix form one run from lower_bound. The match is
    // by plain characters: "r:a.py#" takes "r:a.py#f" and leaves "r:a.py".
    for (auto it = nodes.lower_bound(key); it != nodes.end() && it->first.starts_with(key);) {
      if (keep_self && it->first == key) {
        ++it;
        continue;
      }
      gone.insert(it->first);
      it = nodes.erase(it);
    }
    if (gone.empty()) return;
    // Edges are keyed by their text, so finding those of a node takes a scan of the whole map.
    // Collecting the ids first makes that one scan per delete.
    std::erase_if(edges, [&](const auto& kv) {
      return gone.count(kv.second.value("from", "")) || gone.count(kv.second.value("to", ""));
    });
  };
  for (const auto& c : chunks) {
    for (const auto& d : c.value("deletes", qv::Json::array())) {
      // cascade_prefix wins when both flags are set. A plain delete of an id that is not held
      // leaves the edges alone.
      const std::string key = d.value("row_pk", "");
      if (d.value("cascade_prefix", false)) drop_prefix(key, false);
      else if (d.value("children_only", false)) drop_prefix(key, true);
      else if (nodes.erase(key))
        std::erase_if(edges, [&](const auto& kv) {
          return kv.second.value("from", "") == key || kv.second.value("to", "") == key;
        });
    }
    for (const auto& e : c.value("elements", qv::Json::array())) {
      // A later write replaces the whole element and merges nothing. Whatever is not marked as a
      // node is taken for an edge.
      if (e.value("kind", "") == "node") nodes[e.value("id", "")] = e;
      else edges[edge_key(e)] = e;
    }
  }
  FileGraph g;
  const auto kept = part == GraphPart::Files ? from_files : from_git;
  // Only label and props are copied, so other fields of an element never count as a difference.
  for (const auto& [id, n] : nodes)
    if (kept(n.value("label", ""))) g.nodes[id] = {{"label", n["label"]}, {"props", n["props"]}};
  for (const auto& [key, e] : edges) {
    const std::string from = e.value("from", "");
    // An edge belongs to the part of its source node; its target is not checked. The repository
    // node is filtered out above, so its edges are let in by id, and only for the files part.
    if (g.nodes.count(from) || (part == GraphPart::Files && from == "repo:" + repo_id)) g.edges.insert(key);
  }
  return g;
}

FileGraph fresh_graph(const fs::path& root, const std::string& repo_id, std::string* error) {
  extract::ExtractOptions opts;
  opts.root = root;
  opts.repo_id = repo_id;
  opts.ignore_manifest = true;
  auto r = extract::extract_repo(opts);
  // Failure also returns an empty graph, so only the error text tells it from a tree with nothing
  // in it.
  if (!r.ok()) {
    if (error) *error = r.error().to_string();
    return {};
  }
  qv::Json chunk = {{"elements", qv::Json::array()}};
  for (const auto& e : r->elements) chunk["elements"].push_back(model::to_json(e));
  return rebuild_graph({chunk}, repo_id);
}

std::string compare_graphs(const FileGraph& want, const FileGraph& got, const std::string& repo_id) {
  std::set<std::string> missing, stale, differ;
  for (const auto& [id, n] : want.nodes) {
    auto it = got.nodes.find(id);
    // A missing file node means the whole file is missing; any other missing node only means the
    // file's content differs.
    if (it == got.nodes.end()) (n["label"] == model::CODE_FILE ? missing : differ).insert(file_of(id, repo_id));
    else if (it->second != n) differ.insert(file_of(id, repo_id));
  }
  for (const auto& [id, n] : got.nodes)
    if (!want.nodes.count(id)) (n["label"] == model::CODE_FILE ? stale : differ).insert(file_of(id, repo_id));
  size_t edges_differ = 0;
  std::string edge_lines;  // the first few, for a reader to start from
  auto note_edge = [&](const char* side, const std::string& e) {
    // Every differing edge is counted but only five are printed: seven differences give five lines
    // and a count of 7.
    if (++edges_differ <= 5) edge_lines += std::string("\n  ") + side + " " + e;
  };
  for (const auto& e : want.edges)
    if (!got.edges.count(e)) note_edge("missing", e);
  for (const auto& e : got.edges)
    if (!want.edges.count(e)) note_edge("stale", e);
  // The inner nodes of a missing or stale file have put it in differ as well. Taking it out
  // reports the file once, under the stronger heading.
  for (const auto& f : missing) differ.erase(f);
  for (const auto& f : stale) differ.erase(f);
  if (missing.empty() && stale.empty() && differ.empty() && edges_differ == 0) return "";
  auto list = [](const std::set<std::string>& s) {
    std::string out;
    for (const auto& f : s) out += " " + f;
    return out;
  };
  return "missing:" + list(missing) + "\nstale:" + list(stale) + "\nold content:" + list(differ) +
         "\nedges differing: " + std::to_string(edges_differ) + edge_lines;
}

FileGraph fresh_git_graph(const fs::path& root, const std::string& repo_id, std::string* error) {
  qv::Json chunk = {{"elements", qv::Json::array()}};
  auto refs = git_graph::read_refs(root);
  // The commits of the branches, remote branches and tags, as the passes after the first walk
  // them: the first one walks every ref git knows, the stash's and the notes' too.
  const auto tips = refs.ok() ? git_graph::tips_of(*refs) : std::vector<std::string>{};
  const auto range = tips.empty() ? git_graph::Range::whole() : git_graph::Range::since(tips, {});
  // A failed ref read becomes a failed history here, so both failures leave through the check
  // below and *refs is read only when it holds a value.
  auto history = refs.ok() ? git_graph::extract_git_graph(root, {repo_id, repo_id}, range, *refs)
                           : qv::Result<std::vector<model::Element>>(refs.error());
  if (!history.ok()) {
    if (error) *error = history.error().to_string();
    return {};
  }
  for (const auto& e : *history) chunk["elements"].push_back(model::to_json(e));
  for (const auto& e : git_state::read_picture(root, repo_id, {}).b.elements) chunk["elements"].push_back(model::to_json(e));
  return rebuild_graph({chunk}, repo_id, GraphPart::Git);
}

std::string compare_git_graphs(const FileGraph& want, const FileGraph& got) {
  std::vector<std::string> lines;
  auto line = [&](const char* what, const std::string& id, const qv::Json& n) {
    lines.push_back(std::string(what) + " " + n.value("label", "") + " " + id);
  };
  for (const auto& [id, n] : want.nodes) {
    auto it = got.nodes.find(id);
    if (it == got.nodes.end()) {
      line("missing", id, n);
    } else if (it->second != n) {
      line("changed", id, n);
      // The iterator points into the service's graph, so its properties come first and the
      // repository's second.
      lines.back() += "\n      service: " + it->second["props"].dump() + "\n      repository: " + n["props"].dump();
    }
  }
  for (const auto& [id, n] : got.nodes)
    if (!want.nodes.count(id) && n.value("label", "") != git_state::GIT_REFLOG_ENTRY) line("stale", id, n);
  for (const auto& e : want.edges)
    if (!got.edges.count(e)) lines.push_back("missing edge " + e);
  for (const auto& e : got.edges)
    if (!want.edges.count(e)) lines.push_back("stale edge " + e);
  std::string out;
  // A changed node is one entry here although it prints three lines. With 42 entries, 30 are
  // printed and the last line says 12 more.
  for (size_t i = 0; i < lines.size() && i < 30; ++i) out += "  " + lines[i] + "\n";
  if (lines.size() > 30) out += "  ... " + std::to_string(lines.size() - 30) + " more\n";
  return out;
}

std::string py_module(const std::string& name, int version) {
  // The version is in the function's name as well as its body: "a" and 2 give a_v2 returning 2, so
  // a new version renames the function.
  return "def " + name + "_v" + std::to_string(version) + "():\n    return " + std::to_string(version) + "\n";
}

LockstepDaemon::LockstepDaemon(UploadWorld& world, fs::path root) : world_(world), root_(std::move(root)) {}

bool LockstepDaemon::start() {
  process_.reset();
  addr_.reset();
  addr_.emplace("QUORVANE_DAEMON_ADDR", ANY_LOOPBACK_PORT);
  // Each start has its own log, so the port read below cannot be one that an earlier run
  // announced.
  const fs::path log = world_.home() / ("daemon-" + std::to_string(++starts_) + ".log");
  process_.emplace(log);
  port_ = announced_port(log, 20s);
  // Port 0 means no port was announced within 20 seconds. process_ stays set then, so output() can
  // still show why.
  return port_ != 0;
}

void LockstepDaemon::kill() {
  // The pid check matters because kill() with 0 or -1 signals a whole group of processes instead
  // of one.
  if (process_ && process_->pid > 0) ::kill(process_->pid, SIGKILL);
  process_.reset();
}

std::optional<int> LockstepDaemon::ended() {
  // kill() empties process_, so a deliberate kill is not reported here as a crash.
  if (!process_ || process_->pid <= 0) return std::nullopt;
  return process_->exit_status(0ms);
}

std::string LockstepDaemon::output() const { return process_ ? process_->output() : std::string(); }

httplib::Result LockstepDaemon::call(const std::string& method, const std::string& path, const qv::Json& body) {
  // The port can change with every start, so each call makes its own client.
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(2);
  c.set_read_timeout(10);
  if (method == "GET") return c.Get(path);
  return c.Post(path, body.dump(), "application/json");
}

std::optional<qv::Json> LockstepDaemon::repo_status() {
  auto r = call("GET", "/status");
  if (!r || r->status != 200) return std::nullopt;
  auto doc = json::parse(r->body);
  if (!doc.ok() || !doc->contains("repos")) return std::nullopt;
  for (const auto& s : (*doc)["repos"]) return s;
  return std::nullopt;
}

bool LockstepDaemon::settle(std::chrono::milliseconds give_up_after) {
  const auto give_up = std::chrono::steady_clock::now() + give_up_after;
  auto quiet_since = std::chrono::steady_clock::now();
  size_t uploads = world_.svc().uploads().size();
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    const auto at = std::chrono::steady_clock::now();
    auto s = repo_status();
    const size_t n = world_.svc().uploads().size();
    // The upload count catches an upload that began and ended between two polls. A missing status
    // counts as work, which also keeps the later reads of *s from running on an empty value.
    const bool working = !s || n != uploads || (*s)["syncing"] == true || (*s)["pending"] != 0;
    bool busy = working || (*s)["git_dirty"] == true || (*s)["git_state_dirty"] == true;
    uploads = n;
    if (!working && !(*s)["next_retry_secs"].is_null()) {
      (void)call("POST", "/notify", {{"repo", root_.string()}, {"retry", true}});
      busy = true;
    }
    // Any busy poll restarts the quiet period: if the last one was at 3.0 s, the wait ends at the
    // first poll from 4.5 s on.
    if (busy) quiet_since = at;
    else if (at - quiet_since >= 1500ms) return true;
  }
  return false;
}

bool LockstepDaemon::request_git_passes() {
  const qv::Json body = {{"repo", root_.string()}};
  // Both requests are sent before either result is checked, so a refused first one does not hold
  // back the second.
  auto history = call("POST", "/git-sync", body);
  auto state = call("POST", "/git-state-sync", body);
  return history && history->status == 200 && state && state->status == 200;
}

std::optional<proc::Output> LockstepDaemon::run_inline(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(bin_dir() / "src/bin/quorvane-sync/quorvane-sync").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::Options o;
  o.env = {"QUORVANE_DAEMON_ADDR=127.0.0.1:1"};
  o.timeout = 60s;
  auto out = proc::run(argv, o);
  if (!out.ok()) return std::nullopt;
  return *out;
}

const char* fault_name(Fault f) {
  // Indexed by the enum's value, so the order must follow Fault: Wait429 is 3 and gives "429".
  static const char* names[] = {"none", "503",   "500",       "429",       "413",
                                "reset", "lost reply", "failed job", "kill in upload", "kill in poll"};
  return names[static_cast<int>(f)];
}

FaultPlan::~FaultPlan() {
  // The gate goes first, so no further request can park once the held one is let go.
  svc_.set_gate({});
  release_held();
}

void FaultPlan::release_held() {
  {
    // Setting the flag under the mutex keeps the waiter from missing it between its check and its
    // sleep.
    std::lock_guard lock(mu_);
    release_ = true;
  }
  cv_.notify_all();
}

void FaultPlan::arm(Fault f, std::function<bool(const Recorded&, const std::string& job)> which) {
  switch (f) {
    case Fault::None: break;
    case Fault::Wait503: svc_.push_upload(Reply::json(503, {{"error", "busy"}}).header("Retry-After", "1")); break;
    case Fault::Fail500: svc_.push_upload(Reply::json(500, {{"error", "internal"}})); break;
    case Fault::Wait429: svc_.push_upload(Reply::json(429, {{"error", "rate_limited"}}).header("Retry-After", "1")); break;
    case Fault::TooLarge413: svc_.push_upload(Reply::json(413, {{"error", "payload_too_large"}})); break;
    case Fault::Reset: svc_.push_upload(Reply::reset(200, std::string(2048, 'x'))); break;
    case Fault::LostReply: svc_.lose_next_replies(1); break;
    case Fault::JobFailed: svc_.fail_next_jobs(1); break;
    case Fault::KillInUpload:
    case Fault::KillInPoll: {
      std::lock_guard lock(mu_);
      // Clears what an earlier kill left behind, before the new gate can see a request.
      held_ = release_ = false;
      svc_.set_gate([this, f, which = std::move(which)](const Recorded& rec, const std::string& job) {
        // An empty job marks an upload and a named one a poll, so a request of the other kind
        // passes straight through.
        if (job.empty() != (f == Fault::KillInUpload) || (which && !which(rec, job))) return;
        std::unique_lock lock(mu_);
        // Only the first match is held. held_ stays true after the release, so held() still
        // answers once the kill is over.
        if (held_) return;
        held_ = true;
        cv_.notify_all();
        // Waiting gives up the mutex, which lets wait_held() read the flag. The limit frees the
        // service thread even if finish() is never called.
        cv_.wait_for(lock, 10s, [&] { return release_; });
      });
      break;
    }
  }
}

bool FaultPlan::finish(Fault f, std::chrono::milliseconds wait, const std::function<void()>& while_down) {
  if (f != Fault::KillInUpload && f != Fault::KillInPoll) return true;
  // The result is ignored: the daemon is killed and restarted even when no request was held.
  wait_held(wait);
  // The kill comes before the release, so the daemon is gone when the held request goes on.
  // Clearing the gate in between keeps the restarted daemon's requests from being held.
  daemon_.kill();
  svc_.set_gate({});
  release_held();
  if (while_down) while_down();
  return daemon_.start();
}

bool FaultPlan::wait_held(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return held_; });
}

bool FaultPlan::held() {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace qvtest
