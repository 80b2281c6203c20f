#include "bin/quorvane-sync/integration/purge.hpp"

#include "bin/quorvane-sync/integration/traces.hpp"

namespace purge {

std::string PurgeReport::render() const {
  std::string out = "Quorvane purge: " + std::to_string(removed.size()) + " removed, " +
                    std::to_string(skipped.size()) + " skipped, " + std::to_string(failed.size()) + " failed";
  for (const auto& line : removed) out += "\n  removed  " + line;
  for (const auto& line : skipped) out += "\n  skipped  " + line;
  for (const auto& line : failed) out += "\n  FAILED   " + line;
  return out;
}

qv::Json PurgeReport::to_json() const {
  return qv::Json{{"failed", failed}, {"removed", removed}, {"skipped", skipped}};
}

PurgeReport purge_all() { return purge_all(RevokeLimits{}); }

PurgeReport purge_all(const RevokeLimits&) {
  PurgeReport report;
  report.failed.push_back("purge: not built into this version yet; nothing was removed");
  return report;
}

}  // namespace purge
