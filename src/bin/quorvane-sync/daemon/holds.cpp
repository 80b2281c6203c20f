/*
 * Decides what a failure leads to (a hold, a timed wait or a count towards the breaker) and when a
 * hold ends. A hold carries a stamp of the account as it was. `stamped_repos` picks the
 * repositories whose fingerprints `read_account_now` must compute, and `hold_lifted` compares that
 * snapshot with the stamp. The hold table and the tried set exist once per process.
 */
#include "bin/quorvane-sync/daemon/holds.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "bin/quorvane-sync/upload/breaker.hpp"
#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace sync_daemon {

namespace hold_table {
HoldTable& ACCOUNT_HOLDS() {
  static HoldTable t;
  return t;
}
}  // namespace hold_table

namespace rebind_tried {
TriedSet& TRIED() {
  static TriedSet s;
  return s;
}
}  // namespace rebind_tried

// Detects change by modification time and size, without reading the contents. None equals none in
// the later comparison, so a hold stamped while the file was missing lifts once the file appears.
std::optional<CredsStamp> creds_stamp() {
  const auto file = config::credentials_path();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return std::nullopt;
  return CredsStamp{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                    static_cast<uint64_t>(st.st_size)};
}

namespace {

bool unknown_repo(const qv::Error& failure) { return failure.reason() == "unknown_repo"; }

}  // namespace

// None means no hold. A 404 leads to one only with the reason "unknown_repo"; any other HTTP
// status does not, and only that plan carries a limit.
std::optional<HoldPlan> hold_for(const qv::Error& failure) {
  switch (failure.kind()) {
    case qv::ErrorKind::OtherWorkspace:
      // The failure's own words name both workspaces; the context above them says nothing more.
      return HoldPlan{std::string(text::trim(failure.origin())), std::nullopt, "sign_in", true, false};
    case qv::ErrorKind::SignedOut:
      return HoldPlan{std::string(SIGN_IN_HOLD_TEXT), std::nullopt, "sign_in", false, false};
    case qv::ErrorKind::HttpStatus:
      if (failure.status() == 404 && unknown_repo(failure))
        return HoldPlan{std::string(UNKNOWN_REPO_HOLD_TEXT), UNKNOWN_REPO_HOLD_LIMIT, "register", true, true};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<std::pair<uint64_t, std::string>> waiting_from(const qv::Error& failure) {
  if (failure.kind() != qv::ErrorKind::ServiceWait) return std::nullopt;
  // A failure without a wait counts as 30 seconds, and the clamp turns 0 into 5 and 3600 into 600.
  // Clamping before the cast keeps a negative wait from wrapping to a huge one.
  const auto asked = failure.wait().value_or(std::chrono::seconds(30)).count();
  const uint64_t secs = static_cast<uint64_t>(std::clamp<int64_t>(asked, 5, 600));
  std::string message(text::trim(failure.origin()));
  if (message.empty()) message = DEFAULT_WAIT_MESSAGE;
  return std::make_pair(secs, std::move(message));
}

bool rate_limited(const qv::Error& failure) { return failure.status() == 429 || failure.reason() == "rate_limited"; }

bool counts_towards_breaker(const qv::Error& failure) {
  // Failures that already lead to a hold or a wait, or are rate limits, are taken out first, so
  // that they do not trip the breaker as well.
  if (hold_for(failure) || waiting_from(failure) || rate_limited(failure)) return false;
  return breaker::needs_the_user(breaker::failure_class(failure));
}

// Not the same set as `hold_for`: TooLarge and Config belong here without a hold, OtherWorkspace
// is not listed although it has one, and "unknown_repo" counts with any status.
bool needs_manual_action(const qv::Error& failure) {
  switch (failure.kind()) {
    case qv::ErrorKind::SignedOut:
    case qv::ErrorKind::TooLarge:
    case qv::ErrorKind::Config: return true;
    default: return unknown_repo(failure);
  }
}

// Joins five values into one text that is compared only for equality. Unreadable parts stay empty,
// so with neither credentials nor settings the result is "||||". The token itself is left out:
// refreshing it changes nothing while its claims stay the same.
std::string account_fingerprint(const std::filesystem::path& repo) {
  std::string gateway, user, org;
  auto nonempty = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  if (auto doc = config::read_credentials()) {
    const auto token = json::get_string(*doc, "auth_token");
    auto claim = [&](const char* name) -> std::string {
      if (!nonempty(token)) return {};
      return keys::jwt_claim(*token, name).value_or("");
    };
    if (auto g = json::get_string(*doc, "gateway_url"); nonempty(g)) gateway = *g;
    // The file's own member wins; an empty one counts as absent and falls back to the token's
    // claim.
    if (auto u = json::get_string(*doc, "user_id"); nonempty(u)) user = *u;
    else user = claim("sub");
    if (auto o = json::get_string(*doc, "org_id"); nonempty(o)) org = *o;
    else org = claim("org_id");
  }
  std::string repo_id, repo_org;
  if (auto cfg = config::SyncConfig::load(repo); cfg.ok()) {
    repo_id = cfg->repo_id;
    repo_org = cfg->org_id.value_or("");
  }
  return gateway + "|" + user + "|" + org + "|" + repo_id + "|" + repo_org;
}

std::optional<std::string> server_of(const std::filesystem::path& repo) {
  auto cfg = config::SyncConfig::load(repo);
  if (!cfg.ok()) return std::nullopt;
  return cfg->api_url;
}

AccountNow read_account_now(const std::vector<std::string>& stamped_repos) {
  AccountNow now;
  now.creds = creds_stamp();
  for (const auto& repo : stamped_repos) now.fingerprints.emplace(repo, account_fingerprint(repo));
  return now;
}

// Holds with a credentials stamp are left out because one file stamp serves them all. A repository
// may occur twice; the map in the snapshot keeps one entry.
std::vector<std::string> stamped_repos(const HoldMap& holds) {
  std::vector<std::string> out;
  for (const auto& [key, hold] : holds) {
    if (const auto* reg = std::get_if<RegistrationStamp>(&hold.stamp)) out.push_back(reg->repo);
  }
  return out;
}

bool stamp_matches(const HoldStamp& stamp, const AccountNow& now) {
  if (const auto* reg = std::get_if<RegistrationStamp>(&stamp)) {
    auto it = now.fingerprints.find(reg->repo);
    // A repository missing from the snapshot counts as unchanged, so a hold added after the
    // snapshot was taken is not lifted for lack of data.
    return it == now.fingerprints.end() || it->second == reg->fingerprint;
  }
  return std::get<std::optional<CredsStamp>>(stamp) == now.creds;
}

// A changed account lifts the hold before its time is up; without a time limit, only such a change
// does.
bool hold_lifted(const AccountHold& hold, const AccountNow& now, Instant at) {
  if (!stamp_matches(hold.stamp, now)) return true;
  return hold.until && at >= *hold.until;
}

void retry_now(StateMap& map, const std::string& repo) {
  // The map's lock is taken before the hold table's and kept to the end, while the table's lasts
  // only for the erase. Code that needs both must keep this order or risk a deadlock.
  auto locked = map.lock();
  hold_table::ACCOUNT_HOLDS().lock()->erase("repo:" + repo);
  if (RepoState* s = locked.find(repo)) {
    s->last_failure_class.reset();
    s->failures_in_a_row = 0;
  }
}

}  // namespace sync_daemon
