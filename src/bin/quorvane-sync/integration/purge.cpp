#include "bin/quorvane-sync/integration/purge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "bin/quorvane-sync/integration/autostart.hpp"
#include "bin/quorvane-sync/integration/hooks.hpp"
#include "bin/quorvane-sync/integration/made_record.hpp"
#include "bin/quorvane-sync/integration/traces.hpp"
#include "identity/repo_key.hpp"
#include "net/agent.hpp"
#include "net/proxy.hpp"
#include "util/files.hpp"
#include "util/proc.hpp"
#include "util/safe_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace purge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROGRAM = "quorvane-sync";
// Every file the purge reads itself is small; these bounds keep a stray huge file harmless.
constexpr size_t SMALL_FILE_LIMIT = size_t{16} << 20;
constexpr std::chrono::milliseconds TOOL_TIMEOUT{5000};

std::string text_of(const fs::path& p) { return utf8::lossy(p.string()); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path legacy_dir() { return repo_key::home_dir() / ".varnel"; }

std::optional<qv::Json> read_json_object(const fs::path& path) {
  auto text = safe_read::regular(path, SMALL_FILE_LIMIT);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

proc::Options tool_options() {
  proc::Options opts;
  opts.timeout = TOOL_TIMEOUT;
  opts.discard_stderr = true;
  opts.max_output = size_t{1} << 20;
  return opts;
}

// The path with its links resolved as far as it exists (a copy that is gone keeps its name).
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

// Whether `exe` is a copy of the program inside one of the product's editor extension folders.
bool is_extension_copy(const fs::path& exe) {
  if (exe.filename() != PROGRAM) return false;
  for (const auto& root : editor_roots()) {
    const fs::path rel = exe.lexically_relative(resolved(root / "extensions"));
    if (rel.empty() || *rel.begin() == "..") continue;
    if (ext_entry_matches(utf8::lossy(rel.begin()->string()))) return true;
  }
  return false;
}

// ---- steps ----

// Older versions kept a few JSON files in a ".quorvane" folder inside the repository. Anything
// else there (a user's notes, a folder, a link) is the user's: the folder then stays whole. None
// made the name itself a link or a file, so one of those is the user's too.
void remove_in_repo_folder(PurgeReport& report, const fs::path& folder) {
  std::error_code ec;
  const auto st = fs::symlink_status(folder, ec);
  if (!fs::exists(st)) return;
  bool ours = fs::is_directory(st);
  if (ours) {
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      const bool regular = fs::is_regular_file(it->symlink_status(sec));
      if (!regular || it->path().extension() != ".json") ours = false;
    }
  }
  if (ec || !ours) {
    report.skipped.push_back(text_of(folder) + ": left in place, holds non-Quorvane files");
    return;
  }
  remove(report, folder, "legacy in-repo config");
}

void clean_git_hooks(PurgeReport& report, const fs::path& repo) {
  const fs::path dir = repo / ".git" / "hooks";
  if (!is_dir(dir)) return;
  for (std::string_view name : hooks::NAMES) {
    const fs::path hook = dir / name;
    auto text = safe_read::regular(hook, SMALL_FILE_LIMIT);
    if (!text) continue;
    if (text->find(hooks::MARKER) == std::string::npos) {
      report.skipped.push_back(text_of(hook) + ": not a Quorvane hook, left as-is");
      continue;
    }
    fs::path local = hook;
    local += ".local";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(local, ec))) {
      // One rename puts the other tool's hook back; there is no moment without a hook.
      if (::rename(local.c_str(), hook.c_str()) != 0) {
        report.failed.push_back(text_of(hook) + ": " + std::strerror(errno));
        continue;
      }
      report.removed.push_back("git hook restored from .local: " + text_of(hook));
      continue;
    }
    if (::unlink(hook.c_str()) != 0) {
      report.failed.push_back(text_of(hook) + ": " + std::strerror(errno));
      continue;
    }
    report.removed.push_back("git hook: " + text_of(hook));
  }
  remove_in_repo_folder(report, repo / ".quorvane");
}

void remove_login_entry(PurgeReport& report) {
  const autostart::Layout layout = autostart::Layout::current();
  const qv::Json status = autostart::status(layout);
  const bool enabled = json::get_bool(status, "enabled").value_or(false);
  if (auto r = autostart::remove(layout); !r) {
    report.failed.push_back("login entry: " + r.error().to_string());
    return;
  }
  if (enabled) report.removed.push_back("login entry: " + text_of(layout.entry()));
}

