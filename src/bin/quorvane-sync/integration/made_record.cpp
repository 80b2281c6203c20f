/*
 * Keeps one JSON document in the state folder that tells which folders were created and what
 * rewritten files held before and after. Both create_dirs and note_rewrite load the whole record
 * with read, change it in memory and hand it to write, which replaces the file. Saving is best
 * effort: write returns nothing, so create_dirs still reports success when only the record could
 * not be stored.
 */
#include "bin/quorvane-sync/integration/made_record.hpp"

#include <system_error>

#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/safe_read.hpp"
#include "util/utf8.hpp"

namespace made_record {

namespace fs = std::filesystem;

namespace {

// Settings files are small; a larger one is never copied into the record.
constexpr size_t KEEP_LIMIT = 1u << 20;

fs::path record_path() { return repo_key::state_home() / std::string(FILE_NAME); }

void write(const Record& r) {
  qv::Json dirs = qv::Json::array();
  for (const auto& d : r.dirs) dirs.push_back(utf8::lossy(d.native()));
  qv::Json files_doc = qv::Json::object();
  for (const auto& [path, rw] : r.files) {
    files_doc[path] = {{"original", rw.original ? qv::Json(*rw.original) : qv::Json(nullptr)}, {"written", rw.written}};
  }
  const fs::path state = repo_key::state_home();
  if (!files::create_dirs(state).ok()) return;
  (void)files::write_atomic(record_path(), json::pretty(qv::Json{{"dirs", dirs}, {"files", files_doc}}), 0600);
}

}  // namespace

Record read() {
  Record r;
  auto text = safe_read::regular(record_path(), 64u << 20);
  if (!text) return r;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return r;
  if (auto it = doc->find("dirs"); it != doc->end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_string() && !d.get<std::string>().empty()) r.dirs.emplace_back(d.get<std::string>());
  // A null "original" means that the file did not exist. An entry where that member is absent or
  // of another type is dropped, so that damage is never taken for a file that was not there.
  if (auto it = doc->find("files"); it != doc->end() && it->is_object()) {
    for (const auto& [path, v] : it->items()) {
      if (!v.is_object() || !v.contains("written") || !v["written"].is_string()) continue;
      Rewrite rw{std::nullopt, v["written"].get<std::string>()};
      if (v.contains("original") && v["original"].is_string()) rw.original = v["original"].get<std::string>();
      else if (!v.contains("original") || !v["original"].is_null()) continue;
      r.files.emplace(path, std::move(rw));
    }
  }
  return r;
}

qv::Result<void> create_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collected before anything is created, since afterwards no folder would be missing. With only
  // /a present, /a/b/c gives [/a/b/c, /a/b]. A dangling link counts as present here because links
  // are not followed.
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent, so without this the walk would not end.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  if (ec) return qv::fail(qv::ErrorKind::LocalIo, ec.message());
  if (missing.empty()) return {};
  Record r = read();
  // Reversed, so that /a/b is recorded before /a/b/c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (fs::is_directory(fs::symlink_status(*it, ec))) r.dirs.push_back(*it);
  }
  write(r);
  return {};
}

void note_rewrite(const fs::path& file, const std::optional<std::string>& before, const std::string& after) {
  // Only text survives the record's JSON; other files are never given back whole.
  if ((before && (!utf8::valid(*before) || before->size() > KEEP_LIMIT)) || !utf8::valid(after) ||
      after.size() > KEEP_LIMIT)
    return;
  const std::string key = utf8::lossy(file.native());
  Record r = read();
  auto it = r.files.find(key);
  // A first rewrite from A to B stores {A, B}; a second from B to C finds B as last written and
  // stores {A, C}. If the second started from X instead, the entry is erased.
  if (it == r.files.end()) {
    r.files.emplace(key, Rewrite{before, after});
  } else if (before && *before == it->second.written) {
    it->second.written = after;
  } else {
    r.files.erase(it);
  }
  write(r);
}

}  // namespace made_record
