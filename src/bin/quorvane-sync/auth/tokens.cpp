/*
 * Gathers one upload's credentials from a single read of the credentials file, so every field is
 * judged against the same sign-in.
 */
#include "bin/quorvane-sync/auth/tokens.hpp"

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"

namespace auth {

Tokens Tokens::for_config(const config::SyncConfig& cfg) {
  const config::CredsFile file = config::CredsFile::load();
  Tokens t;
  t.access_token = keys::effective_token_from(cfg, file);
  const config::MachineCreds* creds = keys::creds_for(file, cfg.api_url);
  // Each field falls back on its own: a sign-in lacking a refresh token still supplies its client
  // id.
  t.refresh_token = creds && creds->refresh_token ? creds->refresh_token : cfg.refresh_token;
  t.oauth_client_id = creds && creds->oauth_client_id ? creds->oauth_client_id : cfg.oauth_client_id;
  return t;
}

}  // namespace auth
