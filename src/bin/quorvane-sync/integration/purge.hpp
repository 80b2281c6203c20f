#pragma once
// Leaving the machine clean: `purge_all` stops the daemons, asks the service to revoke the stored
// credentials and removes every local trace of the product (state, login entry, git hooks, agent
// and editor traces, program copies), putting back what it moved aside. It never fails as a
// whole: every problem becomes a line of its report and the next step runs.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace purge {

// What a purge did, line by line, in the order of its steps.
struct PurgeReport {
  std::vector<std::string> removed;  // deleted or rewritten
  std::vector<std::string> skipped;  // left in place, with the reason
  std::vector<std::string> failed;   // removal or rewrite failed, with the error text

  // The header "Quorvane purge: N removed, N skipped, N failed", then "  removed  ...",
  // "  skipped  ..." and "  FAILED   ..." lines, joined with "\n", no final line break.
  std::string render() const;
  // {"failed": [...], "removed": [...], "skipped": [...]}.
  qv::Json to_json() const;
};

// Bounds of the revocation step: each request, and the time after which no further secret is
// sent (the step ends at most one request time-out after it).
struct RevokeLimits {
  std::chrono::milliseconds request_timeout{3000};
  std::chrono::milliseconds deadline{6000};
};

// Removes every local trace under the home folder and revokes the stored credentials at the
// service. Blocks while the steps run (the revocation alone up to about nine seconds).
PurgeReport purge_all();
// The same with other revocation bounds (tests).
PurgeReport purge_all(const RevokeLimits& limits);

// Deletes one file or folder (a folder with everything in it; links, at the path or inside, are
// removed as links and never followed). A missing path writes no line; a dangling link counts as
// present. Success appends "{label}: {path}" to `removed`, failure "{path}: {error}" to `failed`.
void remove(PurgeReport& report, const std::filesystem::path& path, std::string_view label);

// The names of a folder's entries in listing order (lossy UTF-8); none when it cannot be listed.
std::vector<std::string> entries(const std::filesystem::path& folder);

// Whether the process `pid` is a sync daemon of this program: owned by this user, its first
// argument "daemon", and its executable this program's own file or one of the product's copies
// under the home folder (the managed copy, the PATH shim's target, an editor extension's copy).
bool is_own_daemon(long pid);

// Asks `pgrep -f "quorvane-sync daemon"` for candidates and runs `kill -9` on each one that
// `is_own_daemon` accepts, never on this process. Returns how many were signalled.
size_t kill_other_daemons();

// The registered repositories of the registry and then of the legacy registry, each in byte
// order, without repeats; only absolute paths.
std::vector<std::filesystem::path> registered_repos();

// Asks the service to revoke the refresh token and API keys of the machine credentials; one
// `removed` or `skipped` line, or none when there is nothing to revoke. Credentials only go over
// https or to a loopback address.
void revoke_credentials(PurgeReport& report, const RevokeLimits& limits);

}  // namespace purge
