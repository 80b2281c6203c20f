/*
 * Builds the JSON that describes one repository from two sources: the live record passed in, and
 * the sync state and upload history loaded for the repository's identity on each call. The live
 * record supplies the queue flags, holds, errors and progress, while the stored state fills in the
 * last sync and the element total, so these can still be reported when the record holds no
 * summary. Values that are absent appear as null instead of being left out, so the top-level
 * object has the same members every time.
 */
#include "bin/quorvane-sync/daemon/status.hpp"

#include "bin/quorvane-sync/config/sync_state.hpp"
#include "bin/quorvane-sync/daemon/holds.hpp"
#include "bin/quorvane-sync/upload/history.hpp"
#include "util/utf8.hpp"

namespace sync_daemon {

namespace {

template <class T>
qv::Json or_null(const std::optional<T>& v) {
  return v ? qv::Json(*v) : qv::Json(nullptr);
}

// The newer of the two records wins, and a tie goes to the one in memory, which also knows the
// batch count. The times are compared as text, so both must use one format that sorts by time. A
// missing time counts as the empty text: a summary without one loses to any stored time, and when
// both lack it the result is null.
qv::Json last_sync(const RepoState& s, const config::SyncState& stored) {
  const std::string stored_at = stored.synced_at.value_or("");
  if (s.last_summary && s.last_summary->synced_at.value_or("") >= stored_at) {
    const auto& sum = *s.last_summary;
    if (!sum.synced_at) return nullptr;
    return {{"batches", sum.batches}, {"branch", or_null(sum.branch)},   {"commit_sha", or_null(sum.head)},
            {"deletes", sum.deletes}, {"elements", sum.elements},       {"synced_at", *sum.synced_at}};
  }
  if (!stored.synced_at) return nullptr;
  return {{"branch", or_null(stored.branch)}, {"commit_sha", or_null(stored.commit_sha)},
          {"deletes", stored.last_deletes},   {"elements", stored.last_elements},
          {"synced_at", *stored.synced_at}};
}

}  // namespace

qv::Json status_json(const std::string& repo, const RepoState& s, Instant at) {
  const config::RepoIdentity id = config::RepoIdentity::resolve(repo);
  const config::SyncState stored = config::SyncState::load(id);
  qv::Json hist = qv::Json::array();
  if (auto records = history::load(id); !records.empty()) {
    // The file's text read back as plain JSON: members in byte order, absent ones left out.
    if (auto doc = json::parse(history::render(records)); doc.ok() && doc->is_array()) hist = std::move(*doc);
  }
  qv::Json next_retry = nullptr;
  if (s.not_before) {
    // Whole seconds, rounded down: 1.9 s left gives 1, and a moment already past gives 0. Null
    // means that no retry time is set.
    next_retry = *s.not_before > at
                     ? std::chrono::duration_cast<std::chrono::seconds>(*s.not_before - at).count()
                     : 0;
  }
  qv::Json progress = nullptr;
  if (s.push_progress) {
    const auto& [queued, nodes, rels] = *s.push_progress;
    progress = {{"elements_queued", queued}, {"nodes_written", nodes}, {"relationships_written", rels}};
  }
  // The action and the sign-in flag are reported only while the repository is held, so leftovers
  // of an earlier hold do not show.
  return {{"action", s.held && s.action ? qv::Json(*s.action) : qv::Json(nullptr)},
          {"failures_in_a_row", s.failures_in_a_row},
          {"git_dirty", s.git},
          {"git_state_dirty", s.git_state},
          {"held", s.held},
          {"history", std::move(hist)},
          {"last_error", or_null(s.last_error)},
          {"last_git_elements", or_null(s.last_git_elements)},
          {"last_git_error", or_null(s.last_git_error)},
          {"last_state_elements", or_null(s.last_state_elements)},
          {"last_state_error", or_null(s.last_state_error)},
          {"last_sync", last_sync(s, stored)},
          {"next_retry_secs", std::move(next_retry)},
          {"pending", s.pending.size()},
          {"push_progress", std::move(progress)},
          {"repo", utf8::lossy(repo)},
          {"retry_count", s.retry_count},
          {"sign_in_required", s.held && s.hold_text && *s.hold_text == SIGN_IN_HOLD_TEXT},
          {"syncing", s.running},
          {"total_elements", or_null(stored.total_elements)},
          {"waiting", s.waiting_reason.has_value()},
          {"waiting_reason", or_null(s.waiting_reason)}};
}

}  // namespace sync_daemon
