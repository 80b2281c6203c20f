// What the relay hands to the host: one chat event with the asks and turn state it settles, and
// the clock-driven upkeep of local asks, pending prompts and presence.

#include <vector>

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/relay.hpp"
#include "util/text.hpp"

namespace remote::transcripts {

namespace {

constexpr std::string_view INTERRUPTED = "[Request interrupted by user";

const std::string* text_member(const qv::Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool interruption(const qv::Json& payload) {
  const std::string* text = text_member(payload, "text");
  if (!text) return false;
  return text::trim_start_unicode(*text).starts_with(INTERRUPTED);
}

int64_t wall_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

void forward_event(host::Host& host, const std::string& session_id, TEvent event, const qv::Json* raw_input) {
  std::vector<std::string> closed;
  const auto now = std::chrono::steady_clock::now();
  host.asks.with([&](auto& table) {
    if (event.kind == "tool.call") {
      const std::string* id = text_member(event.payload, "tool_use_id");
      const std::string* name = text_member(event.payload, "name");
      if (!id || !name) return;
      // The raw input, before clipping and redaction, is what the hook saw: a long or
      // credential-shaped input would never equal the ask's input after either.
      static const qv::Json NONE = nullptr;
      const qv::Json* input = raw_input;
      if (!input) {
        auto it = event.payload.find("input");
        input = it != event.payload.end() ? &*it : &NONE;
      }
      for (auto& [request_id, ask] : table) {
        if (ask.session_id != session_id || !ask.open() || ask.tool_use_id) continue;
        if (ask.tool_name != *name || ask.input != *input) continue;
        ask.tool_use_id = *id;
        break;
      }
    } else if (event.kind == "tool.result") {
      const std::string* id = text_member(event.payload, "tool_use_id");
      if (!id) return;
      for (auto& [request_id, ask] : table) {
        if (ask.session_id != session_id || !ask.open() || ask.tool_use_id != *id) continue;
        ask.closed_at = now;
        closed.push_back(request_id);
      }
    }
  });
  const bool interrupted = event.kind == "message.user" && interruption(event.payload) &&
                           host.activity.turn(session_id) == activity::Turn::Working;
  host.uplink->push({{"at", event.at ? *event.at : wall_ms_now()},
                     {"key", std::move(event.key)},
                     {"payload", std::move(event.payload)},
                     {"seq", event.offset},
                     {"session_id", session_id},
                     {"type", std::string(event.kind)}});
  for (const auto& request_id : closed) host.ask_closed(session_id, request_id, "answered on the machine");
  if (interrupted && host.activity.set(session_id, activity::Turn::Idle, std::nullopt))
    host.emit_activity(session_id, "open", "interrupted");
}

void sweep_asks(host::Host& host, std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<std::string, std::string>> gone;  // (session id, request id)
  host.asks.with([&](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      auto& ask = it->second;
      if (ask.open()) {
        if (now - ask.polled_at > ASK_POLL_LIMIT) {
          ask.closed_at = now;
          gone.emplace_back(ask.session_id, it->first);
        }
      } else if (now - *ask.closed_at >= ASK_KEEP_CLOSED) {
        it = table.erase(it);
        continue;
      }
      ++it;
    }
  });
  for (const auto& [session_id, request_id] : gone)
    host.ask_closed(session_id, request_id, "no longer waiting for Quorvane");
}

void sweep_pending(host::Host& host, std::chrono::steady_clock::time_point now) {
  for (const auto& [session_id, pending] : host.activity.pending()) {
    const auto age = pending.since > now ? std::chrono::steady_clock::duration::zero() : now - pending.since;
    switch (host.local_chat(session_id)) {
      case host::LocalChat::Followed:
        if (host.activity.set(session_id, pending.turn, pending.pid)) host.emit_activity(session_id, "working", "prompt");
        break;
      case host::LocalChat::Unknown:
        if (age > PENDING_LIMIT) host.activity.drop_pending(session_id);
        break;
      case host::LocalChat::NotFollowed:
        host.activity.drop_pending(session_id);
        break;
    }
  }
}

void sweep_presence(host::Host& host) {
  for (const auto& session_id : host.activity.drop_gone(activity::process_alive))
    host.emit_activity(session_id, "closed", "its window closed");
}

}  // namespace remote::transcripts
