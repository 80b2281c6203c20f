/*
 * Takes this program's entries out of files that agents, editors and shells own, and deletes its
 * guard scripts, extension copies and logs. The file edits share one course: read the text, work
 * out the new text, then call write_back, which leaves a file alone that changed since the read,
 * or delete_file when nothing of the user's remains; both add the report line. JSON is parsed and
 * written anew, while TOML, prompt and shell files are cut as text to keep the user's layout.
 * Order matters: restore_rewritten has to run before clean_own_hook_entries, and remove_made_dirs
 * after the files in those folders are gone.
 */
#include "bin/quorvane-sync/integration/traces.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>


#include "bin/quorvane-sync/agents/programs.hpp"
#include "bin/quorvane-sync/integration/agents.hpp"
#include "bin/quorvane-sync/integration/made_record.hpp"
#include "bin/quorvane-sync/integration/purge.hpp"
#include "bin/quorvane-sync/integration/toml_text.hpp"
#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/safe_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace purge {

namespace fs = std::filesystem;

namespace {

// Must stay lower case: clean_mcp_toml looks for it in lower-cased text. It is both the JSON
// member and the last part of the TOML table name.
constexpr std::string_view MCP_MEMBER = "quorvane";
constexpr std::string_view PROMPT_START = "<!-- quorvane:instructions:start -->";
constexpr std::string_view PROMPT_END = "<!-- quorvane:instructions:end -->";
// A whole folder name, compared without regard to case, unlike the substring search in
// walk_for_quorvane.
constexpr std::string_view CLI_MCP_LOGS = "mcp-logs-quorvane";
// The program's own hook entries, shell block and Codex flag, as agent wiring and connect write
// them; the shell block without the line break it begins with.
constexpr std::string_view OWN_MARKERS[] = {agents::NOTIFY_MARKER, agents::CATCHUP_MARKER};
constexpr std::string_view SHELL_BLOCK = agents::SHELL_BLOCK.substr(1);
// Tells an edited block from an absent one: the marker without the exact SHELL_BLOCK means that
// someone changed it.
constexpr std::string_view SHELL_MARKER = agents::SHELL_MARKER;
constexpr std::string_view CODEX_FLAG_BLOCK = agents::CODEX_FLAG_BLOCK;
// The block less its header line: the key's line with its line break, as it stands when put under
// a user's own header.
constexpr std::string_view CODEX_FLAG_LINE = CODEX_FLAG_BLOCK.substr(CODEX_FLAG_BLOCK.find('\n') + 1);

// Report lines also go out as JSON, so path bytes that are not valid UTF-8 are replaced here.
std::string text_of(const fs::path& p) { return utf8::lossy(p.string()); }

namespace rewrite {

// The text of another program's file, or none when it cannot be read (never from a FIFO or a
// device, never a huge file).
std::optional<std::string> read(const fs::path& path) {
  auto text = safe_read::regular(path, files::FOREIGN_LIMIT);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Replaces another program's file that held `old` with `next` through a temporary and a rename
// that keep its mode and its link; when its owner wrote it meanwhile, it is left alone.
qv::Result<void> replace(const fs::path& path, std::string_view old, std::string_view next) {
  auto written = files::rewrite_foreign(path, [&](const std::optional<std::string>& current)
                                                  -> qv::Result<std::optional<std::string>> {
    // The new text was worked out from old, so writing it over any other content would lose the
    // owner's change. A file that vanished meanwhile is refused too.
    if (!current || *current != old) return qv::fail("changed while it was being edited, left as it is");
    return std::optional<std::string>(next);
  });
  if (!written) return std::move(written).error();
  return {};
}

}  // namespace rewrite

void fail_line(PurgeReport& report, const fs::path& path, std::string_view why) {
  // One file read by two steps (guard entries, our own entries) fails once in the report.
  std::string line = text_of(path) + ": " + std::string(why);
  // Only an identical line, with the same path and the same reason, is dropped; two different
  // failures of one file both stay.
  if (std::find(report.failed.begin(), report.failed.end(), line) == report.failed.end())
    report.failed.push_back(std::move(line));
}

// Writes `next` over the file that held `old` (see rewrite::replace) and reports the outcome.
void write_back(PurgeReport& report, const fs::path& path, std::string_view old, std::string_view next,
                std::string removed_line) {
  // A refused or failed write becomes a failed line, and the removed line is then not added.
  if (auto w = rewrite::replace(path, old, next); !w) return fail_line(report, path, w.error().to_string());
  report.removed.push_back(std::move(removed_line));
}

// Unlike remove, which takes away a link itself, this deletes the file behind the link. It does
// not compare the content again, so callers decide from the text they have read.
void delete_file(PurgeReport& report, const fs::path& path, std::string removed_line) {
  // Through a link (a dotfiles folder) the content was ours, the link is the user's: it stays.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    // When the link cannot be resolved, target stays the given path and the unlink below takes the
    // link itself.
    if (fs::path real = fs::canonical(path, ec); !ec) target = std::move(real);
  }
  if (::unlink(target.c_str()) != 0) return fail_line(report, path, std::strerror(errno));
  report.removed.push_back(std::move(removed_line));
}

// The document as text in the form this program writes other programs' JSON files in.
std::string json_document(const qv::Json& doc) { return json::pretty(doc) + "\n"; }

qv::Result<qv::Json> parse_document(std::string_view text) { return json::parse_for_rewrite(text::trim(text)); }

// The line may include its line break, so a bare CRLF or a line of spaces is blank as well.
bool is_blank(std::string_view line) { return text::trim_unicode(line).empty(); }

// `before` and `after` joined; where they meet at a line boundary, the blank lines that end
// `before` and begin `after` become one run, collapsed to its first line, or dropped at the
// start or end of the text. The rest is kept byte for byte (blank runs elsewhere are the user's).
std::string join_at_seam(std::string_view before, std::string_view after) {
  // The cut began in the middle of a line, so there is no run of blank lines to tidy and the
  // halves are joined as they are.
  if (!before.empty() && before.back() != '\n') return std::string(before) + std::string(after);
  size_t b0 = before.size();
  // Moves b0 back over blank lines. For a text "a", break, break, b0 goes from 3 to 2 and stops
  // there, because the line that ends at 2 holds the "a". The search from b0 - 2 steps over the
  // line's own break, and the b0 >= 2 test keeps that from wrapping.
  while (b0 > 0) {
    // The line that ends at b0 (its line break is before[b0 - 1]).
    const size_t prev_nl = b0 >= 2 ? before.rfind('\n', b0 - 2) : std::string_view::npos;
    const size_t start = prev_nl == std::string_view::npos ? 0 : prev_nl + 1;
    if (!is_blank(before.substr(start, b0 - start))) break;
    b0 = start;
  }
  size_t a1 = 0;
  while (a1 < after.size()) {
    const size_t nl = after.find('\n', a1);
    const size_t end = nl == std::string_view::npos ? after.size() : nl + 1;
    if (!is_blank(after.substr(a1, end - a1))) break;
    a1 = end;
  }
  // One blank line on each side of a cut gives a seam of two, which collapses to one, so the
  // neighbours stay separated as before.
  std::string seam = std::string(before.substr(b0)) + std::string(after.substr(0, a1));
  // At the start or the end of the text the run separates nothing: it goes.
  if (b0 == 0 || a1 == after.size()) seam.clear();
  return std::string(before.substr(0, b0)) + collapse_blank_runs(seam) + std::string(after.substr(a1));
}

// ---- JSON hook lists ----

bool has_marker(const qv::Json& entry, std::string_view marker) {
  // Searching the serialized entry finds the marker at any depth without knowing the entry's
  // shape. A marker must not hold characters that JSON escapes, such as a quote, since the text
  // searched has them escaped.
  return json::compact(entry).find(marker) != std::string::npos;
}

// Drops the entries for which `drop` holds from the named arrays of `hooks` (every array when
// `events` is empty); emptied arrays lose their member. True when anything was dropped.
bool drop_hook_entries(qv::Json& hooks, const std::vector<std::string_view>& events,
                       const std::function<bool(const qv::Json&)>& drop) {
  // Names are gathered before anything is erased, since erasing a member while iterating over
  // hooks would invalidate the iterator.
  std::vector<std::string> names;
  if (events.empty()) {
    for (auto it = hooks.begin(); it != hooks.end(); ++it) names.push_back(it.key());
  } else {
    for (auto e : events) names.emplace_back(e);
  }
  bool changed = false;
  for (const auto& name : names) {
    auto it = hooks.find(name);
    // An array that was empty already is the user's: it stays and does not count as a change.
    if (it == hooks.end() || !it->is_array() || it->empty()) continue;
    qv::Json kept = qv::Json::array();
    for (const auto& entry : *it)
      if (!drop(entry)) kept.push_back(entry);
    // Nothing matched in this array, so it stays out of the result; with no change at all the
    // caller does not rewrite the file.
    if (kept.size() == it->size()) continue;
    changed = true;
    if (kept.empty()) hooks.erase(name);
    else *it = std::move(kept);
  }
  return changed;
}

// Matches the script's file name anywhere in the command, so the folder and the way it is started
// do not matter. Flat entries carry the command themselves; nested ones carry a "hooks" list of
// objects with commands, where one match is enough.
bool holds_guard_command(const qv::Json& entry, std::string_view guard, bool nested) {
  if (!entry.is_object()) return false;
  const auto contains = [&](const qv::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>().find(guard) != std::string::npos;
  };
  // Flat entries may give the command under either member, so a match in one of them suffices.
  if (!nested) return contains(entry, "command") || contains(entry, "powershell");
  auto list = entry.find("hooks");
  if (list == entry.end() || !list->is_array()) return false;
  for (const auto& item : *list)
    if (item.is_object() && contains(item, "command")) return true;
  return false;
}

// The shared course of a hook document: read, parse, drop, then delete or rewrite. `only_version`
// deletes a document left holding nothing but "version": 1; `empty_deletes` one left empty.
struct HookDocRule {
  std::vector<std::string_view> events;  // empty: every event
  // Receives one entry of an event's array; true means that the entry goes.
  std::function<bool(const qv::Json&)> drop;
  std::string label;                     // "{label}: {path}" on success
  bool only_version_deletes = false;
  bool empty_deletes = false;
};

// A file that is missing, has no "hooks" object or holds no matching entry is passed over without
// a report line. A text that does not parse is reported, as our entries may still be in it.
void clean_hook_document(PurgeReport& report, const fs::path& path, const HookDocRule& rule) {
  auto text = rewrite::read(path);
  if (!text) return;
  auto doc = parse_document(*text);
  if (!doc) return fail_line(report, path, doc.error().message());
  if (!doc->is_object()) return;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->is_object()) return;
  if (!drop_hook_entries(*hooks, rule.events, rule.drop)) return;
  // Must come before the two deletion tests. With {"version": 1, "hooks": {"preToolUse": [ours]}}
  // the array empties and loses its member, then "hooks" goes, and "version": 1 alone is left,
  // which only_version_deletes takes as a file to delete.
  if (hooks->empty()) doc->erase("hooks");
  const std::string line = rule.label + ": " + text_of(path);
  const bool only_version = doc->size() == 1 && doc->contains("version") && (*doc)["version"].is_number_integer() &&
                            (*doc)["version"].get<int64_t>() == 1;
  if ((rule.only_version_deletes && only_version) || (rule.empty_deletes && doc->empty()))
    return delete_file(report, path, line);
  write_back(report, path, *text, json_document(*doc), line);
}

