#include "bin/quorvane-sync/jobs/git_graph.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/config/repo_lock.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace git_graph {

namespace fs = std::filesystem;

namespace {

constexpr const char* NO_REPO_ID =
    "this repo has no Quorvane repository id: run `quorvane sync` in it to register it again";

// A cheap upper estimate of an element's size on the wire, for cutting batches.
uint64_t approx_bytes(const model::Element& e) {
  uint64_t n = 64 + e.node().id.size();
  for (const auto& [k, v] : e.node().props.items()) {
    n += k.size() + 8;
    if (v.is_string()) {
      n += v.get_ref<const std::string&>().size() + 8;
    } else if (v.is_array()) {
      for (const auto& x : v) n += (x.is_string() ? x.get_ref<const std::string&>().size() : 0) + 8;
    } else {
      n += 24;
    }
  }
  return n;
}

void add_totals(push_router::PushTotals& sum, const push_router::PushTotals& t) {
  sum.elements += t.elements;
  sum.deletes += t.deletes;
  sum.chunks += t.chunks;
  sum.nodes_written += t.nodes_written;
  sum.relationships_written += t.relationships_written;
}

// Uploads batches on a thread of its own while the history is read on, one batch at a time:
// git and the upload overlap, and at most two batches (one sending, one filling) are held.
class Uploader {
 public:
  // `deletes` go with the first batch.
  Uploader(const config::SyncConfig& cfg, std::vector<qv::Json> deletes)
      : cfg_(cfg), deletes_(std::move(deletes)), thread_([this] { run(); }) {}
  ~Uploader() { (void)finish(); }

  // Hands a batch over, waiting while the previous one is still being sent; the first upload
  // error, once there is one.
  qv::Result<void> send(std::vector<model::Element>&& batch) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !next_ || error_; });
    if (error_) return *error_;
    next_ = std::move(batch);
    cv_.notify_all();
    return {};
  }
  // Waits for every batch handed over; the totals, or the first upload error.
  qv::Result<push_router::PushTotals> finish() {
    {
      std::unique_lock lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (error_) return *error_;
    return totals_;
  }

 private:
  void run() {
    for (;;) {
      std::vector<model::Element> batch;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return next_ || done_; });
        if (!next_) return;
        batch = std::move(*next_);
      }
      auto t = push_router::push(cfg_, batch, deletes_, nullptr);
      std::unique_lock lock(mu_);
      next_.reset();
      if (t.ok()) {
        deletes_.clear();
        add_totals(totals_, *t);
      } else {
        error_ = std::move(t).error();
      }
      cv_.notify_all();
      if (error_) return;
    }
  }

  const config::SyncConfig& cfg_;
  std::vector<qv::Json> deletes_;  // until the first batch was sent
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::vector<model::Element>> next_;  // handed over, not yet sent
  bool done_ = false;
  std::optional<qv::Error> error_;
  push_router::PushTotals totals_;
  std::thread thread_;  // last: starts once the members above exist
};

bool has_git_entry(const fs::path& repo) {
  struct stat st {};
  return ::stat((repo / ".git").c_str(), &st) == 0;
}

qv::Result<void> write_record(const fs::path& file, const std::string& text) {
  QV_TRY(files::create_dirs(file.parent_path()));
  return files::write_atomic(file, text);
}

std::string render_ref_nodes(const std::set<std::string>& ids) { return json::pretty(qv::Json{{"ref_nodes", ids}}); }

void record_tips(const fs::path& repo, const fs::path& file, const std::vector<std::string>& tips) {
  auto written = write_record(file, render_synced_tips(tips));
  // The upload succeeded; without the record the next pass only sends the same range again.
  if (!written.ok()) {
    std::fprintf(stderr, "quorvane-sync: %s: could not record the synced git tips in %s: %s\n",
                 repo.string().c_str(), file.string().c_str(), written.error().to_string().c_str());
  }
}

}  // namespace

