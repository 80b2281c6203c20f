#include "bin/quorvane-sync/cli/connect.hpp"

#include <cstdio>
#include <optional>

#include "bin/quorvane-sync/agents/programs.hpp"
#include "bin/quorvane-sync/integration/toml_text.hpp"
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

std::optional<toml::table> parse_toml(std::string_view text) { return toml_text::parse(text).table; }

// `text` (which never mentions hooks) with the flag switched on: the block appended. A file that
// already has a "[features]" table would then define it twice, which Codex refuses to read at
// all; there the key goes under the existing header instead (`inserted`). None when neither
// gives a valid file.
std::optional<std::string> with_flag(const std::string& text, bool& inserted) {
  std::string appended = text;
  if (appended.empty() || appended.back() != '\n') appended += '\n';
  appended += '\n';
  appended += agents::CODEX_FLAG_BLOCK;
  const auto before = parse_toml(text);
  // A file that is no valid TOML is not ours to repair, nor one Codex reads: it stays as it is
  // (a block appended to it could never be told apart and taken out again).
  if (!before) return std::nullopt;
  if (parse_toml(appended)) return appended;
  const toml::table* features = (*before)["features"].as_table();
  if (!features || features->is_inline()) return std::nullopt;
  // The header's line: "[features]", perhaps with blanks and a comment.
  size_t start = 0;
  for (uint32_t line = 1; line < features->source().begin.line && start != std::string::npos; ++line) {
    start = text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return std::nullopt;
  size_t end = text.find('\n', start);
  std::string header;
  for (char ch : std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start)) {
    if (ch == '#') break;
    if (ch != ' ' && ch != '\t' && ch != '\r') header += ch;
  }
  if (header != "[features]") return std::nullopt;
  std::string out = text.substr(0, end == std::string::npos ? text.size() : end + 1);
  if (end == std::string::npos) out += '\n';
  out += "hooks = true\n";
  if (end != std::string::npos) out += text.substr(end + 1);
  const auto after = parse_toml(out);
  if (!after || (*after)["features"]["hooks"].value<bool>() != true) return std::nullopt;
  inserted = true;
  return out;
}

}  // namespace

void codex_feature_flag(const fs::path& config) {
  std::optional<bool> created;
  bool inserted = false;
  auto edit = [&](const std::optional<std::string>& current) -> qv::Result<std::optional<std::string>> {
    created.reset();
    inserted = false;
    if (!current) {
      created = true;
      return std::optional<std::string>(std::string(agents::CODEX_FLAG_BLOCK));
    }
    // The text is only searched, never parsed: any mention of hooks means the user decided.
    if (!utf8::valid(*current) || current->find("hooks") != std::string::npos) return std::optional<std::string>();
    std::optional<std::string> next = with_flag(*current, inserted);
    if (next) created = false;
    return next;
  };
  // The configuration may hold the user's tokens: a file we create is theirs alone.
  auto written = files::rewrite_foreign(config, edit, 0600);
  if (!written.ok() || !*written || !created) return;
  const fs::path state = repo_key::state_home();
  if (!files::create_dirs(state).ok()) return;
  qv::Json record{{"config", utf8::lossy(config.native())}, {"created_file", *created}};
  if (inserted) record["inserted_in_table"] = true;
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
  codex_feature_flag(agent_programs::in_home(agent_programs::of(agent_programs::Agent::Codex).config));
  const agents::InstallReport report = QV_TRY(agents::connect(repo));
  const std::string text = render(report);
  std::fputs(text.c_str(), stderr);
  return {};
}

}  // namespace connect_command