// ---- the places ----

fs::path home() { return repo_key::home_dir(); }

// The guard cleaning looks only under these events; entries under another event are left alone
// even if they name the script.
constexpr std::string_view CLAUDE_EVENTS[] = {"PreToolUse", "PostToolUse", "UserPromptSubmit", "Stop",
                                              "SubagentStop", "SessionStart", "PermissionRequest", "SessionEnd"};

// One agent's hook file: file is relative to the home folder, guard is the script name looked for
// in commands, and nested picks the entry shape that holds_guard_command expects.
struct HookFileTarget {
  std::string_view file;
  const char* guard;
  std::vector<std::string_view> events;
  const char* label;
  bool nested;
};

// Built once and kept for the life of the program, so references to rows, such as the one in
// clean_guard_hooks, stay valid.
const std::vector<HookFileTarget>& hook_file_targets() {
  static const std::vector<HookFileTarget> rows = {
      {agent_programs::of(agent_programs::Agent::Cursor).hooks, "cursor-guard.cjs",
       {"beforeShellExecution", "preToolUse", "postToolUse", "beforeSubmitPrompt"}, "Cursor", false},
      {agent_programs::of(agent_programs::Agent::Windsurf).hooks, "cascade-guard.cjs", {"pre_run_command", "post_mcp_tool_use", "pre_user_prompt"},
       "Cascade", false},
      {agent_programs::of(agent_programs::Agent::Codex).hooks, "codex-guard.cjs", {"PreToolUse", "PostToolUse", "UserPromptSubmit", "Stop", "SessionStart"},
       "Codex", true},
  };
  return rows;
}

