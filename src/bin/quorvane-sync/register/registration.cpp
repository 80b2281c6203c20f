/*
 * Gets the service's id for a repository folder. A credential is chosen once, the body and address
 * are built once, and the request is repeated until the answer is something other than 401 or
 * nothing is left to replace the credential with. A token from the environment comes first and is
 * used as it stands; a stored sign-in may be refreshed and may give way to the machine's API key.
 * The loop leaves the last reply behind, and the code after it turns that reply into an id or an
 * error naming the request.
 */
#include "bin/quorvane-sync/register/registration.hpp"

#include <cstdio>
#include <thread>
#include <variant>

#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "identity/repo_key.hpp"
#include "net/agent.hpp"
#include "util/env.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace registration {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
constexpr int MAX_WAITS = 3;
constexpr size_t REFUSAL_CHARS = 200;
constexpr const char* ROUTE = "/api/v1/repos";

// The credential of one call and what may replace it.
struct Credential {
  std::string current;
  std::optional<std::string> fallback_key;  // used at most once
  bool from_env = false;                    // never refreshed, never replaced
};

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// The environment wins over the stored sign-in, and the sign-in over the stored API key; an empty
// value counts as absent at each step. The key becomes a fallback only beside a sign-in, since
// alone it is already the current credential.
qv::Result<Credential> choose_credential(std::string_view api_url) {
  const auto loaded = config::MachineCreds::load();
  // A sign-in for another service takes no part: its tokens must never reach this URL.
  const auto creds = loaded && auth::same_server(loaded->gateway_url, api_url) ? loaded : std::nullopt;

  Credential c;
  if (auto env_token = env::get("QUORVANE_TOKEN"); non_empty(env_token)) {
    c.current = *env_token;
    c.from_env = true;
    return c;
  }
  if (creds && non_empty(creds->auth_token)) {
    c.current = *creds->auth_token;
    if (non_empty(creds->api_key)) c.fallback_key = creds->api_key;
    return c;
  }
  if (creds && non_empty(creds->api_key)) {
    c.current = *creds->api_key;
    return c;
  }
  if (!loaded) return qv::Error(qv::ErrorKind::Refusal, "not signed in. Sign in from the editor extension, or pass --token.");
  const std::string& gateway = loaded->gateway_url;
  const std::string api(api_url);
  return qv::Error(qv::ErrorKind::Refusal, "signed in to " + gateway + ", not " + api + ". Pass --api-url " + gateway +
                                               ", or sign in to " + api + ".");
}

// The last component of the path as written, when it is a plain name. Trailing separators and
// "." components do not count as components; "..", a root and nothing at all give none.
std::optional<std::string> display_name(const fs::path& folder) {
  // "/srv/demo/./" walks as "/", "srv", "demo", "." and an empty part, so "demo" is left; "/"
  // leaves the root, which is refused below.
  std::optional<fs::path> last;
  for (const auto& part : folder) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || *last == folder.root_directory() || *last == folder.root_name()) return std::nullopt;
  return utf8::lossy(last->string());
}

qv::Json optional_json(const std::optional<std::string>& s) { return s ? qv::Json(*s) : qv::Json(nullptr); }

// The first `n` characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  // Counts the bytes that start a character and skips continuation bytes (binary 10xxxxxx), so a
  // character is never split. With n = 2, "aéb" is the bytes 61 C3 A9 62: the third start is at
  // index 3, and "aé" is returned.
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

void real_sleep(std::chrono::seconds d) { std::this_thread::sleep_for(d); }

}  // namespace

qv::Json request_body(const fs::path& folder) {
  qv::Json body = qv::Json::object();
  body["default_branch"] = optional_json(gitstate::snapshot(folder).branch);
  body["display_name"] = optional_json(display_name(folder));
  body["machine_id"] = repo_key::machine_id();
  body["remote_url"] = optional_json(gitstate::remote_url(folder));
  body["repo_key"] = repo_key::canonical_key(folder);
  return body;
}