void remove_legacy_state(PurgeReport& report) {
  const fs::path legacy = legacy_dir();
  if (!is_dir(legacy)) return;
  for (const char* name : {config::CREDENTIALS_FILE, "sync-repos.json", "connect-defaults.json", "names-cache.json", "signed-out"})
    remove(report, legacy / name, "legacy state");
  if (::rmdir(legacy.c_str()) == 0) {
    report.removed.push_back("legacy state dir (was empty): " + text_of(legacy));
    return;
  }
  if (!entries(legacy).empty()) report.skipped.push_back(text_of(legacy) + ": left in place, holds non-Quorvane files");
}

void remove_program_copies(PurgeReport& report) {
  const fs::path home = repo_key::home_dir();
  remove(report, home / ".local/bin/quorvane-sync", "binary");
  remove(report, home / ".local/bin/quorvane", "binary");
  const std::pair<fs::path, const char*> known[] = {
      {"/usr/local/bin/quorvane-sync", "system path, needs root"},
      {"/opt/homebrew/bin/quorvane-sync", "Homebrew-managed, use brew uninstall"},
      {home / "quorvane/engine/target/release/quorvane-sync", "developer build"},
      {home / "quorvane/engine/target/debug/quorvane-sync", "developer build"},
      {home / "tolv/quorvane/engine/target/release/quorvane-sync", "developer build"},
      {home / "tolv/quorvane/engine/target/debug/quorvane-sync", "developer build"},
  };
  for (const auto& [path, reason] : known)
    if (exists_followed(path)) report.skipped.push_back(text_of(path) + ": " + reason);
}

// Credentials leave the machine only encrypted, or to this machine itself.
bool safe_to_send_credentials(std::string_view url) {
  auto target = net::url_target(url);
  if (!target) return false;
  if (target->scheme == "https") return true;
  const std::string host = net::normalize_host(target->host);
  if (host == "localhost") return true;
  auto ip = net::IpAddr::parse(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static const net::IpAddr V6_LOOPBACK = [] {
    net::IpAddr a;
    a.v6 = true;
    a.bytes[15] = 1;
    return a;
  }();
  return *ip == V6_LOOPBACK;
}

}  // namespace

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

void remove(PurgeReport& report, const fs::path& path, std::string_view label) {
  std::error_code ec;
  // A dangling link is a trace too (the PATH shim, once the copy it named is gone).
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  fs::remove_all(path, ec);
  if (ec) {
    report.failed.push_back(text_of(path) + ": " + ec.message());
    return;
  }
  report.removed.push_back(std::string(label) + ": " + text_of(path));
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(utf8::lossy(it->path().filename().string()));
  }
  return names;
}

bool is_own_daemon(long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  // This program, the program a background start runs beside a developer build, and the
  // product's copies of it under the home folder.
  std::vector<fs::path> programs;
  if (auto self = autostart::proc_link("/proc/self/exe")) {
    programs.push_back(*self);
    programs.push_back(resolved(self->parent_path().parent_path() / "release" / PROGRAM));
  }
  programs.push_back(resolved(repo_key::state_home() / "bin" / PROGRAM));
  programs.push_back(resolved(repo_key::home_dir() / ".local/bin" / PROGRAM));
  if (auto exe = autostart::proc_link("/proc/" + std::to_string(pid) + "/exe"); exe && is_extension_copy(*exe))
    programs.push_back(*exe);
  return autostart::is_own_daemon(static_cast<uint32_t>(pid), programs);
}

// Whether the process `pid` serves this purge's state folder: its HOME (or, without one, its
// USERPROFILE), read from its environment, names the same folder as this process's, so that a
// purge under a scratch HOME leaves the user's real daemon alone. A process whose environment
// cannot be read is not ours to stop.
bool serves_this_home(long pid) {
  auto raw = files::read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!raw.ok()) return false;
  std::optional<std::string> home, profile;
  for (auto entry : text::split(*raw, '\0')) {
    if (entry.starts_with("HOME=") && entry.size() > 5) home = std::string(entry.substr(5));
    else if (entry.starts_with("USERPROFILE=") && entry.size() > 12) profile = std::string(entry.substr(12));
  }
  const std::optional<std::string> theirs = home ? home : profile;
  if (!theirs) return false;
  const fs::path their_home = resolved(fs::path(*theirs));
  return their_home == resolved(repo_key::home_dir()) &&
         resolved(their_home / ".quorvane") == resolved(repo_key::state_home());
}