struct GuardScript {
  const char* path;
  const char* label;
};
// The Claude Code script must stay first: clean_guard_hooks removes entry 0 by itself and the
// others from index 1 on. Paths are relative to the home folder.
constexpr GuardScript GUARD_SCRIPTS[] = {
    {".quorvane/claude-guard.cjs", "Claude Code guard script"},
    {".quorvane/cursor-guard.cjs", "Cursor guard script"},
    {".quorvane/cascade-guard.cjs", "Cascade guard script"},
    {".quorvane/codex-guard.cjs", "Codex guard script"},
    {".config/opencode/plugins/quorvane-guard.js", "Opencode guard plugin"},
};

// An error counts as "not a folder". A link to a folder counts as a folder, because the status is
// that of its target.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Needs agent.key to be set, which clean_agent_targets checks. Just our member goes: the servers
// object stays even when that empties it.
void clean_mcp_json(PurgeReport& report, const AgentTarget& agent, std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return fail_line(report, agent.config, doc.error().message());
  if (!doc->is_object()) return;
  auto servers = doc->find(*agent.key);
  if (servers == doc->end() || !servers->is_object() || !servers->contains(MCP_MEMBER)) return;
  servers->erase(std::string(MCP_MEMBER));
  write_back(report, agent.config, text, json_document(*doc), agent.name + " MCP entry: " + text_of(agent.config));
}

