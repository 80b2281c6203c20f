/*
 * Chooses, checks, issues and replaces the credentials used for uploads. push_credential picks one
 * for a push, and next_push_credential picks another after a refusal; both prefer a fresh sign-in,
 * then a held key, then renew_key. Stored keys live in credentials.json, which is loaded again
 * instead of being kept in memory. Two process-wide tables, each behind its own mutex, hold the
 * verified keys and the waits that hold back new issuing attempts. Issuing and storing a key
 * happen under the refresh lock.
 */
#include "bin/quorvane-sync/auth/keys.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace keys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::CredsFile;
using config::MachineCreds;

namespace {

constexpr auto CHECK_TIMEOUT = 10s;
constexpr auto ISSUE_TIMEOUT = 15s;
constexpr auto REPLACE_PAUSE = 5s;
// Used when a later attempt may succeed by itself, such as after a failed request or an unusable
// reply.
constexpr auto SHORT_WAIT = 120s;
// Used when the sign-in itself is missing, rejected, nearly expired or for another workspace; a
// change to credentials.json ends it early.
constexpr auto LONG_WAIT = 3600s;

// A wait holds while the time is not up and the credentials file still has the stamp recorded
// here.
struct Wait {
  std::chrono::steady_clock::time_point until;
  std::optional<fs::file_time_type> stamp;
};

struct Verified {
  std::mutex mu;
  std::set<std::string> keys;
};
// The function-local static is built on first use and shared by all threads; take mu before
// touching keys.
Verified& verified() {
  static Verified v;
  return v;
}

// Keyed by workspace id, with "" for a request that names no workspace.
struct Waits {
  std::mutex mu;
  std::map<std::string, Wait> by_workspace;
};
Waits& waits() {
  static Waits w;
  return w;
}

void record_wait(const std::string& wait_key, std::chrono::seconds n) {
  // The file's stamp is read before the mutex is taken, so no file access happens under it.
  Wait w{std::chrono::steady_clock::now() + n, store_stamp()};
  std::lock_guard lock(waits().mu);
  waits().by_workspace[wait_key] = w;
}

bool waiting(const std::string& wait_key) {
  auto stamp = store_stamp();
  std::lock_guard lock(waits().mu);
  auto it = waits().by_workspace.find(wait_key);
  if (it == waits().by_workspace.end()) return false;
  // A wait of 3600 s recorded at second 0 ends at second 3600, or as soon as credentials.json gets
  // another stamp. Two absent stamps compare equal, so a missing file does not end it.
  return std::chrono::steady_clock::now() < it->second.until && stamp == it->second.stamp;
}

void clear_wait(const std::string& wait_key) {
  std::lock_guard lock(waits().mu);
  waits().by_workspace.erase(wait_key);
}

using text::nonempty;

std::string key_name() {
  std::optional<std::string> host = env::get("HOSTNAME");
  if (!host) host = env::get("COMPUTERNAME");
  return "Quorvane daemon (" + host.value_or("this machine") + ")";
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

// The workspace the repository names: its non-empty "org_id".
std::optional<std::string> repo_workspace(const config::SyncConfig& cfg) { return nonempty(cfg.org_id); }

// A token whose expiry cannot be read counts as not expiring. With 50 s left and secs at 60 the
// answer is true, and a token already past its end gives a negative rest and also true.
bool expires_within(std::string_view token, int64_t secs) {
  auto exp = auth::jwt_exp_epoch_secs(token);
  return exp && *exp - static_cast<int64_t>(std::time(nullptr)) <= secs;
}

// Puts a freshly issued key into credentials.json, unless the file changed under us in a way
// that means another writer already settled this workspace's key.
bool store_new_key(std::string_view base_url, const std::optional<std::string>& target,
                   const std::optional<std::string>& replace, const std::string& fresh) {
  // Reads the file again because a network request lies between the caller's load and this write.
  // Editing the whole document keeps the members this function does not know.
  auto doc = read_store();
  if (!doc || !doc->is_object()) return false;
  std::string gateway = json::get_string(*doc, "gateway_url").value_or("");
  // The machine may have been signed in to another server meanwhile; this key does not belong
  // there.
  if (!auth::same_server(gateway, base_url)) return false;
  // Without either token the machine has been signed out, and a key must not be put back.
  if (!json::get_string(*doc, "refresh_token") && !json::get_string(*doc, "auth_token")) return false;
  bool touch_machine_slot = true;
  if (target) {
    auto& slots = (*doc)["api_keys"];
    if (slots.is_object()) {
      auto cur = json::get_string(slots, *target);
      // The slot may be filled only if it is empty or still holds the key being replaced. With
      // replace "k1", a slot holding "k1" is overwritten while one holding "k2" makes this return
      // false; without replace, any key there does.
      if (cur && (!replace || *cur != *replace)) return false;
    } else {
      slots = qv::Json::object();
    }
    slots[*target] = fresh;
    auto own = nonempty(json::get_string(*doc, "org_id"));
    // The machine slot belongs to the sign-in's own workspace, so a key for a different one goes
    // into api_keys only.
    if (own && *own != *target) touch_machine_slot = false;
  }
  if (touch_machine_slot) {
    auto cur = json::get_string(*doc, "api_key");
    if (cur && (!replace || *cur != *replace)) {
      // With a target the key already has its workspace slot, so a different machine key is left
      // alone. Without one the machine slot was the only place, and the key counts as not stored.
      if (!target) return false;
    } else {
      (*doc)["api_key"] = fresh;
    }
  }
  // Readable and writable by the owner only. A failed write also returns false, and renew_key then
  // revokes the key it could not keep.
  return files::write_atomic(config::credentials_path(), json::pretty(*doc), 0600).ok();
}

// Whether credentials.json still refers to `key` anywhere (machine slot or any workspace).
bool still_referenced(const std::string& key) {
  auto doc = read_store();
  if (!doc) return false;
  // One key can fill the machine slot and several workspace slots at once, so all are searched
  // before renew_key revokes it.
  if (json::get_string(*doc, "api_key") == key) return true;
  if (doc->is_object() && doc->contains("api_keys") && (*doc)["api_keys"].is_object())
    for (const auto& v : (*doc)["api_keys"])
      if (v.is_string() && v.get<std::string>() == key) return true;
  return false;
}

}  // namespace

// Null when the stored credentials are for another server, which callers treat as having none. The
// pointer points into file and must not outlive it.
const MachineCreds* creds_for(const CredsFile& file, std::string_view base_url) {
  return file.creds && auth::same_server(file.creds->gateway_url, base_url) ? &*file.creds : nullptr;
}

namespace {

std::optional<std::string> own_workspace(const CredsFile& file) {
  return file.session ? nonempty(file.session->org_id) : std::nullopt;
}

std::optional<std::string> sign_in_from(const CredsFile& file, std::string_view base_url,
                                        const std::optional<std::string>& workspace) {
  const MachineCreds* creds = creds_for(file, base_url);
  if (!creds) return std::nullopt;
  auto token = nonempty(creds->auth_token);
  if (!token) return std::nullopt;
  auto claim = jwt_claim(*token, "org_id");
  // A token without an org_id claim, or a request without a workspace, gives nothing to compare,
  // so the token is returned. Expiry is not looked at here; callers test it themselves.
  if (!claim || !workspace || workspace->empty()) return token;
  if (*claim == *workspace) return token;
  return std::nullopt;
}

// Prefers the key stored for the workspace and falls back to the machine key.
std::optional<std::string> held_key_from(const CredsFile& file, std::string_view base_url,
                                         const std::optional<std::string>& workspace) {
  const MachineCreds* creds = creds_for(file, base_url);
  if (!creds) return std::nullopt;
  if (workspace) {
    if (file.session) {
      auto it = file.session->api_keys.find(*workspace);
      if (it != file.session->api_keys.end() && !it->second.empty()) return it->second;
    }
    auto own = own_workspace(file);
    // The machine key is for the sign-in's own workspace, so it is not offered for a different
    // one. If the own workspace is unknown, it is still returned.
    if (own && *own != *workspace) return std::nullopt;
  }
  return nonempty(creds->api_key);
}

}  // namespace

// Order of choice: QUORVANE_TOKEN, the sign-in, a held key, then the token in the repository's
// configuration. Works only from what is loaded: it sends no request and tests no expiry.
std::optional<std::string> effective_token_from(const config::SyncConfig& cfg, const CredsFile& file) {
  if (auto env_token = pinned_token()) return env_token;
  if (const MachineCreds* creds = creds_for(file, cfg.api_url)) {
    auto ws = repo_workspace(cfg);
    if (auto token = nonempty(creds->auth_token)) {
      auto claim = jwt_claim(*token, "org_id");
      if (!ws || !claim || *claim == *ws) return token;
    }
    // Also reached when there is a sign-in but its claim names another workspace than the
    // repository does.
    if (auto key = held_key_from(file, cfg.api_url, ws)) return key;
  }
  if (cfg.auth_token) return cfg.auth_token;
  return std::nullopt;
}

// Looks at the prefix only; whether the server accepts the key is for check_key to find out.
bool is_api_key(std::string_view credential) { return credential.starts_with(API_KEY_PREFIX); }

const char* to_string(KeyCheck k) {
  switch (k) {
    case KeyCheck::Usable: return "Usable";
    case KeyCheck::Refused: return "Refused";
    case KeyCheck::Undecided: return "Undecided";
  }
  return "?";
}

std::optional<std::string> jwt_claim(std::string_view token, std::string_view name) {
  auto payload = auth::jwt_payload(token);
  if (!payload) return std::nullopt;
  return json::get_string(*payload, name);
}

std::optional<qv::Json> read_store() { return config::read_credentials(); }

// Absent when the file is missing or its time cannot be read.
std::optional<fs::file_time_type> store_stamp() {
  std::error_code ec;
  auto t = fs::last_write_time(config::credentials_path(), ec);
  if (ec) return std::nullopt;
  return t;
}

// The set lives in memory only, so after a restart each key has to be checked again.
bool is_verified(std::string_view key) {
  std::lock_guard lock(verified().mu);
  return verified().keys.count(std::string(key)) > 0;
}
void mark_verified(const std::string& key) {
  std::lock_guard lock(verified().mu);
  verified().keys.insert(key);
}
void forget_verified(const std::string& key) {
  std::lock_guard lock(verified().mu);
  verified().keys.erase(key);
}
// Goes by the clock alone, without the file stamp that waiting() also compares. The rest is cut to
// whole milliseconds, so the last fraction of one shows as 0, not as absent.
std::optional<std::chrono::milliseconds> issuance_wait_left(const std::optional<std::string>& workspace) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(waits().mu);
  auto it = waits().by_workspace.find(workspace.value_or(""));
  if (it == waits().by_workspace.end() || now >= it->second.until) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(it->second.until - now);
}

