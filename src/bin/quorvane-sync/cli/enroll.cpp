#include "bin/quorvane-sync/cli/enroll.hpp"

#include <cstdio>
#include <system_error>

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/cli/wake.hpp"
#include "bin/quorvane-sync/client/daemon_client.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "bin/quorvane-sync/config/repo_identity.hpp"
#include "bin/quorvane-sync/integration/hooks.hpp"
#include "bin/quorvane-sync/jobs/syncjob.hpp"
#include "bin/quorvane-sync/register/registration.hpp"
#include "extract/manifest.hpp"
#include "identity/repo_key.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace enroll {

namespace fs = std::filesystem;

namespace {

// Stores the sign-in given on the command line. The API key of the present sign-in is kept only
// when that sign-in is for the same service: a key one service issued is never sent to another.
qv::Result<void> store_sign_in(const std::string& api_url, const InitOneOpts& opts) {
  const auto present = config::MachineCreds::load();
  config::MachineCreds next;
  next.gateway_url = api_url;
  next.auth_token = opts.token;
  next.refresh_token = opts.refresh_token;
  next.oauth_client_id = opts.client_id;
  if (present && auth::same_server(present->gateway_url, api_url)) next.api_key = present->api_key;
  QV_TRY(config::MachineCreds::store(next));
  std::fprintf(stderr, "quorvane-sync: credentials stored in %s\n", config::credentials_path().c_str());
  return {};
}

// The repository id the registry holds under `key` now, if any.
std::optional<std::string> registered_id(const qv::Json& registry, const std::string& key) {
  auto it = registry.find(key);
  if (it == registry.end()) return std::nullopt;
  return json::get_string(*it, "repo_id");
}

// The first sync: the daemon queues it when it runs; otherwise it runs here.
qv::Result<void> first_sync(const fs::path& folder) {
  if (daemon_client::post_daemon("/register", {{"repo", utf8::lossy(folder.native())}}).ok()) {
    std::fprintf(stderr, "quorvane-sync: daemon notified — initial ingest queued\n");
    return {};
  }
  std::fprintf(stderr, "quorvane-sync: daemon not running — running initial sync inline\n");
  wake::report(QV_TRY(syncjob::run_sync(config::RepoIdentity::resolve(folder), std::nullopt)));
  return {};
}

}  // namespace

qv::Result<void> init_one(const fs::path& folder, const InitOneOpts& opts) {
  const std::string api_url(text::trim_trailing_slashes(opts.api_url.value_or(config::default_api_url())));
  // A registry this program cannot read is never replaced by one holding only the new entry, and
  // nothing is registered with the service that could not be recorded.
  QV_TRY(config::read_registry_json());

  if (opts.token || opts.refresh_token) QV_TRY(store_sign_in(api_url, opts));

  registration::Registered id;
  if (opts.repo_id) {
    id.repo_id = *opts.repo_id;
  } else {
    id = QV_TRY(registration::register_repo(api_url, folder));
  }

  config::SyncConfig entry;
  entry.repo_id = id.repo_id;
  entry.org_id = id.org_id;
  entry.api_url = api_url;
  entry.oauth_client_id = opts.client_id;
  entry.sync_git_state = opts.sync_git_state;
  entry.include_ignored = opts.include_ignored;

  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) resolved = folder;
  const std::string key = repo_key::canonical_key(resolved);

  // State kept before the repository had an id goes to the previous id's bucket, before the
  // entry naming the new id replaces it.
  if (auto registry = config::read_registry_json(); registry.ok()) {
    auto previous = registered_id(*registry, key);
    if (previous && *previous != entry.repo_id) manifest::adopt_legacy_state(resolved, *previous);
  }
  QV_TRY(config::put_repo_entry(key, entry));

  if (!keys::effective_token(entry)) {
    std::fprintf(stderr,
                 "quorvane-sync: WARNING — no credential configured; pushes will be rejected. Sign in from the "
                 "editor extension, or pass --token.\n");
  }
  std::fprintf(stderr, "quorvane-sync: registered %s as repo %s (config in ~/.quorvane/sync-repos.json)\n",
               folder.c_str(), entry.repo_id.c_str());

  if (!opts.no_hooks) {
    if (auto hooked = hooks::install(folder); !hooked.ok()) {
      std::fprintf(stderr, "quorvane-sync: hook install skipped: %s\n", hooked.error().message().c_str());
    }
  }
  return first_sync(folder);
}

}  // namespace enroll
