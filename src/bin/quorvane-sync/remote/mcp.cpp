/*
 * Looks up the Quorvane server entry in the user's agent configuration and writes a copy of it,
 * carrying the session's scope root, to a file for that session. find_product_entry loads each
 * candidate through read_json and lets find_in pick from its servers; session_document then edits
 * the chosen entry and write_config stores the result. A source that is unreadable, malformed or
 * without a match yields none, so the search moves on to the next.
 */
#include "bin/quorvane-sync/remote/mcp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bin/quorvane-sync/agents/programs.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace remote::mcp {

namespace {

// The extension is cut at the last dot, so "quorvane-sync.exe" gives "quorvane-sync" and matches.
// A leading dot starts no extension: ".quorvane" stays whole and fails the prefix test, which is
// case-sensitive, unlike the name test in http_entry.
bool has_product_stem(const std::string& command) {
  fs::path name = fs::path(command).filename();
  std::string n = name.string();
  if (n.empty() || n == "." || n == "..") return false;
  size_t dot = n.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? n : n.substr(0, dot);
  return stem.rfind("quorvane", 0) == 0;
}

bool child_process_entry(const qv::Json& v) {
  auto command = json::get_string(v, "command");
  if (!command || !has_product_stem(*command)) return false;
  auto args = v.find("args");
  if (args == v.end() || !args->is_array()) return false;
  for (const auto& a : *args)
    if (a.is_string() && a.get<std::string>() == "mcp-stdio") return true;
  return false;
}

bool http_entry(const std::string& name, const qv::Json& v) {
  std::string lower = name;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower.find("quorvane") != std::string::npos && v.is_object() && v.contains("url");
}

// Null stands for an absent value, a non-object and a missing key alike, so lookups chain without
// checks and find_in turns it into no match.
qv::Json member(const std::optional<qv::Json>& v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? qv::Json(nullptr) : *it;
}

// Compares whole path components, so "/work/app2" is not inside "/work/app" although the text is a
// prefix. A folder counts as inside itself.
bool inside(const fs::path& folder, const fs::path& root) {
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f)
    if (f == folder.end() || *f != *r) return false;
  return true;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

std::optional<qv::Json> read_json(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text.ok() || !utf8::valid(*text)) return std::nullopt;
  auto v = json::parse_bounded(*text);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

std::optional<std::pair<std::string, qv::Json>> find_in(const std::optional<qv::Json>& servers) {
  if (!servers || !servers->is_object() || servers->empty()) return std::nullopt;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    if ((it->is_object() && child_process_entry(*it)) || http_entry(it.key(), *it))
      return std::make_pair(it.key(), *it);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, qv::Json>> find_product_entry(const fs::path& agent_home, const fs::path& folder,
                                                                    const std::vector<fs::path>& repos) {
  const agent_programs::Program& row = agent_programs::of(agent_programs::Agent::ClaudeCode);
  std::optional<qv::Json> claude = read_json(agent_home / row.config);
  std::string key = utf8::lossy(folder.native());
  qv::Json projects = member(claude, "projects");
  if (projects.is_object() && projects.contains(key)) {
    if (auto found = find_in(member(projects[key], "mcpServers"))) return found;
  }
  // The deepest registered repository holding the folder bounds the search upwards.
  std::optional<fs::path> root;
  // Depth is the number of components: for "/a/b/c" with "/a" (2) and "/a/b" (3) registered,
  // "/a/b" wins, and the loop below stops there.
  for (const auto& r : repos)
    if (inside(folder, r) && (!root || std::distance(r.begin(), r.end()) > std::distance(root->begin(), root->end())))
      root = r;
  for (fs::path dir = folder;; dir = dir.parent_path()) {
    if (auto found = find_in(member(read_json(dir / ".mcp.json"), "mcpServers"))) return found;
    // Tested after the read, so the root's own file still counts. With no root, only the folder
    // itself is read.
    if (!root || dir == *root || !inside(dir, *root) || dir == dir.parent_path()) break;
  }
  return find_in(member(claude, "mcpServers"));
}

qv::Json session_document(const std::string& name, qv::Json entry, const std::string& scope_root) {
  bool http = entry.is_object() && entry.contains("url");
  const char* holder = http ? "headers" : "env";
  const char* key = http ? "X-Quorvane-Scope-Root" : "QUORVANE_SCOPE_ROOT";
  if (!entry.is_object()) entry = qv::Json::object();
  // A holder of the wrong type is replaced, since the assignment below needs an object; other
  // headers or variables in a valid one are kept.
  if (!entry.contains(holder) || !entry[holder].is_object()) entry[holder] = qv::Json::object();
  entry[holder][key] = scope_root;
  return {{"mcpServers", {{name, std::move(entry)}}}};
}

qv::Result<void> write_config(const fs::path& file, const qv::Json& document) {
  auto wrap = [](qv::Error e) { return std::move(e).context("write the session's Quorvane MCP config"); };
  fs::path dir = file.parent_path();
  if (auto made = files::create_dirs(dir); !made.ok())
    return wrap(qv::Error(made.error().to_string()).context("create " + utf8::lossy(dir.native())));
  // The folder holds scope roots of every session; only its owner reads it.
  ::chmod(dir.c_str(), 0700);
  std::string text = json::pretty(document) + "\n";
  // O_NOFOLLOW makes the open fail on a symbolic link at the final name instead of truncating its
  // target; O_CLOEXEC keeps the descriptor out of programs executed meanwhile.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return wrap(qv::Error(errno_text()).context("write " + utf8::lossy(file.native())));
  // A file left from an earlier launch keeps its old mode through O_CREAT.
  ::fchmod(fd, 0600);
  auto written = files::write_all(fd, text);
  ::close(fd);
  if (!written.ok()) return wrap(qv::Error(written.error().to_string()).context("write " + utf8::lossy(file.native())));
  return {};
}

}  // namespace remote::mcp