void clean_mcp_toml(PurgeReport& report, const AgentTarget& agent, std::string_view text) {
  const std::vector<std::string> table = {"mcp_servers", std::string(MCP_MEMBER)};
  // A configuration that never names us is none of our business, valid or not.
  if (text::ascii_lower(text).find(MCP_MEMBER) == std::string::npos) return;
  toml_text::Parse before = toml_text::parse(text);
  if (!before.table) return fail_line(report, agent.config, before.error);
  // Our name may also stand in a comment or in another setting; without a node at this path there
  // is nothing to take out.
  if (!toml_text::has_node(*before.table, table)) return;
  const std::string cut = toml_without_table(text, table);
  // The node exists but no header names it, for example quorvane = { command = "x" } under
  // [mcp_servers]. The cutter works on whole tables, so this form is reported and left.
  if (cut == text) {
    report.skipped.push_back(text_of(agent.config) +
                             ": the quorvane MCP entry is not a table of its own (inline or dotted keys), left as-is");
    return;
  }
  // The last gate before the write: the cut text must parse and differ from the old table by our
  // entry alone, otherwise the file is not touched.
  if (auto bad = toml_text::check_cut(*before.table, cut, table)) return fail_line(report, agent.config, *bad);
  write_back(report, agent.config, text, cut, agent.name + " MCP entry: " + text_of(agent.config));
}

// Needs agent.prompt to be set, which the caller checks.
void clean_prompt(PurgeReport& report, const AgentTarget& agent) {
  const fs::path& path = *agent.prompt;
  auto text = rewrite::read(path);
  if (!text || text->find(PROMPT_START) == std::string::npos) return;
  // Edits go into a copy, because write_back needs the text as it was read to notice a change by
  // the owner.
  std::string next = *text;
  bool cut_any = false;
  for (size_t from = 0;;) {
    const size_t start = next.find(PROMPT_START, from);
    if (start == std::string::npos) break;
    // Searched from behind the start marker, so an end marker further up cannot pair with it.
    const size_t end = next.find(PROMPT_END, start + PROMPT_START.size());
    if (end == std::string::npos) {
      // Without its end the block's extent is unknown; what follows may be the user's.
      report.skipped.push_back(agent.name + " prompt block: " + text_of(path) + ": no end marker, left as-is");
      break;
    }
    // One line break after the end marker goes with the block, so that the text behind it starts
    // at a line boundary for join_at_seam.
    size_t stop = end + PROMPT_END.size();
    if (next.compare(stop, 1, "\n") == 0) stop += 1;
    else if (next.compare(stop, 2, "\r\n") == 0) stop += 2;
    next = join_at_seam(std::string_view(next).substr(0, start), std::string_view(next).substr(stop));
    from = start;
    cut_any = true;
  }
  // A block without an end leaves the loop by break, not return, so blocks cut before it are still
  // written.
  if (!cut_any) return;
  // Reached only after a cut, so a prompt file that was blank before is not deleted.
  if (text::trim_unicode(next).empty()) {
    return delete_file(report, path,
                       agent.name + " prompt file (contained only Quorvane's block): " + text_of(path));
  }
  write_back(report, path, *text, next, agent.name + " prompt block: " + text_of(path));
}

}  // namespace