void reset_process_state() {
  {
    std::lock_guard lock(verified().mu);
    verified().keys.clear();
  }
  std::lock_guard lock(waits().mu);
  waits().by_workspace.clear();
}

std::optional<std::string> sign_in(std::string_view base_url, const std::optional<std::string>& workspace) {
  return sign_in_from(CredsFile::load(), base_url, workspace);
}

std::optional<std::string> held_key(std::string_view base_url, const std::optional<std::string>& workspace) {
  return held_key_from(CredsFile::load(), base_url, workspace);
}

// Asks the server what the key may do. Refused makes callers replace the key, so it is given only
// on a clear answer; a failed request, an unexpected status or an unreadable reply is Undecided.
KeyCheck check_key(std::string_view base_url, std::string_view key, const std::optional<std::string>& workspace) {
  auto agent = net::agent_for(base_url, CHECK_TIMEOUT);
  if (!agent) return KeyCheck::Undecided;
  auto reply = agent->get(std::string(base_url) + "/api/v1/me", {{"Authorization", bearer(key)}});
  if (!reply) return KeyCheck::Undecided;
  if (reply->status == 401) return KeyCheck::Refused;
  if (reply->status == 403) {
    auto doc = json::parse(reply->body);
    // A 403 speaks against the key only with this error text; any other 403 leaves the question
    // open.
    if (doc && json::get_string(*doc, "error") == std::string("insufficient_scope")) return KeyCheck::Refused;
    return KeyCheck::Undecided;
  }
  if (reply->status >= 400) return KeyCheck::Undecided;
  auto doc = json::parse(reply->body);
  if (!doc) return KeyCheck::Undecided;
  const qv::Json* scope = nullptr;
  if (doc->is_object() && doc->contains("credential") && (*doc)["credential"].is_object() &&
      (*doc)["credential"].contains("scope"))
    scope = &(*doc)["credential"]["scope"];
  // A reply that names no scope says nothing about uploads.
  if (!scope) return KeyCheck::Undecided;
  bool carries = false;
  if (scope->is_string()) {
    std::string s = scope->get<std::string>();
    size_t i = 0;
    // Compares whole words between white space, so a longer scope name that merely contains
    // UPLOAD_SCOPE does not count.
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      if (j > i && std::string_view(s).substr(i, j - i) == UPLOAD_SCOPE) carries = true;
      i = j;
    }
  } else if (scope->is_array()) {
    for (const auto& v : *scope) carries = carries || (v.is_string() && v.get<std::string>() == UPLOAD_SCOPE);
  } else {
    return KeyCheck::Undecided;
  }
  std::optional<std::string> org;
  // doc is known to be an object here, because scope was found inside it.
  if (doc->contains("org")) org = json::get_string((*doc)["org"], "id");
  // When both ids are known they must match and the scope must be present: a key for workspace A
  // checked for B is Refused even if it can upload.
  if (org && workspace) return *org == *workspace && carries ? KeyCheck::Usable : KeyCheck::Refused;
  // With either id missing, the scope alone decides.
  return carries ? KeyCheck::Usable : KeyCheck::Refused;
}

