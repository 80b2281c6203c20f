/*
 * Keeps a repository's upload attempts in a small JSON file that is read whole and written whole.
 * A caller builds a record with push_ok or push_err, may add paths with with_files, and passes it
 * to append, which loads the old list, puts the record in front, cuts the tail and replaces the
 * file. record_json and record_from are the two halves of the format and must change together.
 * Reading is all or nothing: one bad record makes the whole list count as empty.
 */
#include "bin/quorvane-sync/upload/history.hpp"


#include "util/chars.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace history {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

namespace {

// The steady clock keeps the duration right when the wall clock is changed; a start that lies
// ahead gives 0 instead of a huge unsigned number.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (start > now) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The history refuses a member named twice in any of its objects.
std::optional<qv::Json> parse_strict(std::string_view text) {
  auto noted = json::parse_noting_repeats(text);
  if (!noted || !noted->repeats.empty()) return std::nullopt;
  return std::move(noted->doc);
}

// Members it does not know are ignored, so they vanish when append next rewrites the file.
std::optional<HistoryRecord> record_from(const qv::Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  HistoryRecord r;
  // A required member must be there with its type; an optional one may also be missing or null.
  auto req_text = [&](const char* key, std::string& out) {
    auto v = json::get_string(obj, key);
    if (v) out = std::move(*v);
    return v.has_value();
  };
  auto req_u64 = [&](const char* key, uint64_t& out) {
    auto v = json::get_u64(obj, key);
    if (v) out = *v;
    return v.has_value();
  };
  auto absent = [&](const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null();
  };
  // A missing or null member passes and leaves `out` unset. One that is there must convert, or the
  // assignment leaves it empty and the whole record is refused.
  auto opt_text = [&](const char* key, std::optional<std::string>& out) {
    return absent(key) || (out = json::get_string(obj, key)).has_value();
  };
  auto opt_u64 = [&](const char* key, std::optional<uint64_t>& out) {
    return absent(key) || (out = json::get_u64(obj, key)).has_value();
  };
  auto ok = json::get_bool(obj, "ok");
  if (!ok) return std::nullopt;
  r.ok = *ok;
  // The chain stops at the first failure; the half-filled record is then thrown away.
  if (!req_text("kind", r.kind) || !req_text("started_at", r.started_at) || !req_text("finished_at", r.finished_at) ||
      !req_u64("duration_ms", r.duration_ms) || !req_u64("elements", r.elements) ||
      !req_u64("deletes", r.deletes) || !req_u64("batches", r.batches) ||
      !opt_u64("nodes_created", r.nodes_created) || !opt_u64("relationships_created", r.relationships_created) ||
      !opt_text("branch", r.branch) || !opt_text("commit_sha", r.commit_sha) || !opt_text("error", r.error) ||
      !opt_u64("files_total", r.files_total)) {
    return std::nullopt;
  }
  // Missing is fine here, but null is refused, unlike for the optional members above, because null
  // is not an array.
  if (auto files = obj.find("files"); files != obj.end()) {
    if (!files->is_array()) return std::nullopt;
    for (const auto& f : *files) {
      if (!f.is_string()) return std::nullopt;
      r.files.push_back(f.get<std::string>());
    }
  }
  return r;
}

// Unset optionals and an empty file list are left out rather than written as null, and record_from
// reads a missing member back as the same unset or empty value. The ordered JSON type keeps the
// members in the order they are assigned here.
Ordered record_json(const HistoryRecord& r) {
  Ordered o = Ordered::object();
  o["kind"] = r.kind;
  o["started_at"] = r.started_at;
  o["finished_at"] = r.finished_at;
  o["duration_ms"] = r.duration_ms;
  o["elements"] = r.elements;
  o["deletes"] = r.deletes;
  o["batches"] = r.batches;
  if (r.nodes_created) o["nodes_created"] = *r.nodes_created;
  if (r.relationships_created) o["relationships_created"] = *r.relationships_created;
  if (r.branch) o["branch"] = *r.branch;
  if (r.commit_sha) o["commit_sha"] = *r.commit_sha;
  o["ok"] = r.ok;
  if (r.error) o["error"] = *r.error;
  if (!r.files.empty()) o["files"] = r.files;
  if (r.files_total) o["files_total"] = *r.files_total;
  return o;
}

}  // namespace

