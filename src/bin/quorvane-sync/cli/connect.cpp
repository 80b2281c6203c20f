#include "bin/quorvane-sync/cli/connect.hpp"

#include <cstdio>
#include <optional>

#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace connect_command {

namespace fs = std::filesystem;

namespace {

constexpr const char* CLOSING =
    "\nAny local agent (Claude Code, Codex, CLI) that writes files in this repo will now wake quorvane-sync. "
    "MCP/SDK alone still does not — sync follows the filesystem.\n";

}  // namespace

void codex_feature_flag(const fs::path& config) {
  std::optional<bool> created;
  auto edit = [&](const std::optional<std::string>& current) -> qv::Result<std::optional<std::string>> {
    created.reset();
    if (!current) {
      created = true;
      return std::optional<std::string>(std::string(agents::CODEX_FLAG_BLOCK));
    }
    // The text is only searched, never parsed: any mention of hooks means the user decided.
    if (!utf8::valid(*current) || current->find("hooks") != std::string::npos) return std::optional<std::string>();
    std::string text = *current;
    if (text.empty() || text.back() != '\n') text += '\n';
    text += '\n';
    text += agents::CODEX_FLAG_BLOCK;
    created = false;
    return std::optional<std::string>(std::move(text));
  };
  // The configuration may hold the user's tokens: a file we create is theirs alone.
  auto written = files::rewrite_foreign(config, edit, 0600);
  if (!written.ok() || !*written || !created) return;
  const fs::path state = repo_key::state_home();
  if (!files::create_dirs(state).ok()) return;
  const qv::Json record{{"config", utf8::lossy(config.native())}, {"created_file", *created}};
  (void)files::write_atomic(state / std::string(agents::CODEX_FLAG_RECORD), json::pretty(record), 0600);
}

std::string render(const agents::InstallReport& r) {
  std::string out = "quorvane-sync connect:\n";
  if (!r.path_shim.empty()) out += "  ✅ PATH shim      " + r.path_shim + "\n";
  if (r.shell_rc) out += "  ✅ shell PATH     " + *r.shell_rc + "\n";
  out += std::string("  ") + (r.git_hooks ? "✅" : "⚪") + " git hooks\n";
  if (r.claude) out += "  ✅ Claude Code    " + *r.claude + "\n";
  if (r.codex) out += "  ✅ Codex          " + *r.codex + "\n";
  out += r.daemon_reached ? "  ✅ daemon         registered + catch-up queued\n" : "  ⚠️  daemon         not running\n";
  for (const auto& note : r.notes) out += "  ℹ️  " + note + "\n";
  out += CLOSING;
  return out;
}

qv::Result<void> run(const fs::path& repo) {
  codex_feature_flag(repo_key::home_dir() / ".codex" / "config.toml");
  const agents::InstallReport report = QV_TRY(agents::connect(repo));
  const std::string text = render(report);
  std::fputs(text.c_str(), stderr);
  return {};
}

}  // namespace connect_command
