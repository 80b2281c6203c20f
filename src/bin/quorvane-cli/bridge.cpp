/*
 * Relays JSON-RPC messages from standard input to the gateway and writes the replies to standard
 * output, keeping one breaker across lines. run builds the client, writer and reader, then hands
 * each line to Bridge::handle_line. That looks at a running pause first and only then calls
 * forward, which settles credential and session before sending. A successful outcome clears the
 * breaker, while an error goes to failed, which counts it by kind and may begin a pause. Gateway
 * failures are logged and answered where the message has an id, and do not end the loop.
 */
#include "bin/quorvane-cli/bridge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "identity/repo_key.hpp"
#include "rpc/jsonrpc.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace bridge {

namespace {

constexpr const char* PREFIX = "quorvane mcp-stdio: ";

// Fragments have to be lower case, because classify looks for them in lower-cased text.
struct KindRow {
  const char* kind;
  std::initializer_list<const char*> fragments;
};

// In order: the first row whose fragment the lower-cased text holds gives the kind.
const KindRow KINDS[] = {
    {"auth", {"not signed in", "not authorized", "(401)"}},
    {"limit", {"rate limited:", "rate_limited", "too many requests"}},
    {"network",
     {"could not reach", "connection refused", "connection reset", "connection failed", "dns failed", "timed out",
      "network"}},
};

// Standard output carries the protocol, so diagnostics go to standard error, and a failed write
// there is ignored.
void diag_to_stderr(std::string_view line) {
  std::string s = std::string(PREFIX) + std::string(line) + "\n";
  (void)files::write_all(STDERR_FILENO, s);
}

}  // namespace