std::string refusal_message(std::string_view raw) {
  const std::string body = utf8::lossy(raw);
  // A JSON object with neither text falls through and is shown raw, like a body that is not JSON.
  if (auto doc = json::parse(body); doc.ok() && doc->is_object()) {
    const std::string e = json::get_string(*doc, "error").value_or("");
    const std::string d = json::get_string(*doc, "description").value_or("");
    if (!e.empty() && !d.empty()) return e + ": " + d;
    if (!e.empty()) return e;
    if (!d.empty()) return d;
  }
  // Trimming comes first so that leading blanks do not use up the 200 characters.
  std::string cut = first_chars(text::trim_unicode(body), REFUSAL_CHARS);
  return cut.empty() ? "the server sent no error body" : cut;
}

qv::Result<Registered> register_repo(std::string_view api_url, const fs::path& folder, const SleepFn& sleep) {
  Credential cred = QV_TRY(choose_credential(api_url));
  const qv::Json body = request_body(folder);
  const std::string url = std::string(api_url) + ROUTE;

  bool refreshed = false;
  int waits = 0;
  qv::Result<net::Response> reply = qv::fail("no request sent");
  // Each further pass uses up the one successful refresh, the one fallback key or one of three
  // waits, so at most 6 requests are sent.
  for (;;) {
    auto agent = net::agent_for(api_url, REQUEST_TIMEOUT);
    if (!agent.ok()) return std::move(agent).error();
    reply = agent->post_json(url, body, {{"Authorization", "Bearer " + cred.current}});
    // Only a 401 leads to another attempt; a transport failure or any other status ends the loop
    // at once.
    if (!reply.ok() || reply->status != 401 || cred.from_env) break;
    // The service refused even the refreshed token, so no second refresh is tried and only the key
    // is left.
    if (refreshed) {
      if (!cred.fallback_key) break;
      // The exchange empties the fallback, so the key cannot be put in place twice.
      cred.current = *std::exchange(cred.fallback_key, std::nullopt);
      continue;
    }
    auto got = auth::refresh_machine_session(api_url, cred.current);
    refreshed = std::holds_alternative<std::string>(got);
    if (refreshed) {
      cred.current = std::get<std::string>(std::move(got));
      continue;
    }
    if (std::get<auth::RefreshOutcome>(got) == auth::RefreshOutcome::Unreachable && waits < MAX_WAITS) {
      // Counting up before the shift makes the waits 2, 4 and 8 seconds, 14 in all; the request
      // itself is then sent again with the same credential.
      ++waits;
      std::fprintf(stderr, "quorvane-sync: sign-in service unreachable while registering, retrying (%d/%d)\n", waits,
                   MAX_WAITS);
      (sleep ? sleep : SleepFn(real_sleep))(std::chrono::seconds(1 << waits));
      continue;
    }
    // Reached when the refresh failed for good or the waits are used up. Without a key, the 401 is
    // reported below.
    if (!cred.fallback_key) break;
    std::fprintf(stderr, "quorvane-sync: the sign-in has ended; registering with this machine's API key\n");
    cred.current = *std::exchange(cred.fallback_key, std::nullopt);
  }

  const std::string what = std::string("POST ") + ROUTE;
  // One message naming the request; the kind of the failure stays for the daemon's policy.
  if (!reply.ok()) return qv::Error(reply.error().kind(), what + ": " + reply.error().to_string());
  if (reply->status >= 400) {
    const std::string reason = refusal_message(reply->body);
    return qv::Error::http(reply->status, reason, what + ": HTTP " + std::to_string(reply->status) + " - " + reason);
  }
  auto doc = json::parse(reply->body);
  if (!doc.ok()) return std::move(doc).error().context(std::string("invalid ") + ROUTE + " response");
  auto repo_id = json::get_string(*doc, "repo_id");
  // A missing id is an error, while an empty one is passed on to the caller.
  if (!repo_id) return qv::fail("server did not return a repo_id");
  Registered out{*repo_id, json::get_string(*doc, "org_id")};
  if (out.org_id && out.org_id->empty()) out.org_id.reset();
  return out;
}

}  // namespace registration