// The caller notes both the start text and the steady start point when the attempt begins; the end
// is taken here, so call this right after the upload finishes.
HistoryRecord HistoryRecord::push_ok(std::string kind, std::string started_at,
                                     std::chrono::steady_clock::time_point start,
                                     const push_router::PushTotals& totals) {
  HistoryRecord r;
  r.kind = std::move(kind);
  r.started_at = std::move(started_at);
  r.finished_at = text::now_rfc3339();
  r.duration_ms = elapsed_ms(start);
  r.elements = totals.elements;
  r.deletes = totals.deletes;
  r.batches = totals.chunks;
  r.nodes_created = totals.nodes_written;
  r.relationships_created = totals.relationships_written;
  r.ok = true;
  return r;
}

// The created counts stay unset, not 0, so they do not appear in the file for a failed attempt.
HistoryRecord HistoryRecord::push_err(std::string kind, std::string started_at,
                                      std::chrono::steady_clock::time_point start, std::string_view message) {
  HistoryRecord r;
  r.kind = std::move(kind);
  r.started_at = std::move(started_at);
  r.finished_at = text::now_rfc3339();
  r.duration_ms = elapsed_ms(start);
  r.ok = false;
  // Cut by characters through chars::take, not by a plain byte count.
  r.error = std::string(chars::take(message, MAX_ERROR_CHARS));
  return r;
}

// files_total is the full number, so a reader can tell that the list was cut: 45 paths give 30
// entries in files and a files_total of 45.
HistoryRecord HistoryRecord::with_files(HistoryRecord record, const std::vector<std::string>& paths) {
  if (paths.empty()) return record;
  size_t n = std::min(paths.size(), MAX_FILES);
  record.files.assign(paths.begin(), paths.begin() + static_cast<ptrdiff_t>(n));
  record.files_total = paths.size();
  return record;
}

std::string render(const std::vector<HistoryRecord>& records) {
  Ordered arr = Ordered::array();
  for (const auto& r : records) arr.push_back(record_json(r));
  // Indents by 2 and leaves non-ASCII text unescaped. The replace handler puts U+FFFD for invalid
  // UTF-8, for instance from a path or an error text; the default handler would throw.
  return arr.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

// Returns nothing, rather than the good records alone, as soon as one item fails.
std::optional<std::vector<HistoryRecord>> parse(std::string_view text) {
  // The JSON reader would skip a byte-order mark; the file's format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = parse_strict(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<HistoryRecord> out;
  for (const auto& item : *doc) {
    auto r = record_from(item);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// A missing, unreadable or invalid file looks the same to the caller, so the next append starts a
// new list in its place.
std::vector<HistoryRecord> load(const config::RepoIdentity& repo) {
  auto text = files::read_file(repo.state_file(FILE_NAME));
  if (!text.ok()) return {};
  return parse(*text).value_or(std::vector<HistoryRecord>{});
}

void append(const config::RepoIdentity& repo, HistoryRecord record) {
  fs::path path = repo.state_file(FILE_NAME);
  std::vector<HistoryRecord> records = load(repo);
  // New records go to the front, so the resize below drops the oldest: ten stored records become
  // eleven, and the last one goes.
  records.insert(records.begin(), std::move(record));
  if (records.size() > MAX_RECORDS) records.resize(MAX_RECORDS);
  (void)files::create_dirs(path.parent_path());
  // A crash while rewriting must leave the old history or the new one, never half a file.
  (void)files::write_atomic(path, render(records));
}

}  // namespace history
