/*
 * Turns one parsed output line of the agent into at most one item for the session, and bounds the
 * text that goes into it. translate branches on the line's "type" and copies the wanted members,
 * with null for an absent one, so odd input gives a thinner payload or no item instead of an
 * error. Nothing here keeps state, so the functions may run on several threads at once.
 */
#include "bin/quorvane-sync/remote/claude.hpp"

namespace remote::claude {

namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx. "é" is C3 A9: C3 starts a
// character, A9 continues it, so it counts once.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Byte length of the first `chars` characters.
size_t prefix_bytes(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      // Stops at the first byte of the next character, not after the last counted one, so a
      // character is never split. In "aéb" with 2 characters wanted, the loop ends at byte 3, past
      // both bytes of "é".
      if (seen == chars) break;
      ++seen;
    }
  }
  return i;
}

// Member-or-null: a copy of the member, or null when `v` is no object or lacks it.
qv::Json member(const qv::Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? qv::Json(nullptr) : *it;
}

std::string text_or_empty(const qv::Json& v, const char* key) {
  return json::get_string(v, key).value_or(std::string());
}

}  // namespace

qv::Json clip(const qv::Json& value, size_t limit) {
  switch (value.type()) {
    case qv::Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      size_t chars = count_chars(s);
      // The limit bounds the kept text, not the result, which gains the note: "abcdef" with limit
      // 4 becomes "abcd… [2 more characters]".
      if (chars <= limit) return value;
      std::string out = s.substr(0, prefix_bytes(s, limit));
      out += "\u2026 [";
      out += std::to_string(chars - limit);
      out += " more characters]";
      return out;
    }
    case qv::Json::value_t::array: {
      qv::Json out = qv::Json::array();
      for (const auto& e : value) out.push_back(clip(e, limit));
      return out;
    }
    case qv::Json::value_t::object: {
      qv::Json out = qv::Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = clip(it.value(), limit);
      return out;
    }
    default:
      return value;
  }
}

std::string text_of(const qv::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const auto& item : content) {
    if (json::get_string(item, "type") != std::optional<std::string>("text")) continue;
    auto text = json::get_string(item, "text");
    if (!text) continue;
    // The flag, rather than a test for empty output, keeps the separator after an empty first
    // item: "" and "a" give "\na".
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

std::vector<Out> translate(const qv::Json& line) {
  std::vector<Out> out;
  auto type = json::get_string(line, "type");
  if (!type) return out;

  if (*type == "control_request") {
    Out o;
    // A missing id becomes empty text and the request still goes on as an Ask or a Refuse, whereas
    // a cancel without an id is dropped further down.
    o.request_id = text_or_empty(line, "request_id");
    qv::Json request = member(line, "request");
    if (json::get_string(request, "subtype") == std::optional<std::string>("can_use_tool")) {
      o.kind = Out::Kind::Ask;
      o.tool_use_id = text_or_empty(request, "tool_use_id");
      o.input = member(request, "input");
      qv::Json p = qv::Json::object();
      p["request_id"] = o.request_id;
      for (const char* key : {"tool_name", "display_name", "title", "description", "decision_reason", "tool_use_id"})
        p[key] = member(request, key);
      // Only the payload's copy is clipped. o.input stays whole because an allowed request sends
      // it back to the agent as the input to run with.
      p["input"] = clip(o.input, CLIP_TEXT);
      o.payload = std::move(p);
    } else {
      // Any other request subtype still yields an item, so that the session can answer it with an
      // error.
      o.kind = Out::Kind::Refuse;
    }
    out.push_back(std::move(o));
    return out;
  }

  if (*type == "control_cancel_request") {
    if (auto id = json::get_string(line, "request_id")) {
      Out o;
      o.kind = Out::Kind::Cancel;
      o.request_id = *id;
      out.push_back(std::move(o));
    }
    return out;
  }

  if (*type == "system") {
    auto subtype = json::get_string(line, "subtype");
    Out o;
    if (subtype == std::optional<std::string>("init")) {
      o.event = "session.info";
      o.payload = {{"claude_session_id", member(line, "session_id")},
                   {"model", member(line, "model")},
                   {"permission_mode", member(line, "permissionMode")},
                   {"version", member(line, "claude_code_version")},
                   {"cwd", member(line, "cwd")}};
    } else if (subtype == std::optional<std::string>("session_state_changed")) {
      o.event = "session.state";
      o.payload = {{"state", member(line, "state")}};
    } else {
      return out;
    }
    out.push_back(std::move(o));
    return out;
  }

  if (*type == "result") {
    Out o;
    o.event = "turn.ended";
    qv::Json p = qv::Json::object();
    for (const char* key : {"subtype", "is_error", "num_turns", "duration_ms", "total_cost_usd", "usage"})
      p[key] = member(line, key);
    p["result"] = clip(member(line, "result"), CLIP_TEXT);
    qv::Json denials = member(line, "permission_denials");
    // Only the number of denials goes out, not their contents; anything but an array counts as 0.
    p["permission_denials"] = denials.is_array() ? denials.size() : size_t{0};
    o.payload = std::move(p);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace remote::claude
