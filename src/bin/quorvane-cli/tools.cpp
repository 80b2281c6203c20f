/*
 * Turns a parsed command into a tool name and its JSON arguments, and does no sending itself.
 * Simple commands list their options as pairs for obj, which drops the absent ones. Plan and chat
 * writes and updates go through plan_call or chat_call, which take the object from payload_object
 * first and then lay the options over it, so an option wins over the same key in the payload. Each
 * failure, such as unreadable input, wrong JSON, a missing title or a malformed step, comes back
 * as an error result before a ToolCall exists.
 */
#include "bin/quorvane-cli/tools.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tools {

namespace {

// Only absence drops the key: an option given as an empty string is still sent as "".
std::optional<qv::Json> text(const cli::Text& t) {
  if (!t) return std::nullopt;
  return qv::Json(*t);
}
// A count of 0 is a given value and is sent; only an absent one is left out.
std::optional<qv::Json> count(const cli::Count& c) {
  if (!c) return std::nullopt;
  return qv::Json(static_cast<uint64_t>(*c));
}
// Wraps a required value in the same optional type, so it can stand in one pair list beside text
// and count.
std::optional<qv::Json> always(const std::string& t) { return qv::Json(t); }

// Reads until end of input. A read may return fewer bytes than the buffer holds, so only a result
// of 0 ends the loop, and bytes are appended as they come.
qv::Result<std::string> read_stdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no failure; the read is simply repeated.
      if (errno == EINTR) continue;
      return qv::fail(std::strerror(errno));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Words the refusal in payload_object, which calls it only for values that are not objects;
// numbers and booleans share the last text.
const char* kind_name(const qv::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "a scalar";
}

// Title rule of the writes: the key must be there, whatever its value.
qv::Result<void> need_title(const qv::Json& args, const char* what) {
  if (args.contains("title")) return {};
  return qv::fail(std::string("a ") + what + " needs a title: pass --title, or include \"title\" in the JSON payload");
}

// Steps rule of plan update: the payload's steps, then one entry per --step.
qv::Result<void> add_steps(qv::Json& args, const std::vector<std::string>& steps) {
  // Without --step the payload's own steps pass through untouched and their type is not checked
  // here.
  if (steps.empty()) return {};
  qv::Json list = qv::Json::array();
  if (auto it = args.find("steps"); it != args.end()) {
    if (!it->is_array()) return qv::fail("`steps` in the payload must be an array");
    // The list is moved out and stored again only after every --step has parsed. On an error the
    // arguments are left without steps, which does no harm because plan_call returns the error and
    // drops them.
    list = std::move(*it);
    args.erase("steps");
  }
  for (const auto& s : steps) {
    // Splits at the first '=': "a=b=c" gives step_id "a" and status "b=c". An empty part on either
    // side is accepted, and a repeated ID adds a second entry.
    const size_t eq = s.find('=');
    if (eq == std::string::npos)
      return qv::fail("--step expects ID=STATUS, got '" + s + "' (e.g. --step wire-limits=done)");
    list.push_back({{"status", s.substr(eq + 1)}, {"step_id", s.substr(0, eq)}});
  }
  args["steps"] = std::move(list);
  return {};
}

// Get and archive are built from options alone; write and update start from the payload.
qv::Result<ToolCall> plan_call(const cli::PlanAction& action) {
  if (const auto* g = std::get_if<cli::PlanGet>(&action)) {
    return ToolCall{"get-plan", obj({{"plan_id", text(g->plan_id)},
                                     {"session_id", text(g->session_id)},
                                     {"about", text(g->about)},
                                     {"mode", text(g->mode)},
                                     {"detail", text(g->detail)},
                                     {"limit", count(g->limit)}})};
  }
  if (const auto* w = std::get_if<cli::PlanWrite>(&action)) {
    qv::Json args = QV_TRY(payload_object(w->payload));
    set_if(args, "title", w->title);
    set_if(args, "plan_id", w->plan_id);
    set_if(args, "status", w->status);
    set_if(args, "session_id", w->session_id);
    // Checked after the options are laid over, so a title from either source satisfies it.
    QV_TRY(need_title(args, "plan"));
    return ToolCall{"write-plan", std::move(args)};
  }
  if (const auto* u = std::get_if<cli::PlanUpdate>(&action)) {
    qv::Json args = QV_TRY(payload_object(u->payload));
    // The plan id is a required argument, so it replaces a plan_id in the payload unconditionally.
    args["plan_id"] = u->plan_id;
    set_if(args, "status", u->status);
    QV_TRY(add_steps(args, u->steps));
    return ToolCall{"update-plan", std::move(args)};
  }
  // The tests above leave only PlanArchive. An alternative added to PlanAction needs its own
  // branch before this line, or std::get throws.
  const auto& a = std::get<cli::PlanArchive>(action);
  return ToolCall{"archive-plan", obj({{"plan_id", always(a.plan_id)}, {"reason", text(a.reason)}})};
}

// Same scheme as plan_call, keyed by session_id and without a steps rule.
qv::Result<ToolCall> chat_call(const cli::ChatAction& action) {
  if (const auto* g = std::get_if<cli::ChatGet>(&action)) {
    return ToolCall{"get-chat", obj({{"session_id", text(g->session_id)},
                                     {"from_session", text(g->from_session)},
                                     {"about", text(g->about)},
                                     {"recent", count(g->recent)},
                                     {"detail", text(g->detail)}})};
  }
  if (const auto* w = std::get_if<cli::ChatWrite>(&action)) {
    qv::Json args = QV_TRY(payload_object(w->payload));
    set_if(args, "title", w->title);
    set_if(args, "session_id", w->session_id);
    set_if(args, "status", w->status);
    QV_TRY(need_title(args, "session"));
    return ToolCall{"write-chat", std::move(args)};
  }
  if (const auto* u = std::get_if<cli::ChatUpdate>(&action)) {
    qv::Json args = QV_TRY(payload_object(u->payload));
    // Overwrites a session_id from the payload: the one on the command line decides which chat is
    // updated.
    args["session_id"] = u->session_id;
    set_if(args, "status", u->status);
    return ToolCall{"update-chat", std::move(args)};
  }
  const auto& a = std::get<cli::ChatArchive>(action);
  return ToolCall{"archive-chat", obj({{"session_id", always(a.session_id)}, {"reason", text(a.reason)}})};
}

}  // namespace

