/*
 * Sends one upload chunk to the ingest service and repeats it until there is a job id, a refusal
 * or a passed deadline. submit_chunk is the loop; the other functions sort an answer into retry,
 * wait, change of credential or failure. The tokens belong to the caller and are changed in place,
 * so a refreshed or replaced credential also serves the chunks that follow. The refresh flag and
 * the set of tried keys live for one chunk. Answers are read strictly, and a body of the wrong
 * shape becomes an error rather than a default.
 */
#include "bin/quorvane-sync/upload/ingest.hpp"

#include <cstdio>

#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/upload/pacer.hpp"
#include "net/agent.hpp"
#include "util/chars.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace ingest {

namespace {

qv::Error json_error(std::string what) { return qv::fail("Failed to read JSON: " + std::move(what)); }

// Parse failures and non-objects both end as a "Failed to read JSON" error, so callers can look up
// members without checking the type again.
qv::Result<qv::Json> parse_object(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc.ok()) return json_error(doc.error().message());
  if (!doc->is_object()) return json_error("expected an object, found " + std::string(doc->type_name()));
  return std::move(doc).value();
}

// A missing count is 0, but one that is there and cannot be read as an unsigned integer fails the
// whole answer.
qv::Result<uint64_t> optional_count(const qv::Json& obj, const char* key) {
  if (!obj.contains(key)) return uint64_t{0};
  if (auto n = json::get_u64(obj, key)) return *n;
  return json_error(std::string("`") + key + "` is not an unsigned integer");
}

// A non-negative integer value.
std::optional<uint64_t> non_negative(const qv::Json& v) {
  // Signed and unsigned integers are separate kinds in the JSON library, so both are asked for. A
  // fraction such as 5.0 is neither and gives nothing.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

void say(const std::string& line) { std::fprintf(stderr, "quorvane-sync: %s\n", line.c_str()); }

qv::Result<Accepted> Accepted::parse(std::string_view body) {
  auto obj = QV_TRY(parse_object(body));
  auto it = obj.find("job_id");
  if (it == obj.end()) return json_error("missing field `job_id`");
  if (!it->is_string()) return json_error("`job_id` is not a string");
  return Accepted{it->get<std::string>()};
}

// Only `status` is required. The status word is taken as it comes, without a check against known
// values.
qv::Result<JobStatus> JobStatus::parse(std::string_view body) {
  auto obj = QV_TRY(parse_object(body));
  JobStatus js;
  auto st = obj.find("status");
  if (st == obj.end()) return json_error("missing field `status`");
  if (!st->is_string()) return json_error("`status` is not a string");
  js.status = st->get<std::string>();
  js.nodes_written = QV_TRY(optional_count(obj, "nodes_written"));
  js.relationships_written = QV_TRY(optional_count(obj, "relationships_written"));
  // A null `error` counts as no error.
  if (auto err = obj.find("error"); err != obj.end() && !err->is_null()) {
    if (!err->is_string()) return json_error("`error` is not a string");
    js.error = err->get<std::string>();
  }
  return js;
}

// Returns a copy because the parsed document ends with this call. A body that is not a JSON object
// gives the same empty result as a missing member.
std::optional<qv::Json> field(std::string_view body, std::string_view name) {
  auto doc = json::parse(body);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto it = doc->find(name);
  if (it == doc->end()) return std::nullopt;
  return *it;
}

// Prefers the service's own `error` word, with its description if there is one, and falls back to
// the raw body. The " | body: " mark separates the readable part from the quoted body; breaker's
// message_class cuts at the same mark, so the two must stay alike.
qv::Error status_failure(int status, std::string_view body) {
  // Made valid UTF-8 before it is cut and quoted, since the body may hold any bytes.
  std::string text = utf8::lossy(body);
  std::string b(chars::take(text, 4000));
  std::string s = std::to_string(status);
  auto doc = json::parse(text);
  if (doc.ok() && doc->is_object()) {
    auto e = json::get_string(*doc, "error");
    if (e && !e->empty()) {
      auto d = json::get_string(*doc, "description");
      if (d && !d->empty()) return qv::Error::http(status, *e, "ingest failed (" + s + ") " + *e + ": " + *d + " | body: " + b);
      return qv::Error::http(status, *e, "ingest failed (" + s + ") " + *e + " | body: " + b);
    }
  }
  return qv::Error::http(status, b, "ingest failed (" + s + "): " + b);
}

qv::Result<std::pair<std::string, std::string>> authorization(std::string_view token) {
  // The length 3 is given because the set contains a NUL, which would otherwise end the literal
  // after the line breaks. A line break inside the value would split the header.
  if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return qv::fail(qv::ErrorKind::SignedOut,
                    "the upload credential contains a line break or NUL character and cannot be sent; sign in again");
  }
  return std::pair<std::string, std::string>("Authorization", "Bearer " + std::string(token));
}

