#pragma once
// What a failure means for the account, decided on the error's kind and status, never on its
// words: holds that pause one repository or every repository of a server until the account
// condition changes, the service's request to wait, which failures count towards the worker's
// breaker and which wait for the user. The process-wide hold table and the set of
// re-registration attempts live here too; neither is ever written to disk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bin/quorvane-sync/daemon/repo_state.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace sync_daemon {

// The text of the hold that an ended sign-in makes; the status object recognises it.
inline constexpr std::string_view SIGN_IN_HOLD_TEXT =
    "Sign in again to resume syncing. Changes made meanwhile are kept and sent once you do.";
inline constexpr std::string_view UNKNOWN_REPO_HOLD_TEXT =
    "This account cannot sync this repository: it was removed, or registered under another account on "
    "this machine. Sign in to the account that registered it, or run `quorvane sync` in it (or re-add it "
    "from the editor) to register it under this one. Changes made meanwhile are kept.";
inline constexpr std::string_view DEFAULT_WAIT_MESSAGE = "Your graph is moving to your new plan's hardware.";
inline constexpr std::chrono::seconds UNKNOWN_REPO_HOLD_LIMIT{21600};

struct HoldPlan {
  std::string text;
  std::optional<std::chrono::seconds> retry_after;
  std::string action;  // "sign_in", "register", "details", "update"
  bool per_repo = false;
  bool until_registration = false;

  bool operator==(const HoldPlan&) const = default;
};

// The credentials file's modification time and size.
struct CredsStamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  uint64_t size = 0;
  bool operator==(const CredsStamp&) const = default;
};

// The account condition at the time a hold was made.
struct RegistrationStamp {
  std::string repo;
  std::string fingerprint;
  bool operator==(const RegistrationStamp&) const = default;
};
using HoldStamp = std::variant<std::optional<CredsStamp>, RegistrationStamp>;

struct AccountHold {
  std::string text;
  HoldStamp stamp;
  std::optional<Instant> until;
  std::string action;
};

// The holds by key ("repo:<path>" or "srv:<api_url>").
using HoldMap = std::map<std::string, AccountHold>;
using HoldTable = qv::Guarded<HoldMap>;
namespace hold_table {
// The process-wide table of holds; its lock is taken inside the state map's, never around it.
HoldTable& ACCOUNT_HOLDS();
}  // namespace hold_table

// Pairs (repository path, account fingerprint) for which a re-registration was attempted.
using TriedSet = qv::Guarded<std::set<std::pair<std::string, std::string>>>;
namespace rebind_tried {
TriedSet& TRIED();
}  // namespace rebind_tried

// The metadata stamp of ~/.quorvane/credentials.json; none when it cannot be read.
std::optional<CredsStamp> creds_stamp();

// The hold that a failure asks for, if any, by its kind: a repository of another workspace
// (held alone, its own words shown), an ended sign-in (every repository of the server), a
// repository the service does not know (held alone until the account or its registration
// changes, at most UNKNOWN_REPO_HOLD_LIMIT).
std::optional<HoldPlan> hold_for(const qv::Error& failure);
// The service's request to wait: seconds (5 to 600) and the message to show.
std::optional<std::pair<uint64_t, std::string>> waiting_from(const qv::Error& failure);
// A refusal for sending too often (status 429 or the service's "rate_limited").
bool rate_limited(const qv::Error& failure);
// Whether a failure counts towards the breaker of consecutive failures that need the user: not
// a hold, a wait or a rate limit, and of a class only the user can cure.
bool counts_towards_breaker(const qv::Error& failure);
// Whether a failed sync pass waits for the user instead of being retried by itself: an ended
// sign-in, an element too large to send, a repository the service does not know, or invalid
// network settings.
bool needs_manual_action(const qv::Error& failure);
// Gateway, user and organisation of the signed-in account, then the repository's registration
// ids, joined by "|". Never fails; missing parts are empty.
std::string account_fingerprint(const std::filesystem::path& repo);
// The repository's configured service address; none when its settings cannot be loaded.
std::optional<std::string> server_of(const std::filesystem::path& repo);

// The account condition that the stamps of held repositories are compared with, read from the
// files before any lock is taken.
struct AccountNow {
  std::optional<CredsStamp> creds;
  std::map<std::string, std::string> fingerprints;  // by the repository of a registration stamp
};
// Reads the credentials stamp and the fingerprint of each repository named.
AccountNow read_account_now(const std::vector<std::string>& stamped_repos);
// The repositories whose registration stamps a table holds.
std::vector<std::string> stamped_repos(const HoldMap& holds);

// True while the stamp still describes the present account condition. A registration stamp of a
// repository that `now` has no fingerprint for (stamped after it was read) still matches.
bool stamp_matches(const HoldStamp& stamp, const AccountNow& now);
// True when the hold has lifted at `at`: its stamp no longer matches or its limit has passed.
bool hold_lifted(const AccountHold& hold, const AccountNow& now, Instant at);

// Removes the repository's own hold and resets its breaker, so the next tick tries it again.
// A hold on its server stays.
void retry_now(StateMap& map, const std::string& repo);

}  // namespace sync_daemon
