/*
 * Finds an installed npm client with the command that starts it, and edits agent configuration so
 * that an entry running from an old folder runs a new command. The search tries launchers on PATH
 * first and falls back to the fixed and environment-given package roots. For the edit,
 * repoint_mcp_entries picks the JSON or the TOML function for each agent; both turn text into new
 * text or none and touch no file themselves, leaving reading and writing to
 * files::rewrite_foreign. JSON is parsed and printed again whole, while TOML is spliced in place
 * and then checked by a second parse.
 */
#include "bin/quorvane-sync/integration/mcp_repoint.hpp"

#include "bin/quorvane-sync/integration/toml_text.hpp"
#include "identity/repo_key.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace purge {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

// True when `value` is `prefix` or a path below it: a folder named like the prefix with a
// longer name (another version of the extension) is not inside it.
bool inside_at(std::string_view value, size_t at, std::string_view prefix) {
  // With prefix "/x/ext-1", "/x/ext-1/bin" matches but "/x/ext-10/bin" does not, because '0'
  // follows the prefix. An empty prefix is refused, as it would otherwise match at any position.
  if (prefix.empty() || value.compare(at, prefix.size(), prefix) != 0) return false;
  const size_t end = at + prefix.size();
  return end == value.size() || value[end] == '/' || prefix.back() == '/';
}

bool begins_inside(std::string_view value, std::string_view prefix) { return inside_at(value, 0, prefix); }

// Finds the prefix anywhere in the value, not just at its start. A hit that ends in the middle of
// a folder name does not stop the search, which goes on one byte further.
bool names_inside(std::string_view value, std::string_view prefix) {
  for (size_t at = value.find(prefix); at != std::string_view::npos; at = value.find(prefix, at + 1))
    if (inside_at(value, at, prefix)) return true;
  return false;
}

// The byte offset of a parser position (1-based line, 1-based column counted in code points).
std::optional<size_t> offset_of(std::string_view text, const toml::source_position& pos) {
  if (pos.line == 0 || pos.column == 0) return std::nullopt;
  size_t at = 0;
  for (toml::source_index line = 1; line < pos.line; ++line) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  for (toml::source_index col = 1; col < pos.column; ++col) {
    // Checked before each step, so a position just past the last character is still accepted; a
    // value that ends the text needs that for its end.
    if (at >= text.size() || text[at] == '\n') return std::nullopt;
    const size_t n = utf8::sequence_length(text, at);
    at += n ? n : 1;
  }
  return at;
}

std::optional<toml::table> parse_toml(std::string_view text) { return toml_text::parse(text).table; }

// Null when either level is absent or is not a table. The pointer leads into `doc`, which must
// outlive it.
toml::table* server_table(toml::table& doc) { return doc["mcp_servers"]["quorvane"].as_table(); }

std::optional<NpmCli> package_under(const fs::path& dir, const fs::path& command) {
  if (is_cli_package(dir)) return NpmCli{dir, command};
  return std::nullopt;
}

}  // namespace

bool is_cli_package(const fs::path& folder) {
  auto text = files::read_file(folder / "package.json");
  if (!text.ok() || !utf8::valid(*text)) return false;
  auto doc = json::parse(*text);
  if (!doc.ok() || !doc->is_object()) return false;
  return json::get_string(*doc, "name") == std::string(CLI_PACKAGE);
}

// For /usr/local/lib/node_modules this tries /usr/local/bin/quorvane, then
// /usr/local/lib/quorvane.cmd. The parent checks keep a root near the top of the file system from
// being treated as if it had two levels above it.
std::optional<fs::path> cli_command_for_root(const fs::path& root) {
  if (root.has_parent_path() && root.parent_path() != root) {
    const fs::path parent = root.parent_path();
    if (parent.has_parent_path() && parent.parent_path() != parent) {
      const fs::path bin = parent.parent_path() / "bin" / "quorvane";
      if (path_exists(bin)) return bin;
    }
    const fs::path cmd = parent / "quorvane.cmd";
    if (path_exists(cmd)) return cmd;
  }
  return std::nullopt;
}

std::vector<fs::path> npm_global_roots() {
  const fs::path home = repo_key::home_dir();
  std::vector<fs::path> roots = {
      "/opt/homebrew/lib/node_modules",
      "/usr/local/lib/node_modules",
      "/usr/lib/node_modules",
      home / ".npm-global/lib/node_modules",
      home / ".local/lib/node_modules",
      home / ".bun/install/global/node_modules",
      home / ".local/share/pnpm/global/5/node_modules",
      home / "Library/pnpm/global/5/node_modules",
      home / ".volta/tools/image/packages/@quorvane-app/cli/lib/node_modules",
      home / "AppData/Roaming/npm/node_modules",
  };
  // Appended after the fixed places, and find_npm_cli takes the first match, so a package in a
  // fixed place wins over one found through the environment.
  if (auto appdata = env::get("APPDATA")) roots.push_back(fs::path(*appdata) / "npm/node_modules");
  if (auto prefix = env::get("npm_config_prefix")) {
    roots.push_back(fs::path(*prefix) / "lib/node_modules");
    roots.push_back(fs::path(*prefix) / "node_modules");
  }
  std::error_code ec;
  // A missing nvm folder sets `ec` and the loop is skipped. The versions come in directory order,
  // which is not sorted.
  for (fs::directory_iterator it(home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec))
    roots.push_back(it->path() / "lib/node_modules");
  return roots;
}