// Builds one target per named agent from the program table. The optional members steer the
// cleaning: without key the configuration is handled as TOML, and without prompt there is no
// instruction file to look at.
std::vector<AgentTarget> agent_targets() {
  using agent_programs::Agent;
  // The names the purge's report lines give these agents.
  static constexpr std::pair<Agent, const char*> NAMED[] = {{Agent::ClaudeCode, "Claude Code"},
                                                            {Agent::Cursor, "Cursor"},
                                                            {Agent::Windsurf, "Devin"},
                                                            {Agent::OpenCode, "Opencode"},
                                                            {Agent::Codex, "Codex"}};
  std::vector<AgentTarget> out;
  for (const auto& [agent, name] : NAMED) {
    const agent_programs::Program& p = agent_programs::of(agent);
    AgentTarget t{name, agent_programs::in_home(p.config), std::nullopt, std::nullopt};
    // An empty mcp_key leaves key unset, which sends this agent's configuration to clean_mcp_toml.
    if (!p.mcp_key.empty()) t.key = std::string(p.mcp_key);
    if (!p.instructions.empty()) t.prompt = agent_programs::in_home(p.instructions);
    out.push_back(std::move(t));
  }
  return out;
}

// Gives candidate folders whether they exist or not; listing a missing one yields no entries, so
// callers need no test.
std::vector<fs::path> editor_roots() {
  static constexpr const char* NAMES[] = {".vscode",        ".vscode-insiders", ".vscode-oss",  ".vscode-server",
                                          ".vscode-server-insiders", ".vscodium", ".vscodium-server", ".cursor",
                                          ".cursor-server", ".windsurf",        ".windsurf-server", ".trae",
                                          ".trae-server",   ".positron",        ".positron-server"};
  const fs::path h = home();
  std::vector<fs::path> out;
  for (const char* n : NAMES) out.push_back(h / n);
  return out;
}

// The same for the editors' data folders under macOS's Library; elsewhere they are normally absent
// and yield nothing.
std::vector<fs::path> app_data_roots() {
  static constexpr const char* NAMES[] = {"Code", "Code - Insiders", "Code - OSS", "VSCodium",
                                          "Cursor", "Windsurf", "Trae", "Positron"};
  const fs::path base = home() / "Library" / "Application Support";
  std::vector<fs::path> out;
  for (const char* n : NAMES) out.push_back(base / n);
  return out;
}

// Wants a publisher prefix, then optionally "vscode-", then a product name, with anything after
// it, such as a version. "Quorvane.vscode-quorvane-1.0.0" matches; "quorvane.theme" does not, and
// neither does a product name without publisher. The lengths removed must equal those of the
// prefixes tested.
bool ext_entry_matches(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  std::string_view rest = lower;
  if (rest.starts_with("quorvane.")) rest.remove_prefix(9);
  else if (rest.starts_with("tolvik.")) rest.remove_prefix(7);
  else return false;
  if (rest.starts_with("vscode-")) rest.remove_prefix(7);
  return rest.starts_with("quorvane") || rest.starts_with("pelmarith");
}

// Keeps the first line of each blank run byte for byte and drops the rest of the run, so "a", an
// empty line, a line of spaces and "b" become "a", the empty line and "b".
std::string collapse_blank_runs(std::string_view text) {
  std::string out;
  bool previous_blank = false;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, end - pos);
    const bool blank = is_blank(line);
    if (!(blank && previous_blank)) out += line;
    previous_blank = blank;
    pos = end;
  }
  return out;
}

