/*
 * Keeps the API keys of this machine's workspaces usable from a background thread. Each cycle
 * gathers the workspaces, then checks, issues or replaces one key for each through the keys
 * functions, which hold the shared state.
 */
#include "bin/quorvane-sync/auth/key_check.hpp"

#include <set>
#include <thread>

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"

namespace key_check {

using namespace std::chrono_literals;

namespace {

using text::nonempty;

}  // namespace

void run_once() {
  if (keys::pinned_token()) return;
  const auto file = config::CredsFile::load();
  const auto& creds = file.creds;
  if (!creds || (!creds->auth_token && !creds->refresh_token)) return;
  const std::string gateway(text::trim_trailing_slashes(creds->gateway_url));
  const std::optional<std::string> own = file.session ? nonempty(file.session->org_id) : std::nullopt;
  // std::optional orders "no workspace" before every id, and ids bytewise.
  std::set<std::optional<std::string>> workspaces{own};
  for (const auto& repo : config::registered_repos()) {
    auto cfg = config::SyncConfig::load(repo);
    // Only repositories that sync to the signed-in service count, since its sign-in is what
    // obtains their keys.
    if (!cfg || cfg->sync_disabled || text::trim_trailing_slashes(cfg->api_url) != gateway) continue;
    auto ws = nonempty(cfg->org_id);
    // A repository without a workspace falls under the sign-in's own; the set folds several
    // repositories of one workspace into one check.
    workspaces.insert(ws ? ws : own);
  }
  for (const auto& ws : workspaces) {
    auto key = keys::held_key(gateway, ws);
    if (!key) {
      (void)keys::renew_key(gateway, ws, std::nullopt);
      continue;
    }
    switch (keys::check_key(gateway, *key, ws)) {
      case keys::KeyCheck::Usable:
        keys::mark_verified(*key);
        break;
      case keys::KeyCheck::Refused:
        keys::forget_verified(*key);
        (void)keys::renew_key(gateway, ws, key);
        break;
      case keys::KeyCheck::Undecided:
        // No clear answer, so the key and its verified mark stay as they are until the next cycle.
        break;
    }
  }
}

void key_check_loop(std::stop_token stop) {
  // Returns true when a stop arrives during the wait.
  if (qv::stopped_within(stop, 5s)) return;
  do {
    run_once();
  } while (!qv::stopped_within(stop, 300s));
}

std::jthread start() { return std::jthread(key_check_loop); }

}  // namespace key_check
