#pragma once
// Keeping the machine's OAuth sign-in usable: refresh before expiry and after a refusal, under
// the cross-process lock file credentials.refresh.lock beside credentials.json, adopting a token
// that another process has already rotated instead of spending the refresh token again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bin/quorvane-sync/auth/tokens.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "net/agent.hpp"
#include "util/json.hpp"

namespace auth {

enum class RefreshOutcome {
  Refreshed,    // a usable access token is now in the caller's Tokens
  Unreachable,  // the sign-in service did not answer usefully now; try again later
  Rejected,     // the sign-in cannot be refreshed (refused, incomplete, or an API key)
};
const char* to_string(RefreshOutcome o);

// Sleeps `d`: every deliberate pause of sign-in work (the refresh request's retry delays, the
// pause before a refused API key is replaced) goes through here. The lock's polling does not.
void pause_for(std::chrono::milliseconds d);
// Replaces the real sleep of `pause_for` (an empty hook restores it) and gives the previous one;
// tests record or act on the pauses instead of waiting through them.
using PauseHook = std::function<void(std::chrono::milliseconds)>;
PauseHook set_pause_hook(PauseHook hook);

// True when both base URLs are equal byte for byte once every trailing "/" is removed.
bool same_server(std::string_view a, std::string_view b);

// The JSON payload of a JWT (second dot-separated segment, unpadded URL-safe Base64); none for
// a token without ".", bad Base64 or bad JSON. The signature is not checked.
std::optional<qv::Json> jwt_payload(std::string_view token);
// The integer "exp" claim (seconds since the epoch); none for fractions, texts and the rest.
std::optional<int64_t> jwt_exp_epoch_secs(std::string_view token);
// True when the machine's stored access token is a JWT that expires in less than 900 s.
bool machine_token_near_expiry();

// home/.quorvane/credentials.refresh.lock
std::filesystem::path refresh_lock_path();

// Ownership of the lock file. Its content names the owner ("<pid> quorvane-sync <token>");
// releasing removes the file only while it still holds this owner's token, so a holder whose
// lock was taken over as stale never deletes its successor's lock.
class RefreshLock {
 public:
  RefreshLock(std::filesystem::path path, std::string content);
  RefreshLock(RefreshLock&& other) noexcept;
  RefreshLock& operator=(RefreshLock&& other) noexcept;
  RefreshLock(const RefreshLock&) = delete;
  RefreshLock& operator=(const RefreshLock&) = delete;
  ~RefreshLock();

  // Releases now (also done by the destructor); failures are ignored.
  void release();
  const std::string& content() const { return content_; }

 private:
  std::filesystem::path path_;
  std::string content_;
  bool held_ = false;
};

// How long a lock file may stand before a waiter takes it over.
inline constexpr std::chrono::seconds LOCK_STALE_AFTER{60};
// Takes the lock, waiting up to `max_wait` (polling every 100 ms) while another owner holds a
// fresh one. A lock 60 s old or with a modification time in the future is stale and taken over
// (one that cannot be moved aside is waited on like a fresh one).
// None when creating it fails for another reason (silently) or the wait ran out (with the line
// "quorvane-sync: token refresh lock busy for 45s; refreshing without it").
std::optional<RefreshLock> acquire_refresh_lock(std::chrono::milliseconds max_wait = std::chrono::seconds(45));

// A new access token, with the new refresh token when the reply carried one.
struct NewTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
};
// POST {gateway}/oauth/token (form: grant_type, refresh_token, client_id), up to three attempts
// 0, 500 and 2000 ms apart. 4xx other than 408/429 is Rejected at once; 5xx, 408, 429, transport
// failures and replies without an access token are retried, then Unreachable.
std::variant<NewTokens, RefreshOutcome> refresh_token_request(net::Agent& agent, std::string_view gateway,
                                                              std::string_view refresh_token,
                                                              std::string_view client_id);

// The refreshed sign-in that this process could not store in credentials.json, if any; it is
// used in place of the file's spent tokens for the rest of the process.
std::optional<config::MachineCreds> unstored_sign_in();

// Adopts an access token stored by another process for the same gateway (trailing "/" already
// removed) when it differs from the one in `tokens`; true when it did.
bool adopt_rotated(std::string_view gateway, Tokens& tokens);

// Refreshes `tokens` after the service refused its access token, and stores the result as the
// machine's sign-in for `base_url` (trailing "/" removed). API keys are never refreshed.
RefreshOutcome try_refresh(std::string_view base_url, Tokens& tokens);

// Refreshes the stored machine sign-in when its access token is near expiry; absorbs failures.
void refresh_machine_creds_if_near_expiry();

// After the service refused `refused_token`: a fresh machine access token for `base_url`, or the
// outcome that prevented one (Unreachable or Rejected).
std::variant<std::string, RefreshOutcome> refresh_machine_session(std::string_view base_url,
                                                                  std::string_view refused_token);

}  // namespace auth
