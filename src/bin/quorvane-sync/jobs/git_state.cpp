#include "bin/quorvane-sync/jobs/git_state.hpp"

#include <cstdio>

#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/config/repo_lock.hpp"
#include "bin/quorvane-sync/git/repo_items.hpp"
#include "bin/quorvane-sync/git/working_tree.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace git_state {

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::set<std::string>> read_sets(const qv::Json& doc, const char* member) {
  std::map<std::string, std::set<std::string>> out;
  auto it = doc.find(member);
  if (it == doc.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items()) {
    auto& set = out[name];
    if (!value.is_array()) continue;
    for (const auto& v : value) {
      if (v.is_string()) set.insert(v.get<std::string>());
    }
  }
  return out;
}

qv::Json sets_json(const std::map<std::string, std::set<std::string>>& sets) {
  qv::Json out = qv::Json::object();
  for (const auto& [name, ids] : sets) out[name] = qv::Json(ids);
  return out;
}

}  // namespace

Snapshot read_snapshot(const fs::path& file) {
  Snapshot snap;
  auto text = files::read_file(file);
  if (!text.ok()) return snap;
  auto doc = json::parse(*text);
  if (!doc.ok() || !doc->is_object()) return snap;
  snap.keys = read_sets(*doc, "keys");
  snap.reflog = read_sets(*doc, "reflog");
  snap.digest = json::get_string(*doc, "digest").value_or("");
  return snap;
}

std::string render_snapshot(const Snapshot& snap) {
  return json::pretty({{"digest", snap.digest}, {"keys", sets_json(snap.keys)}, {"reflog", sets_json(snap.reflog)}});
}

qv::Result<void> write_snapshot(const fs::path& file, const Snapshot& snap) {
  QV_TRY(files::create_dirs(file.parent_path()));
  return files::write_atomic(file, render_snapshot(snap));
}

std::vector<qv::Json> deletes_for(const Snapshot& previous, const Builder& b) {
  static const std::set<std::string> none;
  std::vector<qv::Json> out;
  for (const auto& [kind, ids] : previous.keys) {
    if (b.failed_listings.count(kind)) continue;
    auto it = b.keys.find(kind);
    const auto& now = it == b.keys.end() ? none : it->second;
    for (const auto& id : ids) {
      if (!now.count(id)) out.push_back({{"row_pk", id}});
    }
  }
  return out;
}

Picture read_picture(const fs::path& repo, const std::string& r, const SeenMap& seen) {
  Picture pic{Builder(r)};
  Builder& b = pic.b;
  add_working_changes(b, repo);
  add_stashes(b, repo);
  add_remotes(b, repo);
  add_config(b, repo);
  add_submodules(b, repo);
  extract_worktrees(b, repo);
  add_notes(b, repo);
  pic.stateful = b.elements.size();
  pic.reflog = extract_reflog(repo, b, seen);
  for (auto& e : b.elements) e.node().props["project_id"] = r;
  return pic;
}

qv::Result<push_router::PushTotals> reconcile(const fs::path& repo, const config::SyncConfig& cfg,
                                              std::optional<std::chrono::milliseconds> lock_wait) {
  const std::string r(text::trim_unicode(cfg.repo_id));
  if (r.empty()) {
    return qv::fail("this repo has no Quorvane repository id: run `quorvane sync` in it to register it again");
  }
  const config::RepoIdentity identity = config::RepoIdentity::resolve(repo);
  const fs::path state_file = identity.state_file(STATE_FILE);
  // The snapshot must say what the service holds. Two passes that read the same snapshot would
  // each upload their own picture and the later writer's would stand, whichever upload came last:
  // a node only the other pass sent would then never be deleted. So a pass holds the
  // repository's lock from reading the snapshot to writing the next one.
  const config::RepoLock lock = QV_TRY(config::RepoLock::acquire_for(identity.state_dir, lock_wait));
  const Snapshot previous = read_snapshot(state_file);

  Picture pic = read_picture(repo, r, previous.reflog);
  Builder& b = pic.b;
  const size_t stateful = pic.stateful;

  if (b.listings_answered == 0 && !b.failed_listings.empty()) {
    return qv::fail("no git listing of " + repo.string() + " succeeded: " + b.failed_listings.begin()->second)
        .context("git-state");
  }
  // A listing that failed is not a listing without items: the ids of that kind stay on record
  // and in the graph until a listing answers again.
  Snapshot next;
  next.keys = b.keys;
  for (const auto& [kind, reason] : b.failed_listings) {
    auto prev = previous.keys.find(kind);
    size_t kept = prev == previous.keys.end() ? 0 : prev->second.size();
    if (kept) next.keys[kind] = prev->second;
    std::fprintf(stderr, "quorvane-sync: %s git-state: the %s listing failed, keeping its %zu nodes of the last pass: %s\n",
                 repo.string().c_str(), kind.c_str(), kept, reason.c_str());
  }
  std::vector<qv::Json> deletes = deletes_for(previous, b);

  // Reflog nodes are only ever new lines, so they stay out of the digest: a pass after one that
  // sent reflog entries, with nothing else changed, has nothing to send.
  const std::vector<model::Element> state_nodes(b.elements.begin(), b.elements.begin() + stateful);
  next.digest = elements_digest(state_nodes);
  next.reflog = std::move(pic.reflog);
  if (next.digest == previous.digest && deletes.empty() && b.elements.size() == stateful) {
    return push_router::PushTotals{};
  }

  // The service may take the upload and the pass still end before the snapshot is written (a
  // kill, a reply lost after the chunk was applied). The ids about to be sent go on record
  // first, beside those of the last snapshot and without its digest, so that the next pass
  // sends everything again and deletes what this one sent and the repository no longer has.
  Snapshot sending = previous;
  for (const auto& [kind, ids] : next.keys) sending.keys[kind].insert(ids.begin(), ids.end());
  sending.digest.clear();
  if (sending != previous) QV_TRY(write_snapshot(state_file, sending).context("git-state: write " + state_file.string()));

  auto totals = QV_TRY(push_router::push(cfg, b.elements, deletes, nullptr));
  auto written = write_snapshot(state_file, next);
  if (!written.ok()) {
    std::fprintf(stderr, "quorvane-sync: %s git-state: write %s: %s\n", repo.string().c_str(), STATE_FILE,
                 written.error().to_string().c_str());
  }
  return totals;
}

}  // namespace git_state