// Picks a replacement for the refused credential, or reports the sign-in as ended. `tried` is
// handed on from call to call, so the choice can take earlier attempts for this chunk into
// account.
qv::Result<std::string> next_credential(const config::SyncConfig& cfg, std::string_view base_url,
                                        const std::string& refused, keys::TriedSet& tried) {
  static const std::string REASON = "the sign-in on this machine has ended and no key here can upload. Sign in again.";
  static const std::string DENIED = "ingest denied (401): " + REASON;
  auto denied = [] { return qv::Error(qv::ErrorKind::SignedOut, DENIED).with_status(401, REASON); };
  // A pinned token is not swapped for another key, so its refusal is final.
  if (keys::pinned_token()) return denied();
  auto next = keys::next_push_credential(cfg, base_url, refused, tried);
  if (!next) return denied();
  return *next;
}

// A session token gets one refresh per chunk before other keys are considered; an API key goes
// straight to the next credential. Retry means that `tokens` is ready for another attempt.
qv::Result<After401> after_401(const config::SyncConfig& cfg, std::string_view base_url, auth::Tokens& tokens,
                               bool& refreshed, keys::TriedSet& tried) {
  // A copy, because the refresh is given `tokens` and rotate must still name the credential that
  // was refused.
  const std::string token = tokens.access_token.value_or("");
  auto rotate = [&]() -> qv::Result<After401> {
    auto next = next_credential(cfg, base_url, token, tried);
    if (!next.ok()) return std::move(next).error();
    tokens.access_token = std::move(next).value();
    return After401::Retry;
  };
  if (refreshed || keys::is_api_key(token)) return rotate();
  refreshed = true;
  switch (auth::try_refresh(cfg.api_url, tokens)) {
    case auth::RefreshOutcome::Refreshed: return After401::Retry;
    case auth::RefreshOutcome::Unreachable:
      // Takes the mark back, since no refresh was decided; the next 401 may then try the refresh
      // again after the caller's pause.
      refreshed = false;
      return After401::SignInUnreachable;
    case auth::RefreshOutcome::Rejected: return rotate();
  }
  return After401::Retry;
}

// Doubles from one second: attempts 0 to 4 give 1, 2, 4, 8 and 16, and from 5 on 32 is cut to 30.
// Limiting the exponent keeps the shift in range however high the count goes.
std::chrono::seconds backoff(uint64_t attempt) {
  uint64_t exp = std::min<uint64_t>(attempt, 5);
  return std::chrono::seconds(std::min<uint64_t>(uint64_t{1} << exp, 30));
}

// A missing header, or one that is not a plain number, such as a date, gives 5 seconds. A 0
// becomes 1 so that the loop does not spin, and 300 is cut to 120.
uint64_t retry_after_secs(const std::optional<std::string>& header) {
  if (!header) return 5;
  auto n = text::parse_u64(*header);
  if (!n) return 5;
  if (*n == 0) return 1;
  return std::min<uint64_t>(*n, 120);
}

