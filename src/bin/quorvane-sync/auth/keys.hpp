#pragma once
// The upload credential: the machine's sign-in when it belongs to the repository's workspace,
// else a per-workspace API key kept in credentials.json, confirmed with the service once per
// process, issued when missing and replaced when refused (the old one revoked once nothing
// refers to it). Issuance backs off per workspace after a failure.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bin/quorvane-sync/auth/tokens.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "net/agent.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace keys {

// The six characters with which the service's API keys begin.
inline constexpr std::string_view API_KEY_PREFIX = "qv_ak_";
// The scope a key needs for uploads, and the scopes of a key issued with the sign-in token.
inline constexpr std::string_view UPLOAD_SCOPE = "quorvane:codesync.write";
inline constexpr std::string_view ISSUED_SCOPES =
    "quorvane:code.read quorvane:query.read quorvane:repos.read quorvane:codesync.write quorvane:memory.write";

bool is_api_key(std::string_view credential);

enum class KeyCheck { Usable, Refused, Undecided };
const char* to_string(KeyCheck k);

// Credentials refused during one chunk request or one job poll.
using TriedSet = std::set<std::string>;

// The text claim `name` of a JWT's payload.
std::optional<std::string> jwt_claim(std::string_view token, std::string_view name);
// The whole credentials.json as config::read_credentials reads it.
std::optional<qv::Json> read_store();
// The modification time of credentials.json; none when it cannot be read.
std::optional<std::filesystem::file_time_type> store_stamp();

// The machine's access token when it may serve `workspace` on `base_url`.
std::optional<std::string> sign_in(std::string_view base_url, const std::optional<std::string>& workspace);
// The API key held for `workspace` on `base_url` ("api_keys"[workspace], else the machine's
// "api_key" unless that belongs to another workspace).
std::optional<std::string> held_key(std::string_view base_url, const std::optional<std::string>& workspace);
// Asks GET {base}/api/v1/me with the key (10 s): Usable when it carries the upload scope for
// that workspace, Refused when the service says it cannot upload there, else Undecided.
KeyCheck check_key(std::string_view base_url, std::string_view key, const std::optional<std::string>& workspace);
// The reply's "secret" when it is an API key.
std::optional<std::string> secret_of(std::string_view reply_body);
// POST {base}/oauth/revoke (form: token); the outcome is ignored.
void revoke(net::Agent& agent, std::string_view base_url, std::string_view key);
// The API key to use from now on for `workspace`, issuing one (or replacing `replace`) under the
// refresh lock; none when none can be had now.
std::optional<std::string> renew_key(std::string_view base_url, const std::optional<std::string>& workspace,
                                     const std::optional<std::string>& replace);

// The process-wide set of keys the service accepted (or that this process issued).
bool is_verified(std::string_view key);
void mark_verified(const std::string& key);
void forget_verified(const std::string& key);
// The time left of the issuance back-off last recorded for `workspace` (whether or not a change
// of credentials.json has lifted it since); none when there is none or it has passed.
std::optional<std::chrono::milliseconds> issuance_wait_left(const std::optional<std::string>& workspace);
// Forgets every verified key and issuance wait (a fresh process's state), for tests.
void reset_process_state();

// QUORVANE_TOKEN when it is set to a non-empty value: then it is the only credential used.
std::optional<std::string> pinned_token();

// The access token a repository's upload would use: QUORVANE_TOKEN, the sign-in for its
// service and workspace, the workspace's held key, the entry's own token.
std::optional<std::string> effective_token(const config::SyncConfig& cfg);
// The same from a credentials file already read.
std::optional<std::string> effective_token_from(const config::SyncConfig& cfg, const config::CredsFile& file);
// The file's sign-in when it belongs to `base_url`.
const config::MachineCreds* creds_for(const config::CredsFile& file, std::string_view base_url);

// The credential for an upload of `cfg` to `base_url`, or a message for the user.
qv::Result<std::string> push_credential(const config::SyncConfig& cfg, std::string_view base_url);
// After the service refused `refused`: the next credential not in `tried` (which gains
// `refused`), or none when none is left.
std::optional<std::string> next_push_credential(const config::SyncConfig& cfg, std::string_view base_url,
                                                const std::string& refused, TriedSet& tried);

}  // namespace keys