std::optional<std::string> secret_of(std::string_view reply_body) {
  auto doc = json::parse(reply_body);
  if (!doc) return std::nullopt;
  auto secret = json::get_string(*doc, "secret");
  // A successful status is not enough: without a secret of the expected form, renew_key treats the
  // reply as a failure.
  if (!secret || secret->size() < API_KEY_PREFIX.size() || !is_api_key(*secret)) return std::nullopt;
  return secret;
}

// Best effort: the reply is dropped and callers carry on whatever it was.
void revoke(net::Agent& agent, std::string_view base_url, std::string_view key) {
  (void)agent.post_form(std::string(base_url) + "/oauth/revoke", {{"token", std::string(key)}});
}

// Obtains a key for the workspace, replacing the given one if there is one. It first respects a
// running wait, then asks the workspace key endpoint, falls back to issuing with the sign-in
// token, and stores the result. No value means there is no key for now; the caller must not take
// the old one as renewed. It can block for the pause, the lock and two requests.
std::optional<std::string> renew_key(std::string_view base_url, const std::optional<std::string>& workspace,
                                     const std::optional<std::string>& replace) {
  const std::string wait_key = workspace.value_or("");
  if (waiting(wait_key)) return std::nullopt;
  if (replace) {
    // Leaves time for another writer to store its own replacement. If the held key has changed
    // after the pause, that one is returned and nothing is issued.
    auth::pause_for(REPLACE_PAUSE);
    auto now = held_key(base_url, workspace);
    // The key has gone from the store meanwhile, so there is nothing left to replace.
    if (!now) return std::nullopt;
    if (*now != *replace) return now;
  }
  auto agent = net::agent_for(base_url, ISSUE_TIMEOUT);
  if (!agent) return std::nullopt;
  const std::string name = key_name();

  std::optional<std::string> fresh;
  std::optional<std::chrono::seconds> wait;
  std::optional<std::string> target;
  {
    // Held from loading the credentials until the new key is stored, so the tokens sent and the
    // slots written belong to one turn under the lock.
    auto lock = auth::acquire_refresh_lock();
    const CredsFile file = CredsFile::load();
    const MachineCreds* creds = creds_for(file, base_url);
    if (!creds) return std::nullopt;
    // Stays empty when neither the caller nor the sign-in names a workspace; then only the second
    // route is possible.
    target = workspace ? workspace : own_workspace(file);

    // The first route needs a workspace, a refresh token and a client id; with any of them missing
    // the second is taken directly.
    bool route_b = true;
    if (target && nonempty(creds->refresh_token) && nonempty(creds->oauth_client_id)) {
      route_b = false;
      qv::Json body = {{"org_id", *target},
                       {"refresh_token", *creds->refresh_token},
                       {"client_id", *creds->oauth_client_id},
                       {"name", name}};
      auto reply = agent->post_json(std::string(base_url) + "/api/v1/auth/org-key", body);
      if (!reply) {
        wait = SHORT_WAIT;
      } else if (reply->status < 400) {
        fresh = secret_of(reply->body);
        if (!fresh) wait = SHORT_WAIT;
      } else {
        auto doc = json::parse(reply->body);
        // The error text tells two kinds of 404 apart: "org_not_found" is an answer about the
        // workspace and waits long, while a 404 or 405 without any error text is taken as an
        // endpoint this server does not have and leads to the second route.
        std::optional<std::string> err = doc ? json::get_string(*doc, "error") : std::nullopt;
        // A rejected sign-in will not recover by repeating the request.
        if (reply->status == 401) wait = LONG_WAIT;
        else if (reply->status == 404 && err == std::string("org_not_found")) wait = LONG_WAIT;
        else if ((reply->status == 404 || reply->status == 405) && !err) route_b = true;
        else wait = SHORT_WAIT;
      }
    }
    if (route_b) {
      auto token = nonempty(creds->auth_token);
      // The request below names no workspace, so a token whose claim differs from the target must
      // not be used for it.
      std::optional<std::string> claim = token ? jwt_claim(*token, "org_id") : std::nullopt;
      if (!token) {
        wait = LONG_WAIT;
      } else if (target && !target->empty() && claim && *claim != *target) {
        wait = LONG_WAIT;
      } else if (expires_within(*token, 60)) {
        // Ends as soon as a refreshed token is stored: the file's stamp changes.
        wait = LONG_WAIT;
      } else {
        qv::Json body = {{"name", name}, {"scope", ISSUED_SCOPES}};
        auto reply = agent->post_json(std::string(base_url) + "/api/keys", body, {{"Authorization", bearer(*token)}});
        if (reply && reply->status < 400) {
          fresh = secret_of(reply->body);
          if (!fresh) wait = SHORT_WAIT;
        } else if (reply && reply->status == 403) {
          // The server understood the sign-in and denied it, so retrying soon is pointless.
          wait = LONG_WAIT;
        } else {
          wait = SHORT_WAIT;
        }
      }
    }
    if (!fresh) {
      // Filed under the workspace as the caller named it, so a request without one and a request
      // naming the own workspace wait separately.
      record_wait(wait_key, wait.value_or(SHORT_WAIT));
      return std::nullopt;
    }
    if (!store_new_key(base_url, target, replace, *fresh)) {
      // The lock is released before the revoke request, so others do not wait on the network.
      lock.reset();
      revoke(*agent, base_url, *fresh);
      // Another writer's key may have taken the slot, in which case that key is the result.
      return held_key(base_url, workspace);
    }
  }
  clear_wait(wait_key);
  // A newly issued key counts as verified without a check_key request.
  mark_verified(*fresh);
  const std::string shown = target ? *target : std::string("the signed-in one");
  if (!replace) {
    std::fprintf(stderr, "quorvane-sync: issued an API key for workspace %s: this machine had none for it\n",
                 shown.c_str());
  } else {
    // Runs after the new key is stored, so the search sees the updated file. The old key is kept
    // if the server returned the same one or another slot still uses it.
    if (*fresh != *replace && !still_referenced(*replace)) revoke(*agent, base_url, *replace);
    std::fprintf(stderr,
                 "quorvane-sync: replaced this machine's API key for workspace %s: the old one could not upload\n",
                 shown.c_str());
  }
  return fresh;
}

