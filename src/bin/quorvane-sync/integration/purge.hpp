#pragma once
// Leaving the machine clean: `purge_all` stops the daemons, asks the service to revoke the stored
// credentials and removes every local trace of the product (state, login entry, git hooks, agent
// and editor traces, program copies), putting back what it moved aside. It never fails as a
// whole: every problem becomes a line of its report and the next step runs.

#include <chrono>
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

}  // namespace purge