// Two empty stamps compare equal, so a file that stays unreadable keeps a pause going, while one
// that appears or vanishes ends it.
std::optional<Stamp> creds_stamp() {
  struct stat st {};
  if (::stat(repo_key::credentials_path().c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim, st.st_size};
}

// Row order decides when a text fits several kinds: one holding both "(401)" and "timed out" is
// "auth".
std::string classify(const qv::Error& failure) {
  if (failure.kind() == qv::ErrorKind::HttpStatus && failure.status() == 401) return "auth";
  const std::string lower = text::ascii_lower(failure.to_string());
  for (const auto& row : KINDS)
    for (const char* f : row.fragments)
      if (lower.find(f) != std::string::npos) return row.kind;
  return "other";
}

// The waits that pause_message names, 30 seconds and a minute, have to match these lengths.
std::chrono::seconds pause_length(std::string_view kind) {
  if (kind == "auth") return std::chrono::seconds(600);
  if (kind == "network") return std::chrono::seconds(30);
  return std::chrono::seconds(60);
}

std::string pause_message(std::string_view kind, std::string_view failure_text) {
  const std::string n = std::to_string(THRESHOLD);
  if (kind == "network")
    return "Quorvane is paused for this agent: it could not reach the Quorvane server " + n +
           " times in a row. Ask the user to check their internet connection, VPN or proxy (HTTPS_PROXY). It tries "
           "again in 30 seconds.";
  if (kind == "auth")
    return "Quorvane is paused for this agent: the server refused it " + n +
           " times in a row because this machine is not signed in to Quorvane, or the sign-in ended. Ask the user to "
           "sign in again from the Quorvane panel in their editor, or to run `quorvane login` in a terminal. Quorvane "
           "resumes by itself once they do, with no restart.";
  // Without a line feed, find gives npos and the whole text is kept. A carriage return is dropped
  // only when a line feed followed it, so "a\r\nb" is quoted as "a".
  std::string_view first = failure_text.substr(0, failure_text.find('\n'));
  if (first.size() < failure_text.size() && first.ends_with('\r')) first.remove_suffix(1);
  return "Quorvane is paused for this agent after " + n + " failures in a row: " + std::string(first) +
         " It tries again in a minute. If it keeps happening, ask the user to open Quorvane: Show Status in their "
         "editor.";
}

qv::Json error_reply(const qv::Json& id, std::string_view message) {
  return jsonrpc::error_reply(id, jsonrpc::INTERNAL_ERROR, message);
}

Bridge::Bridge(McpClient client, Out out, Diag diag, Now now)
    : client_(std::move(client)), out_(std::move(out)), diag_(std::move(diag)), now_(std::move(now)) {}

// Sends the message at most three times: once at first, once after a 404 and once after a 401. A
// status still left after that becomes an error, so a successful result never holds an
// mcp::Status.
qv::Result<mcp::SendOutcome> Bridge::forward(const qv::Json& message, bool is_init) {
  if (client_.credential().empty() && !client_.reload_credential())
    return qv::fail(qv::ErrorKind::Refusal, creds::NOT_SIGNED_IN);
  // An initialize from the agent opens its own session, so only other messages need one
  // beforehand.
  if (!client_.session_id() && !is_init) {
    if (auto opened = client_.initialize(); !opened) {
      if (opened.error().message().starts_with("Not authorized")) client_.refuse_current();
      // A failed opening of whatever cause gets one more try if another credential can be loaded;
      // otherwise the first error is returned.
      if (!client_.reload_credential()) return std::move(opened).error();
      QV_TRY(client_.initialize());
    }
  }
  mcp::SendOutcome outcome = QV_TRY(client_.send_once(message));
  if (const auto* s = std::get_if<mcp::Status>(&outcome); s && s->code == 404 && !is_init) {
    // The gateway no longer knows the session: one new session, one resend.
    client_.set_session(std::nullopt);
    QV_TRY(client_.initialize());
    outcome = QV_TRY(client_.send_once(message));
  }
  // This tests the latest outcome, so a 401 answering the resend after a 404 is handled too.
  if (const auto* s = std::get_if<mcp::Status>(&outcome); s && s->code == 401) {
    client_.refuse_current();
    if (!client_.reload_credential()) return qv::Error::http(401, "unauthorized", mcp::status_detail(401, s->body));
    // The resend needs a session opened under the new credential, which an initialize sets up by
    // itself.
    if (!is_init) QV_TRY(client_.initialize());
    outcome = QV_TRY(client_.send_once(message));
  }
  if (const auto* s = std::get_if<mcp::Status>(&outcome))
    return qv::Error::http(s->code, std::to_string(s->code), mcp::status_detail(s->code, s->body));
  return outcome;
}

qv::Result<void> Bridge::failed(const std::optional<qv::Json>& id, const qv::Error& failure) {
  const std::string text = failure.to_string();
  diag_(text);
  // The stamp is taken after forward has finished, so a credentials change made during the failed
  // attempt does not end the pause begun here.
  const auto stamp = creds_stamp();
  const auto now = now_();
  const std::string kind = classify(failure);
  // Rate limits leave the breaker as it is: four network failures, a rate limit and one more
  // network failure still reach five and pause. Any other change of kind starts the count again at
  // 1.
  if (kind != "limit") {
    if (breaker_.last_kind == kind) {
      ++breaker_.count;
      if (breaker_.count >= THRESHOLD) breaker_.pause = Pause{stamp, pause_message(kind, text), now, pause_length(kind)};
    } else {
      breaker_.last_kind = kind;
      breaker_.count = 1;
    }
  }
  if (!id) return {};
  // The failure that begins a pause is already answered with the pause message.
  return out_(error_reply(*id, breaker_.pause ? breaker_.pause->message : "Quorvane bridge: " + text));
}

qv::Result<void> Bridge::handle_line(std::string_view raw) {
  const std::string_view line = text::trim_unicode(raw);
  if (line.empty()) return {};
  auto parsed = json::parse_bounded(line);
  if (!parsed) {
    diag_("ignoring unparseable line: " + parsed.error().to_string());
    return {};
  }
  const qv::Json& message = *parsed;
  std::optional<qv::Json> id;
  // A message without an id is still forwarded, but its failure is only logged and counted.
  if (message.is_object() && message.contains("id")) id = message["id"];
  const bool is_init = json::get_string(message, "method") == "initialize";

  const auto stamp = creds_stamp();
  const auto now = now_();
  if (breaker_.pause) {
    // The stamp is compared before the time because a change clears the whole breaker, while an
    // elapsed pause keeps last_kind and a count of 4.
    if (stamp != breaker_.pause->stamp) {
      // A new sign-in, a refreshed token or the file's removal ends any pause.
      reset();
    } else if (now - breaker_.pause->start >= breaker_.pause->length) {
      // One more failure of the same kind pauses again at once.
      breaker_.pause.reset();
      breaker_.count = THRESHOLD - 1;
    } else {
      // During a pause nothing is sent to the gateway, and a message without an id is dropped.
      if (!id) return {};
      return out_(error_reply(*id, breaker_.pause->message));
    }
  }

  auto outcome = forward(message, is_init);
  if (!outcome) return failed(id, outcome.error());
  if (auto* reply = std::get_if<mcp::Reply>(&*outcome)) {
    // The agent's own initialize opens the session it goes on with.
    if (is_init && reply->session_id) client_.set_session(reply->session_id);
    reset();
    return out_(reply->value);
  }
  reset();
  return {};
}

qv::Result<void> run(const std::string& gateway, const std::string& credential) {
  ScopeContext scope = ScopeContext::detect();
  // This line has to come before the client is built, which moves scope away.
  diag_to_stderr("gateway=" + gateway + " cwd=" + scope.cwd.value_or("-") +
                 " scope_root=" + scope.scope_root.value_or("(not pinned)"));
  McpClient client = QV_TRY(McpClient::with_scope(gateway, credential, std::move(scope)));
  // A write to an agent that went away fails with an error instead of ending the process.
  jsonrpc::LineWriter out(STDOUT_FILENO, "stdout is closed");
  // The lambda holds out by reference, so out is declared first and outlives bridge.
  Bridge bridge(
      std::move(client), [&out](const qv::Json& v) { return out.write(v).context("write to stdout"); }, diag_to_stderr);
  jsonrpc::LineReader in(STDIN_FILENO, {.buffer = 65536, .strip_cr = true, .require_utf8 = true});
  std::string line;
  for (;;) {
    switch (in.next(line)) {
      case jsonrpc::LineReader::Status::Line:
        QV_TRY(bridge.handle_line(line));
        continue;
      case jsonrpc::LineReader::Status::End:
      case jsonrpc::LineReader::Status::Stopped:
        return {};
      // A read error or invalid UTF-8 is logged, then ends the run as a success, just like the end
      // of input.
      case jsonrpc::LineReader::Status::Failed:
        diag_to_stderr(std::string("stdin closed: ") + std::strerror(errno));
        return {};
      case jsonrpc::LineReader::Status::BadText:
        diag_to_stderr("stdin closed: stream did not contain valid UTF-8");
        return {};
    }
  }
}

}  // namespace bridge