std::vector<std::string> tips_of(const std::vector<RawRef>& refs) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& ref : refs) {
    const bool tag = ref.refname.rfind("refs/tags/", 0) == 0;
    const std::string& id = tag && !ref.peeled.empty() ? ref.peeled : ref.objectname;
    if (!gitstate::is_object_id(id) || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  return out;
}

namespace {

// The texts of the array `key` of the JSON object `text` that `keep` accepts; nothing when the
// text is not such an object.
std::vector<std::string> texts_at(std::string_view text, const char* key, bool (*keep)(const std::string&)) {
  std::vector<std::string> out;
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->is_object()) return out;
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string() && keep(v.get_ref<const std::string&>())) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

std::vector<std::string> parse_synced_tips(std::string_view text) {
  return texts_at(text, "synced_tips", [](const std::string& v) { return gitstate::is_object_id(v); });
}

std::vector<std::string> parse_ref_nodes(std::string_view text) {
  return texts_at(text, "ref_nodes", [](const std::string& v) { return !v.empty(); });
}

std::string render_synced_tips(const std::vector<std::string>& tips) {
  return json::pretty(qv::Json{{"synced_tips", tips}});
}

Range range_for(const std::vector<std::string>& tips, const std::vector<std::string>& synced) {
  if (tips.empty() || synced.empty()) return Range::whole();
  return Range::since(tips, synced);
}

qv::Result<GitSyncResult> sync_repo(const fs::path& repo, const config::SyncConfig& cfg, bool full,
                                    std::optional<std::chrono::milliseconds> lock_wait) {
  const std::string r(text::trim_unicode(cfg.repo_id));
  if (r.empty()) return qv::fail(NO_REPO_ID);
  const Context cx{r, cfg.repo_id};
  const config::RepoIdentity identity = config::RepoIdentity::resolve(repo);
  const fs::path state_file = identity.state_file(SYNC_FILE_NAME);
  // From reading the synced tips to recording the new ones, no other job of this repository
  // (a hook's inline run beside the daemon's) reads or writes the repository's state.
  const config::RepoLock lock = QV_TRY(config::RepoLock::acquire_for(identity.state_dir, lock_wait));

  // A plain folder has no history to read; it uploads nothing but the (empty) ref list.
  const bool git = has_git_entry(repo);
  std::vector<RawRef> refs;
  if (git) refs = QV_TRY(read_refs(repo).context("read the git refs of " + repo.string()));
  const std::vector<std::string> tips = tips_of(refs);
  std::vector<std::string> synced;
  if (!full) {
    auto stored = files::read_file(state_file);
    if (stored.ok()) synced = parse_synced_tips(*stored);
  }
  const Range range = range_for(tips, synced);

  // Branches and tags: the nodes of refs that are gone are deleted, and the ids about to be sent
  // go on record first (a pass cut short after the service took them must not lose them).
  const fs::path refs_file = identity.state_file(REFS_FILE_NAME);
  std::set<std::string> ref_ids, known;
  for (const auto& e : ref_nodes(cx, refs)) ref_ids.insert(e.node().id);
  if (auto stored = files::read_file(refs_file); stored.ok())
    for (auto& id : parse_ref_nodes(*stored)) known.insert(std::move(id));
  std::vector<qv::Json> deletes;
  for (const auto& id : known)
    if (!ref_ids.count(id)) deletes.push_back({{"row_pk", id}});
  std::set<std::string> sending = known;
  sending.insert(ref_ids.begin(), ref_ids.end());
  if (sending != known)
    QV_TRY(write_record(refs_file, render_ref_nodes(sending)).context("record the git refs of " + repo.string()));

  GitSyncResult result;
  std::set<std::string> paths;
  std::vector<model::Element> batch;
  uint64_t batch_bytes = 0;
  bool pushed = false;
  Uploader uploader(cfg, std::move(deletes));
  std::optional<qv::Error> upload_error;
  auto flush = [&]() -> qv::Result<void> {
    auto sent = uploader.send(std::move(batch));
    if (!sent.ok()) {
      upload_error = sent.error();
      return sent;
    }
    pushed = true;
    batch = {};
    batch_bytes = 0;
    return {};
  };
  auto sink = [&](model::Element&& e) -> qv::Result<void> {
    const model::Node& n = e.node();
    if (std::string_view(n.label) == GIT_COMMIT) {
      ++result.commits;
    } else if (std::string_view(n.label) == GIT_FILE_CHANGE) {
      if (auto p = json::get_string(n.props, "path")) paths.insert(std::move(*p));
    }
    batch_bytes += approx_bytes(e);
    batch.push_back(std::move(e));
    if (batch.size() >= BATCH_ELEMENTS || batch_bytes >= ingest::BODY_BUDGET.load()) return flush();
    return {};
  };

  if (git) {
    auto walk = extract_git_graph(repo, cx, range, refs, sink);
    // The upload's error goes out as it is: its wording is what failures are classified by.
    if (!walk.ok() && upload_error) return std::move(*upload_error);
    if (!walk.ok()) return std::move(walk).error().context("read the git history of " + repo.string());
    result.walked_all = range.all || walk->fell_back;
  } else {
    result.walked_all = true;
  }
  if (!batch.empty() || !pushed) QV_TRY(flush());
  result.totals = QV_TRY(uploader.finish());

  record_tips(repo, state_file, tips);
  if (ref_ids != sending) {
    // Without it the next pass only deletes the gone refs' nodes again.
    if (auto w = write_record(refs_file, render_ref_nodes(ref_ids)); !w.ok())
      std::fprintf(stderr, "quorvane-sync: %s: could not record the git refs in %s: %s\n", repo.string().c_str(),
                   refs_file.string().c_str(), w.error().to_string().c_str());
  }
  result.changed_paths.assign(paths.begin(), paths.end());
  return result;
}

}  // namespace git_graph
