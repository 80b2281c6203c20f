#include "extract/stat_cache.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "util/files.hpp"
#include "util/safe_read.hpp"
#include "util/text.hpp"

namespace stat_cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HEADER = "quorvane stat cache 1\n";
// Far above any real cache (a few hundred bytes per file), and a bound on what a damaged or
// planted file can make the pass read.
constexpr size_t MAX_BYTES = size_t{1} << 30;

void append_sized(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

// A reader over the file's text that fails, and stays failed, at the first thing out of place.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}
  bool ok() const { return ok_; }
  bool done() const { return i_ == t_.size(); }

  template <typename T>
  T number(char end) {
    T v{};
    if (!ok_) return v;
    auto [p, ec] = std::from_chars(t_.data() + i_, t_.data() + t_.size(), v);
    if (ec != std::errc() || p == t_.data() + t_.size() || *p != end) return fail<T>();
    i_ = static_cast<size_t>(p - t_.data()) + 1;
    return v;
  }
  std::string_view word(char end) {
    if (!ok_) return {};
    size_t e = t_.find(end, i_);
    if (e == std::string_view::npos || e == i_) return fail<std::string_view>();
    std::string_view w = t_.substr(i_, e - i_);
    i_ = e + 1;
    return w;
  }
  std::string_view sized(char end) {
    size_t n = number<size_t>(':');
    if (!ok_ || n > t_.size() - i_ || i_ + n >= t_.size() || t_[i_ + n] != end) return fail<std::string_view>();
    std::string_view s = t_.substr(i_, n);
    i_ += n + 1;
    return s;
  }

 private:
  template <typename T>
  T fail() {
    ok_ = false;
    return T{};
  }
  std::string_view t_;
  size_t i_ = 0;
  bool ok_ = true;
};

// The entries of the text before its closing line, or false when anything is out of place.
bool parse(std::string_view body, std::string_view root, Entries& out) {
  if (!body.starts_with(HEADER)) return false;
  Reader r(body.substr(HEADER.size()));
  if (r.sized('\n') != root || !r.ok()) return false;
  while (r.ok() && !r.done()) {
    Entry e;
    e.stat.size = r.number<uint64_t>(' ');
    e.stat.mtime_ns = r.number<int64_t>(' ');
    e.stat.ctime_ns = r.number<int64_t>(' ');
    e.stat.ino = r.number<uint64_t>(' ');
    e.stat.dev = r.number<uint64_t>(' ');
    e.key = std::string(r.word(' '));
    std::string_view rel = r.sized('\n');
    if (!r.ok() || rel.empty()) return false;
    if (!out.emplace(std::string(rel), std::move(e)).second) return false;
  }
  return r.ok();
}

}  // namespace

Stat of(const struct stat& st) {
  Stat s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.dev = static_cast<uint64_t>(st.st_dev);
  return s;
}

int64_t now_ns() {
  // The coarse clock is the one file times are taken from: a file changed after this moment
  // never gets an earlier time.
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool settled(const Stat& st, int64_t pass_start_ns) {
  const int64_t limit = pass_start_ns - RACY_MARGIN_NS;
  return st.mtime_ns < limit && st.ctime_ns < limit;
}

const std::string* Cache::key_for(const std::string& rel, const Stat& now) const {
  auto it = entries.find(rel);
  if (it == entries.end() || it->second.stat != now) return nullptr;
  return &it->second.key;
}

Cache Cache::load(const fs::path& state_dir, std::string_view root) {
  Cache c;
  c.root = std::string(root);
  auto text = safe_read::regular(state_dir / FILE_NAME, MAX_BYTES);
  if (!text) return c;
  std::string_view t = *text;
  // The closing line names the entry count and the hash of everything before it, so a cut or
  // damaged file is refused as a whole.
  if (!t.ends_with('\n')) return c;
  size_t last = t.rfind('\n', t.size() - 2);
  if (last == std::string_view::npos) return c;
  std::string_view body = t.substr(0, last + 1);
  std::string_view close = t.substr(last + 1);
  Reader r(close);
  if (r.word(' ') != "end") return c;
  size_t count = r.number<size_t>(' ');
  std::string_view digest = r.word('\n');
  if (!r.ok() || !r.done() || digest != text::blake3_hex(body)) return c;
  Entries entries;
  entries.reserve(std::min<size_t>(count, body.size() / 8));  // no entry is shorter than 8 bytes
  if (!parse(body, root, entries) || entries.size() != count) return c;
  c.entries = std::move(entries);
  c.loaded_digest = std::string(digest);
  return c;
}

namespace {

// Everything but the closing line; `count` receives the number of entries written.
std::string render_body(const Cache& cache, size_t& count) {
  std::vector<const Entries::value_type*> kept;
  kept.reserve(cache.entries.size());
  for (const auto& kv : cache.entries)
    if (settled(kv.second.stat, cache.pass_start_ns)) kept.push_back(&kv);
  std::sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out(HEADER);
  append_sized(out, cache.root);
  out += '\n';
  for (const auto* kv : kept) {
    const Stat& s = kv->second.stat;
    out += std::to_string(s.size) + ' ' + std::to_string(s.mtime_ns) + ' ' + std::to_string(s.ctime_ns) + ' ' +
           std::to_string(s.ino) + ' ' + std::to_string(s.dev) + ' ';
    out += kv->second.key;
    out += ' ';
    append_sized(out, kv->first);
    out += '\n';
  }
  count = kept.size();
  return out;
}

std::string closing_line(size_t count, std::string_view digest) {
  return "end " + std::to_string(count) + ' ' + std::string(digest) + '\n';
}

}  // namespace

std::string render(const Cache& cache) {
  size_t count = 0;
  std::string out = render_body(cache, count);
  return out + closing_line(count, text::blake3_hex(out));
}

qv::Result<void> store(const fs::path& state_dir, const Cache& cache) {
  if (cache.root.empty()) return {};
  // Entries the file held were settled when it was written, so they still are: the text would
  // be the same.
  if (cache.as_loaded && !cache.loaded_digest.empty()) return {};
  size_t count = 0;
  std::string out = render_body(cache, count);
  const std::string digest = text::blake3_hex(out);
  if (digest == cache.loaded_digest) return {};
  out += closing_line(count, digest);
  QV_TRY(files::create_dirs(state_dir));
  return files::write_atomic(state_dir / FILE_NAME, out, 0600);
}

}  // namespace stat_cache