// A variable set to an empty value counts as not set.
std::optional<std::string> pinned_token() { return nonempty(env::get("QUORVANE_TOKEN")); }

std::optional<std::string> effective_token(const config::SyncConfig& cfg) {
  return effective_token_from(cfg, CredsFile::load());
}

// Tries a sign-in with more than 60 s left, a held key, a renewed key and last the nearly expired
// sign-in, and fails only when all are absent.
qv::Result<std::string> push_credential(const config::SyncConfig& cfg, std::string_view base_url) {
  const auto ws = repo_workspace(cfg);
  // Must come before the load, so that a token refreshed here is the one read.
  auth::refresh_machine_creds_if_near_expiry();
  const CredsFile file = CredsFile::load();
  auto token = sign_in_from(file, base_url, ws);
  if (token && !expires_within(*token, 60)) return *token;
  std::optional<std::string> key;
  if (auto held = held_key_from(file, base_url, ws)) {
    // A key verified earlier in this process saves a request on each push.
    if (is_verified(*held)) return *held;
    switch (check_key(base_url, *held, ws)) {
      case KeyCheck::Usable:
        mark_verified(*held);
        return *held;
      case KeyCheck::Undecided:
        // The key is used although the check was inconclusive, but not marked, so the next push
        // checks it again.
        return *held;
      case KeyCheck::Refused:
        key = renew_key(base_url, ws, held);
        break;
    }
  } else {
    key = renew_key(base_url, ws, std::nullopt);
  }
  if (key) return *key;
  // Close to its end, the sign-in is still better than refusing the push.
  if (token) return *token;
  // This error needs both ids known and different; every other case is reported as signed out.
  if (auto own = own_workspace(file); ws && own && *own != *ws)
    return qv::fail(qv::ErrorKind::OtherWorkspace, "this repo belongs to another workspace (org " + *ws +
                    ") than the one signed in on this machine (org " + *own +
                    "), and no key for it could be issued. Sign in to that workspace, or run `quorvane sync` here to "
                    "register it in this one.");
  return qv::fail(qv::ErrorKind::SignedOut, "not signed in: there is no sign-in on this machine and no key here can upload. Sign in again.");
}

