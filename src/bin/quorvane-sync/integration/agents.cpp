#include "bin/quorvane-sync/integration/agents.hpp"

#include <cstdlib>
#include <functional>
#include <system_error>

#include "bin/quorvane-sync/agents/programs.hpp"
#include "bin/quorvane-sync/client/daemon_client.hpp"
#include "bin/quorvane-sync/client/supervisor.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/integration/hooks.hpp"
#include "bin/quorvane-sync/integration/made_record.hpp"
#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace agents {

namespace fs = std::filesystem;
using qv::Json;

namespace {

constexpr int HOOK_TIMEOUT = 10;

std::string text_of(const fs::path& p) { return utf8::lossy(p.native()); }

qv::Error system_error(const std::error_code& ec) { return qv::fail(qv::ErrorKind::LocalIo, ec.message()); }

Json item(std::string_view command) {
  return Json{{"command", std::string(command)}, {"timeout", HOOK_TIMEOUT}, {"type", "command"}};
}

Json entry(Json hook_item, std::optional<std::string_view> matcher) {
  Json e{{"hooks", Json::array({std::move(hook_item)})}};
  if (matcher) e["matcher"] = std::string(*matcher);
  return e;
}

// One list of a hooks document.
struct Slot {
  std::string_view event;
  std::string_view marker;
  Json own;
  std::string not_array;  // the failure when the member is not a list
};

// Removes our earlier entries from each list and appends the new ones, keeping everything else.
qv::Result<Json> merge(Json doc, std::string_view root_error, const std::vector<Slot>& slots) {
  if (!doc.is_object()) return qv::fail(std::string(root_error));
  if (!doc.contains("hooks")) doc["hooks"] = Json::object();
  Json& hooks = doc["hooks"];
  if (!hooks.is_object()) return qv::fail("hooks must be an object");
  for (const Slot& s : slots) {
    const std::string event(s.event);
    if (!hooks.contains(event)) hooks[event] = Json::array();
    Json& list = hooks[event];
    if (!list.is_array()) return qv::fail(s.not_array);
    Json kept = Json::array();
    for (auto& e : list)
      if (!entry_has_marker(e, s.marker)) kept.push_back(std::move(e));
    kept.push_back(s.own);
    list = std::move(kept);
  }
  return doc;
}

// Reads the document at `path` afresh (an empty object when there is none), merges, and writes
// it back whole when that changes a byte; a file that does not parse is never replaced.
qv::Result<void> merge_file(const fs::path& path, qv::Result<Json> (*merged)(Json)) {
  if (!path.parent_path().empty()) QV_TRY(made_record::create_dirs(path.parent_path()));
  std::optional<std::string> before;
  std::string after;
  auto edit = [&](const std::optional<std::string>& current) -> qv::Result<std::optional<std::string>> {
    Json doc = Json::object();
    if (current) doc = QV_TRY(json::parse_for_rewrite(*current));
    const Json out = QV_TRY(merged(std::move(doc)));
    std::string text = json::pretty(out);
    if (current && *current == text) return std::optional<std::string>();
    before = current;
    after = text;
    return std::optional<std::string>(std::move(text));
  };
  // The user's own bytes are remembered, so that a purge can give them back unchanged.
  if (QV_TRY(files::rewrite_foreign(path, edit))) made_record::note_rewrite(path, before, after);
  return {};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

qv::Result<fs::path> home_from_env() {
  const char* raw = std::getenv("HOME");
  if (!raw) return qv::fail("environment variable not found").context("HOME");
  if (!utf8::valid(raw)) return qv::fail("environment variable was not valid unicode").context("HOME");
  return fs::path(raw);
}

qv::Result<fs::path> make_shim(const fs::path& home) {
  const fs::path bin = home / ".local" / "bin";
  std::error_code ec;
  if (auto made = made_record::create_dirs(bin); !made.ok()) return std::move(made).error().context("create " + text_of(bin));
  const fs::path link = bin / "quorvane-sync";
  fs::path target = QV_TRY(supervisor::daemon_program());
  if (fs::path c = fs::canonical(target, ec); !ec) target = std::move(c);
  // Whatever stands there (an older link, a dangling one, a copied program) gives way.
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
  if (ec) return system_error(ec).context("symlink " + text_of(link) + " → " + text_of(target));
  fs::permissions(target, fs::perms(0755), ec);
  return link;
}

// The start-up file's outcome, none when there is no such file. A file that holds no valid text
// is searched and extended as bytes, so its content always survives.
qv::Result<std::optional<std::string>> shell_step(const fs::path& home, std::vector<std::string>& notes) {
  std::error_code ec;
  fs::path rc;
  for (const char* name : {".zshrc", ".bashrc"}) {
    if (fs::exists(home / name, ec)) {
      rc = home / name;
      break;
    }
  }
  if (rc.empty()) return std::optional<std::string>();
  const std::string shown = text_of(rc);
  std::optional<std::string> outcome;
  auto edit = [&](const std::optional<std::string>& current) -> qv::Result<std::optional<std::string>> {
    const std::string text = current.value_or("");
    if (text.find(SHELL_MARKER) != std::string::npos || text.find("$HOME/.local/bin:$PATH") != std::string::npos) {
      outcome = shown + " (already on PATH)";
      return std::optional<std::string>();
    }
    if (text.find(".local/bin") != std::string::npos) {
      outcome = shown + " (already references .local/bin)";
      return std::optional<std::string>();
    }
    outcome = shown;
    return std::optional<std::string>(text + std::string(SHELL_BLOCK));
  };
  auto written = files::rewrite_foreign(rc, edit);
  if (written.ok()) return outcome;
  // A file we could not read is left alone; one we could not write stops the wiring.
  if (!outcome) {
    notes.push_back("shell PATH skipped: " + written.error().message());
    return std::optional<std::string>();
  }
  return std::move(written).error();
}

// Runs one agent's step, which records the files it wrote: those files joined, or none and the
// note "<agent> hooks skipped: <message>" when any part of it failed.
std::optional<std::string> agent_step(const char* agent, std::vector<std::string>& notes,
                                      const std::function<qv::Result<void>(std::vector<std::string>&)>& step) {
  std::vector<std::string> written;
  if (auto r = step(written); !r.ok()) {
    notes.push_back(std::string(agent) + " hooks skipped: " + r.error().message());
    return std::nullopt;
  }
  return joined(written);
}

qv::Result<void> claude_files(const fs::path& folder, const fs::path& home, std::vector<std::string>& written) {
  const agent_programs::Program& claude = agent_programs::of(agent_programs::Agent::ClaudeCode);
  const fs::path local = folder / claude.hooks;
  QV_TRY(merge_claude_settings(local));
  written.push_back(text_of(local));
  const fs::path user = home / claude.hooks;
  std::error_code ec;
  // Only a user who has Claude Code gets a user file: no ".claude" folder is made for others.
  if (fs::exists(user, ec) || fs::is_directory(home / claude.dir, ec)) {
    QV_TRY(merge_claude_settings(user));
    written.push_back(text_of(user));
  }
  return {};
}

qv::Result<void> codex_files(const fs::path& folder, const fs::path& home, std::vector<std::string>& written) {
  const std::string_view hooks = agent_programs::of(agent_programs::Agent::Codex).hooks;
  for (const fs::path& file : {folder / hooks, home / hooks}) {
    QV_TRY(write_codex_hooks(file));
    written.push_back(text_of(file));
  }
  return {};
}

bool daemon_step(const fs::path& folder) {
  bool registered = false;
  for (const fs::path& p : config::registered_repos())
    if (p == folder) registered = true;
  if (!registered) return false;
  const std::string repo = text_of(folder);
  if (!daemon_client::post_daemon("/register", {{"repo", repo}}).ok()) return false;
  // An empty path list asks for a full catch-up; the daemon queues it whatever it answers.
  (void)daemon_client::post_daemon("/notify", {{"paths", Json::array()}, {"repo", repo}});
  return true;
}

}  // namespace

bool entry_has_marker(const Json& entry, std::string_view marker) {
  return json::compact(entry).find(marker) != std::string::npos;
}

qv::Result<Json> merged_claude_settings(Json doc) {
  return merge(std::move(doc), "settings.json root must be an object",
               {{"PostToolUse", NOTIFY_MARKER, entry(item(EDIT_COMMAND), "Edit|Write|NotebookEdit"),
                 "PostToolUse must be an array"},
                {"SessionStart", CATCHUP_MARKER, entry(item(CLAUDE_START_COMMAND), std::nullopt),
                 "SessionStart must be an array"}});
}

qv::Result<Json> merged_codex_hooks(Json doc) {
  Json edit = item(EDIT_COMMAND);
  edit["statusMessage"] = "Quorvane sync";
  return merge(std::move(doc), "hooks.json root must be an object",
               {{"PostToolUse", NOTIFY_MARKER, entry(std::move(edit), "apply_patch|Edit|Write"), "PostToolUse"},
                {"Stop", CATCHUP_MARKER, entry(item(CODEX_CATCHUP_COMMAND), std::nullopt), "Stop"},
                {"SessionStart", CATCHUP_MARKER, entry(item(CODEX_CATCHUP_COMMAND), "startup|resume"),
                 "SessionStart"}});
}

qv::Result<void> merge_claude_settings(const fs::path& path) { return merge_file(path, merged_claude_settings); }

qv::Result<void> write_codex_hooks(const fs::path& path) { return merge_file(path, merged_codex_hooks); }

qv::Result<InstallReport> connect(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return system_error(ec).context("repo path " + text_of(folder));
  if (!config::SyncConfig::load(canonical).ok())
    return qv::fail(text_of(canonical) + " is not registered — run `quorvane-sync init` or the VS Code Sign In flow first");
  const fs::path home = QV_TRY(home_from_env());

  InstallReport report;
  report.path_shim = text_of(QV_TRY(make_shim(home)));
  report.shell_rc = QV_TRY(shell_step(home, report.notes));
  if (auto h = hooks::install(canonical); h.ok())
    report.git_hooks = true;
  else
    report.notes.push_back("git hooks skipped: " + h.error().message());
  const fs::path user_home = repo_key::home_dir();
  report.claude = agent_step("Claude Code", report.notes,
                             [&](std::vector<std::string>& w) { return claude_files(canonical, user_home, w); });
  report.codex = agent_step("Codex", report.notes,
                            [&](std::vector<std::string>& w) { return codex_files(canonical, user_home, w); });
  report.daemon_reached = daemon_step(canonical);
  if (!report.daemon_reached)
    report.notes.push_back("daemon not reachable at " + config::daemon_addr() +
                           " — start with `quorvane-sync daemon` (FS watcher + hooks both need it)");
  return report;
}

}  // namespace agents