// Collects the cuts as offsets into the unchanged text, then applies them. A text without a header
// for this table comes back unchanged, which clean_mcp_toml relies on to spot inline entries.
std::string toml_without_table(std::string_view text, const std::vector<std::string>& table) {
  const std::vector<toml_text::Line> lines = toml_text::lines(text);
  struct Cut {
    size_t from, to;
  };
  std::vector<Cut> cuts;
  const auto is_header = [&](size_t i) { return lines[i].kind == toml_text::Line::Kind::Header; };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!is_header(i) || !toml_text::key_within(lines[i].key, table)) continue;
    // The run of our tables (and their sub-tables) up to the next header of another table.
    size_t next = i + 1;
    while (next < lines.size() && !(is_header(next) && !toml_text::key_within(lines[next].key, table))) ++next;
    size_t stop = next;
    if (next < lines.size()) {
      // Comment lines just above the next header introduce that table: they stay.
      size_t j = next;
      // Walks back over the comments and blank lines above the next header, but not past the line
      // after our own header.
      while (j > i + 1 && (lines[j - 1].kind == toml_text::Line::Kind::Comment || lines[j - 1].kind == toml_text::Line::Kind::Blank))
        --j;
      for (size_t k = j; k < next; ++k) {
        if (lines[k].kind == toml_text::Line::Kind::Comment) {
          stop = k;
          break;
        }
      }
    }
    cuts.push_back({lines[i].start, stop < lines.size() ? lines[stop].start : text.size()});
    // The loop's ++i then lands on next, the first header outside our tables, or on the end.
    i = next - 1;
  }
  // Back to front, so that the offsets of earlier cuts stay right. Another table's header lies
  // between two cuts, so the blank lines tidied at one seam cannot reach into the cut before it.
  std::string out(text);
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it)
    out = join_at_seam(std::string_view(out).substr(0, it->from), std::string_view(out).substr(it->to));
  return out;
}

// A matching entry is removed whole and not entered. At depth 0 names are still compared but no
// folder is entered, so a start depth of 4 covers names up to five levels below folder; the bound
// also ends a loop of links.
void walk_for_quorvane(PurgeReport& report, const fs::path& folder, uint32_t depth) {
  if (!is_dir(folder)) return;
  for (const auto& name : entries(folder)) {
    const fs::path entry = folder / name;
    if (text::ascii_lower(name).find("quorvane") != std::string::npos) {
      remove(report, entry, "MCP log");
    } else if (depth > 0 && is_dir(entry)) {
      walk_for_quorvane(report, entry, depth - 1);
    }
  }
}

void clean_agent_targets(PurgeReport& report) {
  for (const auto& agent : agent_targets()) {
    if (auto text = rewrite::read(agent.config)) {
      if (agent.key) clean_mcp_json(report, agent, *text);
      else clean_mcp_toml(report, agent, *text);
    }
    // Outside the test above: the prompt block is cleaned even when the configuration cannot be
    // read.
    if (agent.prompt) clean_prompt(report, agent);
  }
}

void clean_guard_hooks(PurgeReport& report) {
  const fs::path h = home();
  remove(report, h / GUARD_SCRIPTS[0].path, GUARD_SCRIPTS[0].label);
  // Neither deletion flag is set for this file, so it is rewritten and kept even when only an
  // empty object remains.
  HookDocRule claude;
  claude.events.assign(std::begin(CLAUDE_EVENTS), std::end(CLAUDE_EVENTS));
  claude.drop = [](const qv::Json& e) { return holds_guard_command(e, "claude-guard.cjs", true); };
  claude.label = "Claude Code guard hooks";
  clean_hook_document(report, h / agent_programs::of(agent_programs::Agent::ClaudeCode).hooks, claude);
  for (size_t i = 1; i < std::size(GUARD_SCRIPTS); ++i) remove(report, h / GUARD_SCRIPTS[i].path, GUARD_SCRIPTS[i].label);
  for (const auto& row : hook_file_targets()) {
    HookDocRule rule;
    rule.events = row.events;
    rule.drop = [&row](const qv::Json& e) { return holds_guard_command(e, row.guard, row.nested); };
    rule.label = std::string(row.label) + " guard hooks";
    // These files are dedicated to hooks, so one left with nothing but its version number is
    // deleted.
    rule.only_version_deletes = true;
    clean_hook_document(report, h / row.file, rule);
  }
}

// Works on the given repositories and the home folder alike. No events are named in the rules, so
// every event's array is searched for our markers.
void clean_own_hook_entries(PurgeReport& report, const std::vector<fs::path>& repos) {
  HookDocRule claude;
  claude.drop = [](const qv::Json& e) {
    return std::any_of(std::begin(OWN_MARKERS), std::end(OWN_MARKERS), [&](auto m) { return has_marker(e, m); });
  };
  claude.empty_deletes = true;
  // Copied after drop and empty_deletes are set and before the labels, so both rules share the
  // former and differ in the latter.
  HookDocRule codex = claude;
  claude.label = "Claude Code hook entries";
  codex.label = "Codex hook entries";
  std::vector<fs::path> folders = repos;
  folders.push_back(home());
  for (const auto& folder : folders) {
    clean_hook_document(report, folder / agent_programs::of(agent_programs::Agent::ClaudeCode).hooks, claude);
    clean_hook_document(report, folder / agent_programs::of(agent_programs::Agent::Codex).hooks, codex);
  }
}