size_t kill_other_daemons() {
  auto found = proc::run({"pgrep", "-f", "quorvane-sync daemon"}, tool_options());
  if (!found) return 0;
  size_t signalled = 0;
  const std::string out = utf8::lossy(found->out);
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t start = out.find_first_not_of(" \t\r\n\v\f", pos);
    if (start == std::string::npos) break;
    const size_t end = std::min(out.find_first_of(" \t\r\n\v\f", start), out.size());
    const std::string token = out.substr(start, end - start);
    pos = end;
    // Only plain decimal ids: pgrep prints nothing else, and a "-1" would mean every process.
    if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos || token.size() > 10) continue;
    const long pid = std::stol(token);
    if (!is_own_daemon(pid) || !serves_this_home(pid)) continue;
    auto k = proc::run({"kill", "-9", std::to_string(pid)}, tool_options());
    if (k && k->success()) ++signalled;
  }
  return signalled;
}

// The folders of this registry and of the legacy one, read here rather than through config's
// reader: what the purge removes must not follow a link, and an entry that reader refuses (or a
// registry it would ignore whole) still names a folder to clean.
std::vector<fs::path> registered_repos() {
  std::vector<fs::path> repos;
  for (const fs::path& registry : {repo_key::repos_registry_path(), legacy_dir() / "sync-repos.json"}) {
    auto doc = read_json_object(registry);
    if (!doc) continue;
    // The library keeps object members in ascending byte order.
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      fs::path repo(it.key());
      // Registered folders are absolute; anything else would name a folder below wherever the
      // purge happens to run.
      if (!repo.is_absolute()) continue;
      if (std::find(repos.begin(), repos.end(), repo) == repos.end()) repos.push_back(std::move(repo));
    }
  }
  return repos;
}

void revoke_credentials(PurgeReport& report, const RevokeLimits& limits) {
  auto creds = config::read_credentials();
  if (!creds) return;
  auto gateway = json::get_string(*creds, "gateway_url");
  if (!gateway) return;
  const std::string base(text::trim_trailing_slashes(*gateway));
  if (base.empty()) return;
  std::vector<std::string> secrets;
  const auto take = [&](const qv::Json& v) {
    if (!v.is_string()) return;
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && std::find(secrets.begin(), secrets.end(), s) == secrets.end()) secrets.push_back(s);
  };
  if (auto it = creds->find("refresh_token"); it != creds->end()) take(*it);
  if (auto it = creds->find("api_key"); it != creds->end()) take(*it);
  if (auto it = creds->find("api_keys"); it != creds->end() && it->is_object())
    for (const auto& v : *it) take(v);
  if (secrets.empty()) return;
  if (!safe_to_send_credentials(base)) {
    report.skipped.push_back("server-side revocation: not sent to " + base +
                             " (credentials go only over https or to a loopback address); they were still deleted "
                             "locally");
    return;
  }
  auto agent = net::agent_for(base, limits.request_timeout);
  if (!agent) {
    report.skipped.push_back("server-side revocation: no HTTP client");
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  size_t revoked = 0;
  for (const auto& secret : secrets) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto r = agent->post_form(base + "/oauth/revoke", {{"token", secret}});
    if (r && r->status < 400) ++revoked;
  }
  if (revoked == secrets.size()) {
    report.removed.push_back("server-side: " + std::to_string(revoked) + " credential(s) revoked at " + base);
  } else {
    report.skipped.push_back("server-side revocation: " + std::to_string(revoked) + "/" + std::to_string(secrets.size()) +
                             " reached " + base + "; the rest were still deleted locally");
  }
}

PurgeReport purge_all() { return purge_all(RevokeLimits{}); }

PurgeReport purge_all(const RevokeLimits& limits) {
  PurgeReport report;
  // Read before the state folder goes: it says what connect changed in Codex's configuration.
  const auto codex_flag = read_codex_flag_record();
  const made_record::Record made = made_record::read();
  if (kill_other_daemons() > 0) report.removed.push_back("quorvane-sync daemon process(es) (stopped)");
  const std::vector<fs::path> repos = registered_repos();
  revoke_credentials(report, limits);
  clean_agent_targets(report);
  clean_codex_feature_flag(report, codex_flag);
  restore_rewritten(report, made);
  clean_guard_hooks(report);
  clean_own_hook_entries(report, repos);
  clean_shell_path_block(report);
  for (const auto& repo : repos) clean_git_hooks(report, repo);
  remove_login_entry(report);
  remove(report, repo_key::state_home(), "state dir");
  remove_legacy_state(report);
  remove_program_copies(report);
  clean_extensions(report);
  clean_logs(report);
  remove_made_dirs(report, made);
  // A daemon started meanwhile (by a login entry, an agent hook) must not write into a state
  // folder that is about to go for the last time.
  kill_other_daemons();
  std::error_code ignored;
  if (exists_followed(repo_key::state_home())) fs::remove_all(repo_key::state_home(), ignored);
  return report;
}

}  // namespace purge
