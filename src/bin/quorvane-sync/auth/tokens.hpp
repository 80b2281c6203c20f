#pragma once
// What one upload needs to authenticate: changed in place by token refresh and by credential
// rotation during that upload.

#include <optional>
#include <string>

#include "bin/quorvane-sync/config/config.hpp"

namespace auth {

struct Tokens {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> oauth_client_id;

  // The repository's effective token (keys::effective_token) with the refresh token and client
  // id of the machine's sign-in for its service, else the registry entry's own.
  static Tokens for_config(const config::SyncConfig& cfg);

  bool operator==(const Tokens&) const = default;
};

}  // namespace auth
