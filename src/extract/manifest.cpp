#include "extract/manifest.hpp"

#include <sys/stat.h>

#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace manifest {

namespace fs = std::filesystem;

namespace {

// Accepts exactly one object whose members are all strings; anything else fails the parse.
class EntriesSax : public nlohmann::json_sax<qv::Json> {
 public:
  explicit EntriesSax(Entries& out) : out_(out) {}
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& val) override {
    if (depth_ != 1 || !have_key_) return false;
    out_.insert_or_assign(std::move(key_), std::move(val));
    have_key_ = false;
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return ++depth_ == 1; }
  bool key(string_t& val) override {
    key_ = std::move(val);
    have_key_ = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  Entries& out_;
  std::string key_;
  bool have_key_ = false;
  int depth_ = 0;
};

// The manifest as this program writes it: strings without escapes. Gives false, leaving `out`
// in any state, at the first thing it does not handle; the full parser then decides.
bool parse_plain(std::string_view t, Entries& out) {
  size_t i = 0;
  auto ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  };
  auto str = [&](std::string_view& v) {
    if (i >= t.size() || t[i] != '"') return false;
    size_t start = ++i;
    while (i < t.size() && t[i] != '"') {
      auto c = static_cast<unsigned char>(t[i]);
      if (c == '\\' || c < 0x20) return false;
      ++i;
    }
    if (i >= t.size()) return false;
    v = t.substr(start, i++ - start);
    return true;
  };
  ws();
  if (i >= t.size() || t[i++] != '{') return false;
  ws();
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view k, v;
      if (!str(k)) return false;
      ws();
      if (i >= t.size() || t[i++] != ':') return false;
      ws();
      if (!str(v)) return false;
      out.insert_or_assign(out.end(), std::string(k), std::string(v));
      ws();
      if (i >= t.size()) return false;
      char c = t[i++];
      if (c == '}') break;
      if (c != ',') return false;
      ws();
    }
  }
  ws();
  return i == t.size();
}

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The operating system's message alone, as the callers add their own context.
qv::Error bare(const qv::Error& e) { return qv::Error(e.chain().empty() ? std::string() : e.chain().back()); }

}  // namespace

Manifest Manifest::load(const fs::path& state_dir, const char* name) {
  Manifest m;
  m.path = state_dir / name;
  auto text = files::read_file(m.path);
  // A byte-order mark or a zero byte is never valid JSON, but the full parser skips the first and
  // takes the second for the end of the text.
  if (!text || !utf8::valid(*text) || text->starts_with("\xEF\xBB\xBF") || text->find('\0') != std::string::npos)
    return m;
  if (parse_plain(*text, m.entries)) return m;
  m.entries.clear();
  EntriesSax sax(m.entries);
  bool ok = false;
  try {
    ok = qv::Json::sax_parse(*text, &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const qv::Json::exception&) {
    ok = false;
  }
  if (!ok) m.entries.clear();
  return m;
}

std::vector<std::string> Manifest::tombstones(const Entries& next) const {
  // Both are in path order: one walk over the two side by side.
  std::vector<std::string> out;
  auto n = next.begin();
  for (const auto& [path, key] : entries) {
    while (n != next.end() && n->first < path) ++n;
    if (n == next.end() || n->first != path) out.push_back(path);
  }
  return out;
}

std::string sanitize_bucket(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum) out += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80) out += '_';  // one "_" per character, not per byte
  }
  return out;
}

void adopt_legacy_state(const fs::path& root, std::string_view id) {
  fs::path state_root = repo_key::repo_state_root(root);
  fs::path target = state_root / sanitize_bucket(id);
  if (metadata_readable(target)) return;
  fs::path legacy = state_root / UNREGISTERED;
  if (!is_dir(legacy)) return;
  std::error_code ec;
  fs::rename(legacy, target, ec);
}

std::string render(const Entries& entries) {
  if (entries.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [path, key] : entries) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::append_string(out, path);
    out += ": ";
    json::append_string(out, key);
  }
  out += "\n}";
  return out;
}

qv::Result<void> write_atomic(const fs::path& target, const Entries& entries) {
  if (target.has_parent_path()) {
    if (auto r = files::create_dirs(target.parent_path()); !r) return bare(r.error());
  }
  if (auto r = files::write_atomic(target, render(entries)); !r) return bare(r.error());
  return {};
}

qv::Result<void> commit_manifest(const fs::path& state_dir, const Entries& entries) {
  return write_atomic(state_dir / FILE_NAME, entries);
}

}  // namespace manifest