// Puts back the exact earlier text where a file still equals what was written, which the
// entry-by-entry cleaning cannot do because it formats the JSON anew. Run after that cleaning, the
// comparison would fail and the original would not come back.
void restore_rewritten(PurgeReport& report, const made_record::Record& record) {
  for (const auto& [key, rw] : record.files) {
    const fs::path path(key);
    auto text = rewrite::read(path);
    // Changed since we wrote it: only our entries go, by the cleaning that follows.
    if (!text || *text != rw.written) continue;
    const std::string agent = path.filename() == "hooks.json" ? "Codex" : "Claude Code";
    const std::string line = agent + " hook entries: " + text_of(path);
    // Without an original there is no earlier text to put back, so the file is deleted.
    if (rw.original) write_back(report, path, *text, *rw.original, line);
    else delete_file(report, path, line);
  }
}

void remove_made_dirs(PurgeReport& report, const made_record::Record& record) {
  // Backwards, so that a subfolder recorded after its parent goes first and the parent can be
  // empty by its turn. A folder that cannot be removed gets no report line.
  for (auto it = record.dirs.rbegin(); it != record.dirs.rend(); ++it) {
    // Only a folder left empty goes; anything the user put in it keeps it.
    if (::rmdir(it->c_str()) == 0) report.removed.push_back("empty folder made by quorvane-sync: " + text_of(*it));
  }
}

// Removes the block only where it stands exactly as written and at the start of a line; the loop
// passes over matches in the middle of a line.
void clean_shell_path_block(PurgeReport& report) {
  for (const char* name : {".zshrc", ".bashrc"}) {
    const fs::path path = home() / name;
    auto text = rewrite::read(path);
    if (!text) continue;
    size_t at = text->find(SHELL_BLOCK);
    while (at != std::string::npos && at > 0 && (*text)[at - 1] != '\n') at = text->find(SHELL_BLOCK, at + 1);
    if (at == std::string::npos) {
      if (text->find(SHELL_MARKER) != std::string::npos)
        report.skipped.push_back(text_of(path) + ": the quorvane-sync PATH block was edited, left as-is");
      continue;
    }
    // The block came with one line break of its own before the marker.
    const size_t from = at > 0 ? at - 1 : at;
    // With "a", a break, then the block and its leading break, from points at that leading break,
    // and "a" with its own break is what remains.
    const std::string next = text->substr(0, from) + text->substr(at + SHELL_BLOCK.size());
    write_back(report, path, *text, next, "shell PATH block: " + text_of(path));
  }
}

// The record lies in the state folder, which the purge removes as well, so it has to be read
// before that step.
fs::path codex_flag_record_path() { return repo_key::state_home() / std::string(agents::CODEX_FLAG_RECORD); }

// None for a missing or unreadable record, bad JSON or an empty "config"; the flag cleaning then
// does nothing.
std::optional<CodexFlagRecord> read_codex_flag_record() {
  auto text = rewrite::read(codex_flag_record_path());
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto config = json::get_string(*doc, "config");
  if (!config || config->empty()) return std::nullopt;
  // Missing flags read as false, the careful choice for created_file: the configuration is then
  // not deleted, even if it ends up blank.
  return CodexFlagRecord{fs::path(*config), json::get_bool(*doc, "created_file").value_or(false),
                         json::get_bool(*doc, "inserted_in_table").value_or(false)};
}

