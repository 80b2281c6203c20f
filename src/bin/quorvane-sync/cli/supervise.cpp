#include "bin/quorvane-sync/cli/supervise.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/quorvane-sync/client/daemon_client.hpp"
#include "bin/quorvane-sync/client/supervisor.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "bin/quorvane-sync/integration/agents.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace supervise {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

namespace {

constexpr std::chrono::milliseconds REQUEST_TIMEOUT{5000};

constexpr const char* NO_CONFIG_NOTE =
    "no sync config for this repo — run `quorvane-sync init`, or Sign In from the editor extension, or POST "
    "/v1/codesync/bootstrap";
constexpr const char* UNREACHABLE_NOTE =
    "daemon not reachable — start it with `quorvane-sync daemon`, or open a repo with the Quorvane extension "
    "installed";

struct Report {
  bool ok = false;
  std::string repo;
  bool registered = false;
  bool reachable = false;
  bool started = false;
  std::string addr;
  std::optional<std::string> repo_id, api_url, branch, commit_sha;
  bool catchup_queued = false;
  std::optional<agents::InstallReport> agents;  // present when agents were wired in this run
  std::vector<std::string> notes;
  std::optional<std::string> error;
};

Ordered text_or_null(const std::optional<std::string>& s) { return s ? Ordered(*s) : Ordered(nullptr); }

std::string render_json(const Report& r) {
  Ordered doc;
  doc["ok"] = r.ok;
  doc["repo"] = r.repo;
  doc["registered"] = r.registered;
  doc["daemon"] = Ordered{{"reachable", r.reachable}, {"started", r.started}, {"addr", r.addr}};
  Ordered sync;
  sync["has_config"] = r.registered;
  sync["repo_id"] = text_or_null(r.repo_id);
  sync["api_url"] = text_or_null(r.api_url);
  sync["catchup_queued"] = r.catchup_queued;
  sync["branch"] = text_or_null(r.branch);
  sync["commit_sha"] = text_or_null(r.commit_sha);
  doc["sync"] = std::move(sync);
  if (r.agents) {
    doc["agents"] = Ordered{{"path_shim", r.agents->path_shim},
                            {"git_hooks", r.agents->git_hooks},
                            {"claude", text_or_null(r.agents->claude)},
                            {"codex", text_or_null(r.agents->codex)}};
  } else {
    doc["agents"] = nullptr;
  }
  doc["notes"] = r.notes;
  if (r.error) doc["error"] = *r.error;
  return doc.dump(2, ' ', false, Ordered::error_handler_t::replace) + "\n";
}

std::string render_text(const Report& r) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "quorvane-sync supervise: " + std::string(r.ok ? "ok" : "degraded") + " repo=" + r.repo + "\n";
  out += "  daemon reachable=" + std::string(flag(r.reachable)) + " started=" + flag(r.started) + " @" + r.addr + "\n";
  out += "  sync config=" + std::string(flag(r.registered)) + " catchup=" + flag(r.catchup_queued) +
         " repo_id=" + r.repo_id.value_or("-") + "\n";
  for (const auto& n : r.notes) out += "  note: " + n + "\n";
  if (r.error) out += "  error: " + *r.error + "\n";
  return out;
}

fs::path start_folder(const fs::path& repo) {
  std::error_code ec;
  if (!fs::exists(repo, ec)) return repo;
  fs::path c = fs::canonical(repo, ec);
  return ec ? repo : c;
}

void fill(Report& r, const fs::path& top, const cli::Supervise& opts) {
  r.repo = utf8::lossy(top.native());
  auto cfg = config::SyncConfig::load(top);
  const gitstate::GitSnapshot snap = gitstate::snapshot(top);
  r.branch = snap.branch;
  r.commit_sha = snap.head;

  r.reachable = supervisor::daemon_healthz();
  if (!r.reachable && opts.start_daemon && !opts.no_start_daemon) {
    if (auto s = supervisor::spawn_daemon_with(); s.ok()) {
      r.notes.push_back("started quorvane-sync daemon");
      r.reachable = r.started = true;
    } else {
      r.notes.push_back("daemon start failed: " + s.error().message());
    }
  }

  if (!cfg.ok()) {
    r.notes.push_back(NO_CONFIG_NOTE);
    return;
  }
  r.registered = true;
  r.repo_id = cfg->repo_id;
  r.api_url = cfg->api_url;
  if (!r.reachable) {
    r.notes.push_back(UNREACHABLE_NOTE);
  } else if (auto reg = daemon_client::post_to(r.addr, "/register", {{"repo", r.repo}}, REQUEST_TIMEOUT); !reg.ok()) {
    const qv::Error err = std::move(reg).error().context("POST /register");
    r.notes.push_back("register/catchup failed: " + err.message());
  } else {
    // The catch-up itself: the daemon queues a full pass whatever this answer says.
    (void)daemon_client::post_to(r.addr, "/notify", {{"paths", qv::Json::array()}, {"repo", r.repo}},
                                 REQUEST_TIMEOUT);
    r.catchup_queued = true;
  }
  if (!opts.install_agents) return;
  if (auto wired = agents::connect(top); !wired.ok()) {
    r.notes.push_back("agent install skipped: " + wired.error().message());
  } else {
    r.notes.insert(r.notes.end(), wired->notes.begin(), wired->notes.end());
    r.agents = std::move(*wired);
  }
}

}  // namespace

qv::Result<fs::path> top_folder(const fs::path& start) {
  proc::Options po;
  po.cwd = start;
  po.discard_stderr = true;
  if (auto out = proc::run({"git", "rev-parse", "--show-toplevel"}, po); out.ok() && out->success()) {
    const std::string_view t = text::trim(out->out);
    if (!t.empty()) return fs::path(utf8::lossy(t));
  }
  std::error_code ec;
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (fs::exists(fs::symlink_status(dir / ".git", ec))) return dir;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
  }
  return qv::fail("no git repo found from " + utf8::lossy(start.native()));
}

int run(const cli::Supervise& opts) {
  Report r;
  r.addr = config::daemon_addr();
  const fs::path start = start_folder(opts.repo);
  if (auto top = top_folder(start); !top.ok()) {
    r.repo = utf8::lossy(opts.repo.native());
    r.error = top.error().message();
  } else {
    fill(r, *top, opts);
    r.ok = r.registered && r.reachable && r.catchup_queued;
    if (!r.ok) r.error = !r.registered ? "repo not registered" : !r.reachable ? "daemon unreachable" : "catch-up not queued";
  }
  if (opts.json) {
    const std::string doc = render_json(r);
    std::fputs(doc.c_str(), stdout);
  } else {
    const std::string text = render_text(r);
    std::fputs(text.c_str(), stderr);
  }
  std::fflush(stdout);
  return r.ok ? 0 : 1;
}

}  // namespace supervise