namespace {

// The early-rejection probe after a transport failure: the service's answer when it had one.
std::optional<net::Response> probe(std::string_view base_url, const std::string& url,
                                   const std::pair<std::string, std::string>& auth) {
  // Posts a tiny body with the same credential, so a refusal that was lost while the large body
  // was being cut off can still be read. Failures here just mean no answer.
  auto agent = net::agent_for(base_url, REQUEST_TIMEOUT);
  if (!agent.ok()) return std::nullopt;
  auto r = agent->post(url, "{}", "application/json", {auth, {"X-Quorvane-Probe", "early-rejection"}});
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// A 429 or 503: either a graph migration (the failure to return) or a wait, already slept.
std::optional<qv::Error> service_wait(const net::Response& resp, std::string_view run_id) {
  uint64_t wait = retry_after_secs(resp.header("Retry-After"));
  std::string body = utf8::lossy(resp.body);
  if (text::contains(body, "graph_migrating")) {
    auto doc = json::parse(body);
    std::string desc(DEFAULT_MIGRATION_TEXT);
    if (doc.ok() && doc->is_object()) {
      // The body's own number replaces the header's and may be as long as 600 seconds: a header of
      // 900 alone gives 120, while 900 in the body gives 600.
      if (auto n = json::get_u64(*doc, "retry_after_seconds")) wait = *n == 0 ? 1 : std::min<uint64_t>(*n, 600);
      auto d = json::get_string(*doc, "description");
      if (d && !text::trim(*d).empty()) desc = *d;
    }
    // Shown as it stands, by the daemon's status and the command line alike.
    std::string shown(text::trim_unicode(desc));
    // Trimmed again with the Unicode rules, which may leave nothing of a description that passed
    // the check above; the default text then stands in.
    return qv::Error::service_wait(std::chrono::seconds(wait), shown.empty() ? std::string(DEFAULT_MIGRATION_TEXT) : shown);
  }
  say("server asked us to wait " + std::to_string(wait) + "s (" + std::to_string(resp.status) + "); resuming run " +
      std::string(run_id));
  pacer().sleep(std::chrono::seconds(wait));
  return std::nullopt;
}

}  // namespace

// Each pass of the loop is one full attempt with the current token. Transport errors and an
// unreachable sign-in raise `attempt` and so lengthen the pause; waits asked for by the service do
// not.
SubmitOutcome submit_chunk(const config::SyncConfig& cfg, std::string_view base_url, auth::Tokens& tokens,
                           std::string_view body, std::string_view run_id, uint64_t chunk_index) {
  const Pacer& p = pacer();
  const auto deadline = p.now() + CHUNK_DEADLINE;
  uint64_t attempt = 0;
  bool refreshed = false;
  keys::TriedSet tried;
  const std::string url = std::string(base_url) + "/api/v1/ingest";
  // The same for every attempt at this chunk, so the service can recognise a repeat: run "r1" and
  // chunk 3 give "r1:3".
  const std::string idempotency = std::string(run_id) + ":" + std::to_string(chunk_index);
  const std::string idx = std::to_string(chunk_index);

  for (;;) {
    // Both checks sit at the top so that they run again after each sleep. A pause that has begun
    // is not shortened by the deadline.
    if (giving_up()) return qv::fail("ingest chunk " + idx + " given up: the process is stopping");
    if (p.now() > deadline) {
      return qv::fail(qv::ErrorKind::Timeout, "ingest chunk " + idx + " gave up after " + std::to_string(CHUNK_DEADLINE.count()) + "s");
    }
    if (!tokens.access_token) return qv::fail("no access token available for ingest");
    // Copied because the handling of a refusal may replace the stored token while the refused one
    // is still needed for the lookup.
    const std::string token = *tokens.access_token;
    auto auth = authorization(token);
    if (!auth.ok()) return std::move(auth).error();
    // A chunk given up on (time-out, the process ending) must not reach the service later, after
    // the chunks that follow it or the next pass's.
    auto agent = net::changing_agent_for(base_url, REQUEST_TIMEOUT);
    if (!agent.ok()) return std::move(agent).error();
    auto sent = agent->post(url, std::string(body), "application/json", {*auth, {"Idempotency-Key", idempotency}});
    net::Response resp;
    if (sent.ok()) {
      resp = std::move(sent).value();
    } else {
      auto probed = probe(base_url, url, *auth);
      int ps = probed ? probed->status : 0;
      // Only answers about the credential or the service's state are taken over from the probe.
      // Others, such as a complaint about its empty object, say nothing about the real chunk,
      // which is then sent again after a pause.
      if (ps == 401 || ps == 403 || ps == 423 || ps == 429) {
        say("chunk " + idx + " upload was cut off; the server had already answered HTTP " + std::to_string(ps));
        // From here on the probe's answer is handled as if the chunk itself had received it.
        resp = std::move(*probed);
      } else {
        auto delay = backoff(attempt);
        say("transport error on chunk " + idx + ", retrying in " + text::duration_text(delay) + ": " + sent.error().to_string());
        p.sleep(delay);
        ++attempt;
        continue;
      }
    }

    const int status = resp.status;
    // A status below 400 is not enough: without a readable job id the chunk fails, and it is not
    // sent again.
    if (status < 400) {
      auto accepted = Accepted::parse(resp.body);
      if (!accepted.ok()) return std::move(accepted).error().context("invalid /api/v1/ingest response");
      return std::move(accepted->job_id);
    }
    if (status == 401) {
      auto after = after_401(cfg, base_url, tokens, refreshed, tried);
      if (!after.ok()) return std::move(after).error();
      if (*after == After401::SignInUnreachable) {
        auto delay = backoff(attempt);
        say("sign-in service unreachable while refreshing the session for chunk " + idx + ", retrying in " +
            text::duration_text(delay));
        p.sleep(delay);
        ++attempt;
      }
      // After a new or refreshed credential the chunk goes out again at once; only an unreachable
      // sign-in service causes a pause.
      continue;
    }
    if (status == 403) {
      std::string text = utf8::lossy(resp.body);
      // Another key may have the missing scope, so this refusal alone is worth a change of
      // credential. Any other 403, or no key left, is final.
      if (text::contains(text, "insufficient_scope")) {
        if (auto next = keys::next_push_credential(cfg, base_url, token, tried)) {
          tokens.access_token = std::move(*next);
          continue;
        }
      }
      return status_failure(403, text);
    }
    if (status == 413) {
      // Returned as its own outcome, not as an error, with the size sent and the service's limit.
      // max_bytes stays unset when the answer names no non-negative integer.
      BodyTooLarge refusal;
      refusal.sent = body.size();
      if (auto m = field(resp.body, "max_bytes")) refusal.max_bytes = non_negative(*m);
      return refusal;
    }
    if (status == 429 || status == 503) {
      // An error comes back only for a graph migration; otherwise the wait has already been slept
      // and the chunk is sent again, with the deadline as the bound.
      if (auto e = service_wait(resp, run_id)) return std::move(*e);
      continue;
    }
    // Everything else is final at the first answer, including 423 and server errors such as 500 or
    // 502.
    return status_failure(status, resp.body);
  }
}

}  // namespace ingest
