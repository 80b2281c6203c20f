#include "bin/quorvane-sync/daemon/holds.hpp"

#include <sys/stat.h>

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/upload/breaker.hpp"
#include "config/config.hpp"
#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace sync_daemon {

namespace hold_table {
Table& ACCOUNT_HOLDS() {
  static Table t;
  return t;
}
}  // namespace hold_table

namespace rebind_tried {
Set& TRIED() {
  static Set s;
  return s;
}
}  // namespace rebind_tried

std::optional<CredsStamp> creds_stamp() {
  const auto file = repo_key::state_home() / "credentials.json";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return std::nullopt;
  return CredsStamp{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                    static_cast<uint64_t>(st.st_size)};
}

std::optional<HoldPlan> hold_for(std::string_view failure) {
  constexpr std::string_view OTHER_WORKSPACE = "belongs to another workspace";
  if (auto at = failure.find(OTHER_WORKSPACE); at != std::string_view::npos) {
    std::string_view from = failure;
    if (auto repo = failure.substr(0, at).rfind("this repo"); repo != std::string_view::npos)
      from = failure.substr(repo);
    return HoldPlan{std::string(text::trim(from)), std::nullopt, "sign_in", true, false};
  }
  const std::string lower = text::ascii_lower(failure);
  if (text::contains(lower, "sign in again") || text::contains(lower, "not signed in"))
    return HoldPlan{std::string(SIGN_IN_HOLD_TEXT), std::nullopt, "sign_in", false, false};
  if (text::contains(failure, "(404) unknown_repo"))
    return HoldPlan{std::string(UNKNOWN_REPO_HOLD_TEXT), UNKNOWN_REPO_HOLD_LIMIT, "register", true, true};
  return std::nullopt;
}

std::optional<std::pair<uint64_t, std::string>> waiting_from(std::string_view failure) {
  constexpr std::string_view MARKER = "quorvane-waiting:graph_migrating:";
  if (failure.size() <= 32 || !failure.starts_with(MARKER)) return std::nullopt;
  std::string_view rest = failure.substr(MARKER.size());
  uint64_t secs = 30;
  std::string_view message = rest;
  if (auto sep = rest.find(": "); sep != std::string_view::npos) {
    if (auto n = text::parse_u64(text::trim(rest.substr(0, sep)))) secs = std::clamp<uint64_t>(*n, 5, 600);
    message = rest.substr(sep + 2);
  }
  message = text::trim(message);
  if (message.empty()) message = DEFAULT_WAIT_MESSAGE;
  return std::make_pair(secs, std::string(message));
}

bool counts_towards_breaker(std::string_view failure) {
  if (hold_for(failure) || waiting_from(failure)) return false;
  const std::string lower = text::ascii_lower(failure);
  for (std::string_view phrase : {"(429)", "status code 429", "rate_limited", "rate limit", "too many requests"}) {
    if (text::contains(lower, phrase)) return false;
  }
  return breaker::needs_the_user(breaker::failure_class(failure));
}

std::string account_fingerprint(const std::filesystem::path& repo) {
  std::string gateway, user, org;
  auto nonempty = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  if (auto text = files::read_file(repo_key::state_home() / "credentials.json"); text.ok()) {
    if (auto doc = json::parse(*text); doc.ok() && doc->is_object()) {
      const auto token = json::get_string(*doc, "auth_token");
      auto claim = [&](const char* name) -> std::string {
        if (!nonempty(token)) return {};
        return keys::jwt_claim(*token, name).value_or("");
      };
      if (auto g = json::get_string(*doc, "gateway_url"); nonempty(g)) gateway = *g;
      if (auto u = json::get_string(*doc, "user_id"); nonempty(u)) user = *u;
      else user = claim("sub");
      if (auto o = json::get_string(*doc, "org_id"); nonempty(o)) org = *o;
      else org = claim("org_id");
    }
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

bool stamp_matches(const HoldStamp& stamp, const std::optional<CredsStamp>& current_creds) {
  if (const auto* reg = std::get_if<RegistrationStamp>(&stamp)) return account_fingerprint(reg->repo) == reg->fingerprint;
  return std::get<std::optional<CredsStamp>>(stamp) == current_creds;
}

bool hold_lifted(const AccountHold& hold, const std::optional<CredsStamp>& current_creds, Instant at) {
  if (!stamp_matches(hold.stamp, current_creds)) return true;
  return hold.until && at >= *hold.until;
}

void retry_now(StateMap& map, const std::string& repo) {
  auto locked = map.lock();
  {
    auto& table = hold_table::ACCOUNT_HOLDS();
    std::lock_guard hold_lock(table.mu);
    table.holds.erase("repo:" + repo);
  }
  if (RepoState* s = locked.find(repo)) {
    s->last_failure_class.reset();
    s->failures_in_a_row = 0;
  }
}

}  // namespace sync_daemon
