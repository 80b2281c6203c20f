#include "bin/quorvane-sync/cli/report_commands.hpp"

#include <chrono>
#include <cstdio>

#include "bin/quorvane-sync/cli/wake.hpp"
#include "bin/quorvane-sync/client/daemon_client.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/integration/purge.hpp"
#include "util/json.hpp"

namespace report_commands {

namespace {

constexpr std::chrono::milliseconds STATUS_TIMEOUT{10000};

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

qv::Result<void> status() {
  auto reply = daemon_client::get_from(config::daemon_addr(), "/status", STATUS_TIMEOUT);
  if (!reply) {
    return std::move(reply).error().context(
        "daemon unreachable \u2014 start it with `quorvane-sync daemon`, or open a repo with the Quorvane extension "
        "installed");
  }
  const qv::Json body = QV_TRY_CTX(json::parse(*reply), "daemon /status reply");
  print_line(json::pretty(body));
  return {};
}

std::string recommendations_text(const std::vector<recommend::Recommendation>& list) {
  // The members keep this order, which a sorted-key object would lose.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : list) {
    nlohmann::ordered_json item;
    item["slug"] = r.slug;
    if (r.host) item["host"] = *r.host;
    item["reasons"] = r.reasons;
    item["weight"] = r.weight;
    out.push_back(std::move(item));
  }
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

qv::Result<void> recommend(const std::filesystem::path& repo) {
  const std::filesystem::path root = QV_TRY(wake::repo_path(repo));
  const auto own = gitstate::remote_url(root);
  print_line(recommendations_text(recommend::scan(root, own)));
  return {};
}

int purge(bool json) {
  const purge::PurgeReport report = purge::purge_all();
  print_line(json ? json::compact(report.to_json()) : report.render());
  return report.failed.empty() ? 0 : 1;
}

}  // namespace report_commands
