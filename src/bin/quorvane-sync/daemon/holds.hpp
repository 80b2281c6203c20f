#pragma once
// What an upload failure means for the account: holds that pause one repository or every
// repository of a server until the account condition changes, the service's request to wait,
// and which failures count towards the worker's breaker. The process-wide hold table and the set
// of re-registration attempts live here too; neither is ever written to disk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "bin/quorvane-sync/daemon/repo_state.hpp"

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

namespace hold_table {
// The process-wide table of holds by key ("repo:<path>" or "srv:<api_url>"), behind its lock.
struct Table {
  std::mutex mu;
  std::map<std::string, AccountHold> holds;
};
Table& ACCOUNT_HOLDS();
}  // namespace hold_table

namespace rebind_tried {
// Pairs (repository path, account fingerprint) for which a re-registration was attempted.
struct Set {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> tried;
};
Set& TRIED();
}  // namespace rebind_tried

// The metadata stamp of ~/.quorvane/credentials.json; none when it cannot be read.
std::optional<CredsStamp> creds_stamp();

// The hold that a failure text asks for, if any.
std::optional<HoldPlan> hold_for(std::string_view failure);
// The service's request to wait: seconds (5 to 600) and the message to show.
std::optional<std::pair<uint64_t, std::string>> waiting_from(std::string_view failure);
// Whether a failure counts towards the breaker of consecutive failures that need the user.
bool counts_towards_breaker(std::string_view failure);
// Gateway, user and organisation of the signed-in account, then the repository's registration
// ids, joined by "|". Never fails; missing parts are empty.
std::string account_fingerprint(const std::filesystem::path& repo);
// The repository's configured service address; none when its settings cannot be loaded.
std::optional<std::string> server_of(const std::filesystem::path& repo);

// True while the stamp still describes the present account condition.
bool stamp_matches(const HoldStamp& stamp, const std::optional<CredsStamp>& current_creds);
// True when the hold has lifted at `at`: its stamp no longer matches or its limit has passed.
bool hold_lifted(const AccountHold& hold, const std::optional<CredsStamp>& current_creds, Instant at);

// Removes the repository's own hold and resets its breaker, so the next tick tries it again.
// A hold on its server stays.
void retry_now(StateMap& map, const std::string& repo);

}  // namespace sync_daemon
