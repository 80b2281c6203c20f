#pragma once
// Registering one repository folder of this machine for sync: the service URL, a credential
// given on the command line, the id from the graph service (unless one was given), the registry
// entry, the git hooks, and the first sync (through the daemon when one runs, else here). Every
// registration of the command line ends here.

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace enroll {

// The options of one registration.
struct InitOneOpts {
  std::optional<std::string> api_url;        // service base URL (else QUORVANE_API_URL or the default)
  std::optional<std::string> token;          // access token to store as the machine's sign-in
  std::optional<std::string> refresh_token;  // refresh token to store with it
  std::optional<std::string> client_id;      // OAuth client id
  std::optional<std::string> repo_id;        // id to use instead of asking the service
  bool sync_git_state = false;
  bool include_ignored = false;
  bool no_hooks = false;
};

// Registers `folder`, used as passed in messages, the service request, the hooks and the first
// sync. An unreadable registry is refused before anything is sent or stored. Once the registry
// holds the entry the registration is in force: a failed hook install is only reported, and only
// a failed in-process first sync is an error after that.
qv::Result<void> init_one(const std::filesystem::path& folder, const InitOneOpts& opts);

}  // namespace enroll