std::optional<NpmCli> find_npm_cli() {
  for (const auto& root : npm_global_roots()) {
    const fs::path dir = root / CLI_PACKAGE;
    // The manifest decides, not the folder's name. A package without a launcher still counts and
    // gets the bare command.
    if (!is_cli_package(dir)) continue;
    return NpmCli{dir, cli_command_for_root(root).value_or(fs::path(DEFAULT_CLI_COMMAND))};
  }
  return std::nullopt;
}

std::optional<NpmCli> installed_npm_cli() {
  const std::string path = env::get("PATH").value_or("");
  for (std::string_view entry : text::split(path, ':')) {
    const fs::path dir(entry);
    for (const char* name : {"quorvane", "quorvane.cmd"}) {
      const fs::path candidate = dir / name;
      if (!path_exists(candidate)) continue;
      std::error_code ec;
      // A launcher is often a link into the package, so its target is resolved and each folder
      // above it is tested for the package's manifest. The result keeps the launcher's PATH
      // location as the command, not the resolved file.
      const fs::path real = fs::canonical(candidate, ec);
      if (!ec) {
        for (fs::path p = real;; p = p.parent_path()) {
          if (auto found = package_under(p, candidate)) return found;
          if (!p.has_parent_path() || p.parent_path() == p) break;
        }
      }
      // Reached when the resolved launcher does not lie within the package, as with a wrapper
      // script: the package is then looked for beside the launcher and in the sibling lib folder.
      if (auto found = package_under(dir / "node_modules" / CLI_PACKAGE, candidate)) return found;
      if (auto found = package_under(dir / "../lib/node_modules" / CLI_PACKAGE, candidate)) return found;
    }
  }
  return find_npm_cli();
}

std::optional<std::string> repoint_json(std::string_view text, std::string_view key, std::string_view old_prefix,
                                        std::string_view new_command) {
  auto doc = json::parse_for_rewrite(text::trim(text));
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto servers = doc->find(key);
  if (servers == doc->end() || !servers->is_object()) return std::nullopt;
  auto entry = servers->find("quorvane");
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  auto command = entry->find("command");
  // The type test must come before get_ref, which throws on a value that is not a string. Here the
  // command has to start with the old prefix, unlike in the TOML variant.
  if (command == entry->end() || !command->is_string() || !begins_inside(command->get_ref<const std::string&>(), old_prefix))
    return std::nullopt;
  *command = std::string(new_command);
  return json::pretty(*doc) + "\n";
}

std::optional<std::string> repoint_toml(std::string_view text, std::string_view old_prefix,
                                        std::string_view new_command) {
  auto doc = parse_toml(text);
  if (!doc) return std::nullopt;
  toml::table* server = server_table(*doc);
  if (!server) return std::nullopt;
  toml::value<std::string>* command = (*server)["command"].as_string();
  if (!command || !names_inside(command->get(), old_prefix)) return std::nullopt;
  // Both offsets span the whole literal with its quotes, so the replacement must bring its own.
  // They are worked out before `doc` is changed below.
  const auto from = offset_of(text, command->source().begin);
  const auto to = offset_of(text, command->source().end);
  if (!from || !to || *to < *from) return std::nullopt;

  std::string literal;
  // JSON quoting and escaping are used for the TOML string too; the second parse confirms that it
  // reads back as the same command.
  json::append_string(literal, new_command);
  std::string out(text.substr(0, *from));
  out += literal;
  out += text.substr(*to);

  // The edit must read back as the same document with only that command changed.
  auto reread = parse_toml(out);
  if (!reread) return std::nullopt;
  // Turns the first parse into the expected result, to compare with the parse of the edited text.
  // This comes last because replacing the value ends the use of `command`.
  server->insert_or_assign("command", std::string(new_command));
  if (!(*reread == *doc)) return std::nullopt;
  return out;
}

std::vector<std::string> repoint_mcp_entries(const std::vector<AgentTarget>& agents, const fs::path& old_prefix,
                                             const fs::path& new_command) {
  const std::string prefix = path_text(old_prefix);
  const std::string command = path_text(new_command);
  std::vector<std::string> names;
  for (const auto& target : agents) {
    // Read afresh and edited again should the agent write the file meanwhile.
    auto edit = [&](const std::optional<std::string>& text) -> qv::Result<std::optional<std::string>> {
      // No text means that the agent has no such file; answering none keeps one from being
      // created.
      if (!text) return std::optional<std::string>();
      return target.key ? repoint_json(*text, *target.key, prefix, command) : repoint_toml(*text, prefix, command);
    };
    // A name is added only when the rewrite succeeded and reports a change, so one agent's failure
    // does not stop the others.
    if (auto written = files::rewrite_foreign(target.config, edit); written.ok() && *written) names.push_back(target.name);
  }
  return names;
}

std::vector<std::string> repoint_mcp_entries(const fs::path& old_prefix, const fs::path& new_command) {
  return repoint_mcp_entries(agent_targets(), old_prefix, new_command);
}

}  // namespace purge