// Picks a credential that has not been refused yet. The caller keeps tried across the attempts of
// a push, and because nothing in it is handed out again, the retries come to an end.
std::optional<std::string> next_push_credential(const config::SyncConfig& cfg, std::string_view base_url,
                                                const std::string& refused, TriedSet& tried) {
  const auto ws = repo_workspace(cfg);
  tried.insert(refused);
  // Otherwise push_credential would return this key again without checking it.
  forget_verified(refused);
  auth::refresh_machine_creds_if_near_expiry();
  const CredsFile file = CredsFile::load();
  if (auto token = sign_in_from(file, base_url, ws); token && !expires_within(*token, 60) && !tried.count(*token)) {
    std::fprintf(stderr, "quorvane-sync: the server refused this push's credential; continuing with the sign-in\n");
    return token;
  }
  std::optional<std::string> candidate;
  if (auto held = held_key_from(file, base_url, ws)) {
    if (tried.count(*held)) {
      // The server has already refused this key, so it is replaced without another check.
      candidate = renew_key(base_url, ws, held);
    } else if (check_key(base_url, *held, ws) == KeyCheck::Refused) {
      candidate = renew_key(base_url, ws, held);
    } else {
      // Usable and Undecided both lead here: the push itself will show whether the key works.
      candidate = held;
    }
  } else {
    candidate = renew_key(base_url, ws, std::nullopt);
  }
  // renew_key can return a key that another writer stored, and that one may have been tried
  // already.
  if (!candidate || tried.count(*candidate)) return std::nullopt;
  return candidate;
}

}  // namespace keys
