#include "bin/quorvane-sync/auth/refresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "identity/repo_key.hpp"
#include "net/base64.hpp"
#include "util/files.hpp"
#include "util/guarded.hpp"
#include "util/secure_random.hpp"
#include "util/text.hpp"

namespace auth {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto SIGN_IN_TIMEOUT = 15s;

// The file's content, or none when it cannot be read.
std::optional<std::string> read_small(const fs::path& p) {
  auto r = files::read_file(p);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

enum class Age { Fresh, Stale, Gone, Unknown };

Age lock_age(const fs::path& p) {
  struct stat st {};
  // The entry itself, not what it may point to: a dangling link in the lock's place exists for
  // the exclusive create, and following it would report the lock gone again and again.
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Age::Gone : Age::Unknown;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t age_ns = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1000000000LL +
                   (now.tv_nsec - st.st_mtim.tv_nsec);
  // A time in the future cannot come from a live holder on this clock: a lock left by a clock
  // that has since been set back would otherwise block every refresh until that time.
  if (age_ns < 0) return Age::Stale;
  return age_ns >= std::chrono::nanoseconds(LOCK_STALE_AFTER).count() ? Age::Stale : Age::Fresh;
}

// Removes a stale lock without ever removing a fresh one that another waiter has just created:
// the file is first moved aside, and put back when what was moved is not the stale lock seen.
// False when nothing could be moved (the entry is not a readable file, or the folder refuses):
// the caller then waits as for a busy lock instead of retrying at once for ever.
bool take_over_stale(const fs::path& p) {
  auto seen = read_small(p);
  if (!seen) return lock_age(p) == Age::Gone;  // released meanwhile: try again at once
  fs::path aside = p;
  aside += ".stale." + secure_random::hex(6);
  if (::rename(p.c_str(), aside.c_str()) != 0) return errno == ENOENT;
  auto moved = read_small(aside);
  if (moved && *moved == *seen && lock_age(aside) == Age::Stale) {
    ::unlink(aside.c_str());
    return true;
  }
  // link() fails when the slot has been taken meanwhile; the moved lock is then lost, as it
  // would be with a plain unlink.
  ::link(aside.c_str(), p.c_str());
  ::unlink(aside.c_str());
  return true;
}

}  // namespace

namespace {
qv::Guarded<PauseHook>& pause_hook() {
  static qv::Guarded<PauseHook> hook;
  return hook;
}
}  // namespace

void pause_for(std::chrono::milliseconds d) {
  const PauseHook hook = *pause_hook().lock();
  if (hook) hook(d);
  else std::this_thread::sleep_for(d);
}

PauseHook set_pause_hook(PauseHook hook) {
  std::swap(*pause_hook().lock(), hook);
  return hook;
}

const char* to_string(RefreshOutcome o) {
  switch (o) {
    case RefreshOutcome::Refreshed: return "Refreshed";
    case RefreshOutcome::Unreachable: return "Unreachable";
    case RefreshOutcome::Rejected: return "Rejected";
  }
  return "?";
}


bool same_server(std::string_view a, std::string_view b) {
  return text::trim_trailing_slashes(a) == text::trim_trailing_slashes(b);
}

std::optional<qv::Json> jwt_payload(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  size_t second = rest.find('.');
  std::string_view seg = second == std::string_view::npos ? rest : rest.substr(0, second);
  while (!seg.empty() && seg.back() == '=') seg.remove_suffix(1);
  auto raw = base64::decode_url_nopad(seg);
  if (!raw) return std::nullopt;
  auto doc = json::parse(*raw);
  if (!doc) return std::nullopt;
  return std::move(doc).value();
}

std::optional<int64_t> jwt_exp_epoch_secs(std::string_view token) {
  auto payload = jwt_payload(token);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find("exp");
  if (it == payload->end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

namespace {
bool near_expiry(const std::optional<config::MachineCreds>& creds) {
  if (!creds || !creds->auth_token) return false;
  auto exp = jwt_exp_epoch_secs(*creds->auth_token);
  if (!exp) return false;
  return *exp - static_cast<int64_t>(std::time(nullptr)) < 900;
}
}  // namespace

bool machine_token_near_expiry() {
  if (auto kept = unstored_sign_in()) return near_expiry(kept);
  return near_expiry(config::MachineCreds::load());
}

fs::path refresh_lock_path() { return repo_key::state_home() / "credentials.refresh.lock"; }

RefreshLock::RefreshLock(fs::path path, std::string content)
    : path_(std::move(path)), content_(std::move(content)), held_(true) {}

RefreshLock::RefreshLock(RefreshLock&& o) noexcept
    : path_(std::move(o.path_)), content_(std::move(o.content_)), held_(o.held_) {
  o.held_ = false;
}

RefreshLock& RefreshLock::operator=(RefreshLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    content_ = std::move(o.content_);
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

RefreshLock::~RefreshLock() { release(); }

void RefreshLock::release() {
  if (!held_) return;
  held_ = false;
  auto now = read_small(path_);
  if (now && *now == content_) ::unlink(path_.c_str());
}

std::optional<RefreshLock> acquire_refresh_lock(std::chrono::milliseconds max_wait) {
  const fs::path path = refresh_lock_path();
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  (void)files::create_dirs(path.parent_path());
  const std::string content = std::to_string(::getpid()) + " quorvane-sync " + secure_random::hex(16);
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A lock that holds only part of its owner text cannot be told apart from another holder's
      // or released as this one's: it is removed, and the refresh goes on without a lock.
      const bool whole = files::write_all(fd, content).ok();
      if (::close(fd) != 0 || !whole) {
        ::unlink(path.c_str());
        return std::nullopt;
      }
      return RefreshLock(path, content);
    }
    if (errno != EEXIST) return std::nullopt;
    Age age = lock_age(path);
    if (age == Age::Gone) continue;
    if (age == Age::Stale && take_over_stale(path)) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string limit = text::duration_text(max_wait);
      std::fprintf(stderr, "quorvane-sync: token refresh lock busy for %s; refreshing without it\n", limit.c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::variant<NewTokens, RefreshOutcome> refresh_token_request(net::Agent& agent, std::string_view gateway,
                                                              std::string_view refresh_token,
                                                              std::string_view client_id) {
  static constexpr std::chrono::milliseconds DELAYS[] = {0ms, 500ms, 2000ms};
  const std::string url = std::string(gateway) + "/oauth/token";
  const net::Headers fields = {{"grant_type", "refresh_token"},
                               {"refresh_token", std::string(refresh_token)},
                               {"client_id", std::string(client_id)}};
  for (auto delay : DELAYS) {
    if (delay.count() > 0) pause_for(delay);
    auto reply = agent.post_form(url, fields);
    if (!reply) continue;
    if (reply->status < 400) {
      auto doc = json::parse(reply->body);
      if (!doc) continue;
      auto access = json::get_string(*doc, "access_token");
      if (!access) continue;
      return NewTokens{*access, json::get_string(*doc, "refresh_token")};
    }
    if (reply->status >= 500 || reply->status == 408 || reply->status == 429) continue;
    return RefreshOutcome::Rejected;
  }
  return RefreshOutcome::Unreachable;
}

namespace {

// A refreshed sign-in that the credentials file could not take, kept for this process, with the
// access token the file still holds meanwhile: spent, never adopted. Never destroyed, since
// threads may still refresh while the process ends.
struct Unstored {
  std::optional<config::MachineCreds> creds;
  std::optional<std::string> spent_in_file;
};
qv::Guarded<Unstored>& unstored() {
  static auto* cell = new qv::Guarded<Unstored>;
  return *cell;
}

// Stores a refreshed sign-in. When the file cannot take it (a read-only or full ~/.quorvane),
// the file still holds the refresh token that was just spent: the rotated tokens are kept for
// this process, and the user is told to sign in again instead of being told all is well.
bool store_refreshed(const config::MachineCreds& next) {
  auto stored = config::MachineCreds::store(next);
  if (stored.ok()) {
    *unstored().lock() = Unstored{};
    return true;
  }
  auto before = config::MachineCreds::load();
  *unstored().lock() = Unstored{next, before ? before->auth_token : std::nullopt};
  std::fprintf(stderr,
               "quorvane-sync: the access token was refreshed but could not be stored (%s); this process keeps "
               "using it, but the stored sign-in can no longer be refreshed: sign in again\n",
               stored.error().to_string().c_str());
  return false;
}

}  // namespace

std::optional<config::MachineCreds> unstored_sign_in() { return unstored().lock()->creds; }

bool adopt_rotated(std::string_view gateway, Tokens& tokens) {
  // Both halves from one look: the spent token belongs to the sign-in kept with it.
  const Unstored held = *unstored().lock();
  std::optional<std::string> spent;
  if (const auto& kept = held.creds; kept && text::trim_trailing_slashes(kept->gateway_url) == gateway) {
    spent = held.spent_in_file;
    if (kept->auth_token && tokens.access_token != kept->auth_token) {
      tokens.access_token = kept->auth_token;
      if (kept->refresh_token) tokens.refresh_token = kept->refresh_token;
      if (kept->oauth_client_id) tokens.oauth_client_id = kept->oauth_client_id;
      return true;
    }
  }
  auto creds = config::MachineCreds::load();
  if (creds && spent && creds->auth_token == spent) return false;
  if (!creds) return false;
  if (text::trim_trailing_slashes(creds->gateway_url) != gateway) return false;
  if (!creds->auth_token) return false;
  if (tokens.access_token && *tokens.access_token == *creds->auth_token) return false;
  tokens.access_token = creds->auth_token;
  if (creds->refresh_token) tokens.refresh_token = creds->refresh_token;
  if (creds->oauth_client_id) tokens.oauth_client_id = creds->oauth_client_id;
  std::fprintf(stderr, "quorvane-sync: adopted rotated token from ~/.quorvane/credentials.json\n");
  return true;
}

RefreshOutcome try_refresh(std::string_view base_url, Tokens& tokens) {
  if (tokens.access_token && keys::is_api_key(*tokens.access_token)) return RefreshOutcome::Rejected;
  const std::string gateway(text::trim_trailing_slashes(base_url));
  if (adopt_rotated(gateway, tokens)) return RefreshOutcome::Refreshed;
  auto lock = acquire_refresh_lock();
  if (adopt_rotated(gateway, tokens)) return RefreshOutcome::Refreshed;
  if (!tokens.refresh_token || !tokens.oauth_client_id) return RefreshOutcome::Rejected;
  auto agent = net::agent_for(gateway, SIGN_IN_TIMEOUT);
  if (!agent) {
    std::fprintf(stderr, "quorvane-sync: token refresh skipped: %s\n", agent.error().to_string().c_str());
    return RefreshOutcome::Unreachable;
  }
  auto got = refresh_token_request(*agent, gateway, *tokens.refresh_token, *tokens.oauth_client_id);
  if (auto* outcome = std::get_if<RefreshOutcome>(&got)) return *outcome;
  auto& fresh = std::get<NewTokens>(got);
  tokens.access_token = fresh.access_token;
  if (fresh.refresh_token) tokens.refresh_token = fresh.refresh_token;
  auto before = config::MachineCreds::load();
  config::MachineCreds next;
  next.gateway_url = gateway;
  next.auth_token = tokens.access_token;
  next.refresh_token = tokens.refresh_token;
  next.oauth_client_id = tokens.oauth_client_id;
  next.api_key = before ? before->api_key : std::nullopt;
  if (!store_refreshed(next)) return RefreshOutcome::Rejected;
  std::fprintf(stderr, "quorvane-sync: access token refreshed\n");
  return RefreshOutcome::Refreshed;
}

void refresh_machine_creds_if_near_expiry() {
  if (!machine_token_near_expiry()) return;
  auto lock = acquire_refresh_lock();
  // Another process may have refreshed it while this one waited for the lock.
  auto creds = config::MachineCreds::load();
  // A sign-in kept only in memory holds the live refresh token; the file's is spent.
  if (auto kept = unstored_sign_in(); kept && creds && same_server(kept->gateway_url, creds->gateway_url)) creds = kept;
  if (!near_expiry(creds) || !creds->refresh_token || !creds->oauth_client_id) return;
  auto agent = net::agent_for(creds->gateway_url, SIGN_IN_TIMEOUT);
  if (!agent) {
    std::fprintf(stderr, "quorvane-sync: token refresh skipped: %s\n", agent.error().to_string().c_str());
    return;
  }
  auto got = refresh_token_request(*agent, creds->gateway_url, *creds->refresh_token, *creds->oauth_client_id);
  auto* fresh = std::get_if<NewTokens>(&got);
  if (!fresh) return;
  config::MachineCreds next = *creds;
  next.auth_token = fresh->access_token;
  if (fresh->refresh_token) next.refresh_token = fresh->refresh_token;
  if (store_refreshed(next))
    std::fprintf(stderr, "quorvane-sync: proactively refreshed OAuth access token (near expiry)\n");
}

std::variant<std::string, RefreshOutcome> refresh_machine_session(std::string_view base_url,
                                                                  std::string_view refused_token) {
  auto creds = config::MachineCreds::load();
  if (!creds) return RefreshOutcome::Rejected;
  if (!same_server(creds->gateway_url, base_url)) return RefreshOutcome::Rejected;
  Tokens t;
  t.access_token = std::string(refused_token);
  t.refresh_token = creds->refresh_token;
  t.oauth_client_id = creds->oauth_client_id;
  auto outcome = try_refresh(base_url, t);
  if (outcome == RefreshOutcome::Refreshed && t.access_token) return *t.access_token;
  if (outcome == RefreshOutcome::Refreshed) return RefreshOutcome::Rejected;
  return outcome;
}

}  // namespace auth