qv::Json obj(const std::vector<Pair>& pairs) {
  // Starting from an object makes a list with no present values come out as {} rather than null.
  qv::Json out = qv::Json::object();
  for (const auto& [key, value] : pairs)
    if (value) out[key] = *value;
  return out;
}

// An absent option leaves the payload's value in place, which is what lets options override single
// keys.
void set_if(qv::Json& object, const char* key, const std::optional<std::string>& t) {
  if (t) object[key] = *t;
}

// The file is looked at before the JSON text, so the text would be ignored if both were set.
qv::Result<qv::Json> payload_object(const cli::Payload& payload) {
  std::string body;
  if (payload.file) {
    if (*payload.file == "-") {
      body = QV_TRY_CTX(read_stdin(), "could not read the payload from stdin");
      // Checked before parsing, so that bad bytes are reported with their source and not as a JSON
      // error.
      if (!utf8::valid(body)) return qv::fail("could not read the payload from stdin: stream did not contain valid UTF-8");
    } else {
      body = QV_TRY_CTX(files::read_file(*payload.file), "could not read " + *payload.file);
      if (!utf8::valid(body)) return qv::fail("could not read " + *payload.file + ": stream did not contain valid UTF-8");
    }
  } else if (payload.json_args) {
    body = *payload.json_args;
  } else {
    // No payload is valid: an update can consist of options only, and a write then needs --title.
    return qv::Json::object();
  }
  qv::Json value = QV_TRY_CTX(json::parse(body), "the payload is not valid JSON");
  // Callers set members by key, so any other JSON type must stop here.
  if (!value.is_object())
    return qv::fail(std::string("the payload must be a JSON object of tool arguments, not ") + kind_name(value));
  return value;
}

// Tries the alternatives one by one; the two groups hand their inner action on.
qv::Result<ToolCall> tool_call_for(const cli::Command& command) {
  using namespace cli;
  if (const auto* c = std::get_if<Search>(&command))
    return ToolCall{"search-code", obj({{"query", always(c->query)},
                                        {"path_prefix", text(c->path_prefix)},
                                        {"lang", text(c->lang)},
                                        {"repo", text(c->repo)},
                                        {"limit", count(c->limit)}})};
  if (const auto* c = std::get_if<Fetch>(&command))
    return ToolCall{"fetch-code", obj({{"path", text(c->path)},
                                       {"start_line", count(c->start_line)},
                                       {"end_line", count(c->end_line)},
                                       {"row_pk", text(c->row_pk)}})};
  if (const auto* c = std::get_if<Context>(&command))
    return ToolCall{"code-context", obj({{"question", always(c->question)},
                                         {"repo", text(c->repo)},
                                         {"path_prefix", text(c->path_prefix)},
                                         {"token_budget", count(c->token_budget)}})};
  if (const auto* c = std::get_if<Answer>(&command))
    return ToolCall{"code-answer", obj({{"question", always(c->question)},
                                        {"repo", text(c->repo)},
                                        {"path_prefix", text(c->path_prefix)}})};
  if (const auto* c = std::get_if<Ontology>(&command))
    return ToolCall{"graph-ontology", obj({{"subgraph", text(c->subgraph)}, {"repo", text(c->repo)}})};
  if (const auto* c = std::get_if<Query>(&command))
    return ToolCall{"query-context", obj({{"query", always(c->query)},
                                          {"limit", count(c->limit)},
                                          {"timeout_ms", count(c->timeout_ms)}})};
  if (const auto* c = std::get_if<Plan>(&command)) return plan_call(c->action);
  if (const auto* c = std::get_if<Chat>(&command)) return chat_call(c->action);
  // Reached by McpStdio, and by any alternative added to Command without a branch above.
  return qv::fail("mcp-stdio is not a tool call");
}

}  // namespace tools
