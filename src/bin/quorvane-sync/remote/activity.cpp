/*
 * Tracks the turns of local chats from the lifecycle events their agents report, and emits
 * session.activity when a followed chat starts a turn, finishes one or ends. A request body is
 * parsed by read_activity_req and passed to local_activity, which updates the host's Activity
 * depending on how the host classifies the chat. Early prompts and recorded turns live in two maps
 * with a mutex each, and no method here holds both mutexes at once.
 */
#include "bin/quorvane-sync/remote/activity.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"

namespace remote::activity {

bool Activity::set(const std::string& session_id, Turn turn, std::optional<uint32_t> pid) {
  drop_pending(session_id);
  std::lock_guard lock(seen_mu_);
  // The counter orders entries by last update, so it must be advanced under seen_mu_ together with
  // the entry that receives it.
  const uint64_t seq = ++updates_;
  auto it = seen_.find(session_id);
  bool changed = true;
  if (it == seen_.end()) {
    seen_[session_id] = Seen{pid, seq, turn};
  } else {
    changed = it->second.turn != turn;
    it->second.turn = turn;
    if (pid) it->second.pid = pid;
    it->second.seq = seq;
  }
  if (seen_.size() > MAX_SEEN) {
    // One insertion adds at most one entry, so removing one restores the limit: the 501st chat
    // pushes out the one updated longest ago. The entry just written has the highest seq and
    // cannot be the one removed.
    auto oldest = seen_.begin();
    for (auto i = seen_.begin(); i != seen_.end(); ++i)
      if (i->second.seq < oldest->second.seq) oldest = i;
    seen_.erase(oldest);
  }
  return changed;
}

std::optional<Turn> Activity::turn(const std::string& session_id) const {
  std::lock_guard lock(seen_mu_);
  auto it = seen_.find(session_id);
  if (it == seen_.end()) return std::nullopt;
  return it->second.turn;
}

void Activity::drop_pending(const std::string& session_id) {
  std::lock_guard lock(pending_mu_);
  pending_.erase(session_id);
}

void Activity::add_pending(const std::string& session_id, Pending p) {
  std::lock_guard lock(pending_mu_);
  if (pending_.size() < MAX_PENDING) pending_[session_id] = p;
}

void Activity::forget(const std::string& session_id) {
  std::lock_guard lock(seen_mu_);
  seen_.erase(session_id);
}

std::vector<std::string> Activity::drop_gone(const std::function<bool(uint32_t)>& alive) {
  std::vector<std::string> gone;
  std::lock_guard lock(seen_mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    // The callback runs while seen_mu_ is held, so it must not call back into methods that take
    // that mutex. Entries without a pid stay, since nothing can be probed for them.
    if (it->second.pid && !alive(*it->second.pid)) {
      gone.push_back(it->first);
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::map<std::string, Pending> Activity::pending() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

std::map<std::string, Seen> Activity::seen() const {
  std::lock_guard lock(seen_mu_);
  return seen_;
}

qv::Result<ActivityReq> read_activity_req(std::string_view body) {
  auto doc = QV_TRY(parse_strict(body));
  if (!doc.is_object()) return qv::fail("expected an object");
  ActivityReq req;
  req.session_id = QV_TRY(required_text(doc, "session_id"));
  req.event = QV_TRY(required_text(doc, "event"));
  if (auto p = doc.find("pid"); p != doc.end() && !p->is_null()) {
    // The unsigned test comes first so that -1 or 1.5 is refused before the value is read.
    // 4294967295 passes and 4294967296 does not.
    if (!p->is_number_unsigned() || p->get<uint64_t>() > UINT32_MAX)
      return qv::fail("`pid` must be an unsigned 32-bit number");
    req.pid = static_cast<uint32_t>(p->get<uint64_t>());
  }
  return req;
}

bool process_alive(uint32_t pid) {
  // A larger value would turn negative as a pid_t, and kill treats negative numbers as process
  // groups.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  if (static_cast<pid_t>(pid) == ::getpgrp()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool local_activity(const ActivityReq& req, host::Host& host) {
  const std::string& id = req.session_id;
  switch (host.local_chat(id)) {
    case host::LocalChat::Followed:
      if (req.event == "UserPromptSubmit") {
        // An event goes out when set reports a change, so a second prompt during the same turn
        // updates the entry silently.
        if (host.activity.set(id, Turn::Working, req.pid)) host.emit_activity(id, "working", "prompt");
      } else if (req.event == "Stop") {
        if (host.activity.set(id, Turn::Idle, req.pid)) host.emit_activity(id, "open", "turn finished");
      } else if (req.event == "SessionEnd") {
        host.activity.drop_pending(id);
        host.activity.forget(id);
        host.emit_activity(id, "closed", "exited");
      } else {
        return false;
      }
      return true;
    case host::LocalChat::Unknown:
      if (req.event == "UserPromptSubmit")
        host.activity.add_pending(id, Pending{Turn::Working, req.pid, std::chrono::steady_clock::now()});
      // The prompt is kept for later, yet the event counts as not handled.
      return false;
    case host::LocalChat::NotFollowed:
      return false;
  }
  return false;
}

}  // namespace remote::activity

namespace remote::host {

void Host::emit_activity(const std::string& session_id, const std::string& state, const std::string& reason) {
  emit(session_id, "session.activity", {{"local", true}, {"reason", reason}, {"state", state}});
}

}  // namespace remote::host