// Acts only on a record, because the same setting without one may be the user's own.
void clean_codex_feature_flag(PurgeReport& report, const std::optional<CodexFlagRecord>& record) {
  if (!record) return;
  const fs::path& path = record->config;
  auto text = rewrite::read(path);
  if (!text) return;
  const std::vector<toml_text::Line> lines = toml_text::lines(*text);
  const std::vector<std::string> features = {"features"};
  // The block is the whole of a "[features]" table: header, the one key, then only blank lines;
  // or, put under the user's header, the key's line right after it.
  std::optional<size_t> from, to;
  for (size_t i = 0; i < lines.size() && !from; ++i) {
    // The key must be exactly "features"; a sub-table such as [features.x] has two parts and is
    // passed over.
    if (lines[i].kind != toml_text::Line::Kind::Header || lines[i].key != features) continue;
    if (record->inserted_in_table) {
      if (i + 1 < lines.size()) {
        const toml_text::Line& key = lines[i + 1];
        const std::string_view line = std::string_view(*text).substr(key.start, key.end - key.start);
        // The second form is the same line at the end of a file that lost its final line break.
        if (line == CODEX_FLAG_LINE || line == CODEX_FLAG_LINE.substr(0, CODEX_FLAG_LINE.size() - 1)) {
          from = key.start;
          to = key.end;
        }
      }
      // TOML allows a table to be defined once, so there is no second [features] to look for.
      break;
    }
    size_t next = i + 1;
    while (next < lines.size() && lines[next].kind != toml_text::Line::Kind::Header) ++next;
    size_t last = next;
    while (last > i + 1 && lines[last - 1].kind == toml_text::Line::Kind::Blank) --last;
    // Trailing blank lines stay outside the block, so they do not spoil the comparison below;
    // join_at_seam deals with them.
    const size_t block_end = last < lines.size() ? lines[last].start : text->size();
    std::string_view section = std::string_view(*text).substr(lines[i].start, block_end - lines[i].start);
    // The section has to equal the block byte for byte: one more key or comment of the user's
    // makes it differ, and the table is left in place.
    if (section == CODEX_FLAG_BLOCK || section == CODEX_FLAG_BLOCK.substr(0, CODEX_FLAG_BLOCK.size() - 1)) {
      from = lines[i].start;
      to = block_end;
    }
  }
  if (!from) {
    // Without a [features] header in the text the block is simply gone, which needs no report
    // line.
    if (text->find("[features]") != std::string::npos)
      report.skipped.push_back(text_of(path) + ": Codex [features] table changed since connect wrote it, left as-is");
    return;
  }
  // The blank line that connect put before the block goes with it (one stays between tables).
  const std::string next =
      record->inserted_in_table
          ? text->substr(0, *from) + text->substr(*to)
          : join_at_seam(std::string_view(*text).substr(0, *from), std::string_view(*text).substr(*to));
  const std::string line = "Codex hooks feature flag: " + text_of(path);
  // Both conditions count: a blank file that the user had before connect stays, emptied. No TOML
  // check is needed for a text with nothing in it.
  if (record->created_file && text::trim_unicode(next).empty()) return delete_file(report, path, line);
  toml_text::Parse before = toml_text::parse(*text);
  if (!before.table) return fail_line(report, path, before.error);
  // The path names the key, not the table, so both forms pass: if the user's header is left empty,
  // check_cut drops the empty table from both sides before comparing.
  if (auto bad = toml_text::check_cut(*before.table, next, {"features", "hooks"})) return fail_line(report, path, *bad);
  write_back(report, path, *text, next, line);
}

// Installed copies are removed while the cache folders are being gathered. The trash under
// extensions is listed by itself, since its own name does not match. Deleting inside the loops is
// fine because entries returns a finished list.
void clean_extensions(PurgeReport& report) {
  std::vector<fs::path> caches;
  for (const auto& root : editor_roots()) {
    caches.push_back(root / "extensions/.trash");
    caches.push_back(root / "data/CachedExtensionVSIXs");
    caches.push_back(root / "data/CachedExtensionVSIXs/.trash");
    for (const auto& name : entries(root / "extensions"))
      if (ext_entry_matches(name)) remove(report, root / "extensions" / name, "extension dir");
  }
  for (const auto& root : app_data_roots()) {
    caches.push_back(root / "CachedExtensionVSIXs");
    caches.push_back(root / "CachedExtensionVSIXs/.trash");
  }
  for (const auto& cache : caches)
    for (const auto& name : entries(cache))
      if (ext_entry_matches(name)) remove(report, cache / name, "cached VSIX");
}

// Editor logs are searched by name to a limited depth, while the command-line caches have a fixed
// layout of cache, project, log folder, where only the exact folder name is taken.
void clean_logs(PurgeReport& report) {
  for (const auto& root : editor_roots()) walk_for_quorvane(report, root / "data/logs", 4);
  for (const auto& root : app_data_roots()) walk_for_quorvane(report, root / "logs", 4);
  const fs::path h = home();
  for (const fs::path& cache : {h / ".cache/claude-cli-nodejs", h / "Library/Caches/claude-cli-nodejs"}) {
    for (const auto& project : entries(cache)) {
      for (const auto& name : entries(cache / project))
        if (text::ascii_iequal(name, CLI_MCP_LOGS)) remove(report, cache / project / name, "MCP logs");
    }
  }
}

}  // namespace purge
