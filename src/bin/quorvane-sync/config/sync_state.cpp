/*
 * Turns a repository's sync record into JSON text and back. Loading passes the file's text to the
 * parser and answers a failure at either step with the empty record, so a caller cannot tell a
 * damaged file from a first sync. Storing renders the record and replaces the file, and does
 * report its failures.
 */
#include "bin/quorvane-sync/config/sync_state.hpp"

#include "util/files.hpp"
#include "util/json.hpp"

namespace config {

namespace fs = std::filesystem;

namespace {

// A text member that may be absent or null; false when it has another type.
bool read_text(const qv::Json& doc, const char* key, std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_count(const qv::Json& doc, const char* key, uint64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return false;  // floats are not counts
  auto v = json::get_u64(doc, key);
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace

SyncState SyncState::parse(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->is_object()) return {};
  SyncState s;
  // One member of the wrong type discards the whole record, not just that member. The two counts
  // are required, so a text without "last_deletes" gives the empty record, while a missing
  // "branch" merely stays none.
  if (!read_text(*doc, "branch", s.branch) || !read_text(*doc, "commit_sha", s.commit_sha) ||
      !read_text(*doc, "synced_at", s.synced_at) || !read_count(*doc, "last_elements", s.last_elements) ||
      !read_count(*doc, "last_deletes", s.last_deletes))
    return {};
  // Absent and null both mean that no total is known, but a total that is present must be a count:
  // 1.5 or "7" empties the record.
  if (auto it = doc->find("total_elements"); it != doc->end() && !it->is_null()) {
    uint64_t total = 0;
    if (!read_count(*doc, "total_elements", total)) return {};
    s.total_elements = total;
  }
  return s;
}

std::string SyncState::render() const {
  // Fixed member order, unlike the byte-ordered objects elsewhere.
  nlohmann::ordered_json j;
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j["branch"] = text_or_null(branch);
  j["commit_sha"] = text_or_null(commit_sha);
  j["synced_at"] = text_or_null(synced_at);
  j["last_elements"] = last_elements;
  j["last_deletes"] = last_deletes;
  if (total_elements) j["total_elements"] = *total_elements;
  // The replace handler writes U+FFFD for invalid UTF-8; the library's default handler would throw
  // on a branch name with such bytes.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SyncState SyncState::load(const RepoIdentity& repo) {
  auto text = files::read_file(repo.state_file(FILE_NAME));
  if (!text.ok()) return {};
  return parse(*text);
}

qv::Result<void> SyncState::store(const RepoIdentity& repo) const {
  const fs::path file = repo.state_file(FILE_NAME);
  QV_TRY(files::create_dirs(file.parent_path()));
  return files::write_atomic(file, render());
}

}  // namespace config
