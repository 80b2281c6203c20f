#include "extract/repo.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "extract/eligibility.hpp"
#include "extract/file.hpp"
#include "extract/ignore.hpp"
#include "extract/pool.hpp"
#include "extract/walk.hpp"
#include "filters/filters.hpp"
#include "symbols/calls.hpp"
#include "util/safe_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace extract {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The real path of the file that `abs` finally names, when it lies inside the canonical root. A
// link that leads out of the tree must never be read: its name may look like source while it
// points at a credentials file elsewhere.
std::optional<fs::path> real_inside(const std::string& root, const fs::path& abs) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(abs.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  std::string_view r = real.get();
  if (root != "/" && !(r.size() > root.size() && r.compare(0, root.size(), root) == 0 && r[root.size()] == '/'))
    return std::nullopt;
  return fs::path(std::string(r));
}

// The path below the canonical root that `p` names, or none when it is not below it.
std::optional<fs::path> strip_root(const fs::path& root, const fs::path& p) {
  auto it = p.begin();
  for (const auto& part : root) {
    while (it != p.end() && (*it == "." || it->empty()) && part != ".") ++it;
    if (it == p.end() || *it != part) return std::nullopt;
    ++it;
  }
  fs::path rest;
  for (; it != p.end(); ++it) {
    if (*it == "." || it->empty()) continue;
    rest /= *it;
  }
  return rest;
}

// The relative text of a given path, or none when the path must be skipped.
std::optional<std::string> scoped_rel(const fs::path& root, const fs::path& given) {
  fs::path rel;
  if (given.is_absolute()) {
    auto r = strip_root(root, given);
    if (!r) return std::nullopt;
    rel = *r;
  } else {
    std::string s = given.string();
    if (s.size() >= 2 && s[0] == '.' && s[1] == '/') s.erase(0, 2);
    rel = fs::path(s);
  }
  std::string text = utf8::lossy(rel.string());
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.empty()) return std::nullopt;
  if (text.size() > 1) {
    if (text.compare(0, 2, "..") == 0 || text.compare(0, 5, ".git/") == 0 || text.compare(0, 10, ".quorvane/") == 0)
      return std::nullopt;
  }
  if (text[0] == '/') return std::nullopt;
  // No ".." leads out of the root. No ".git" entry is read at any depth, as the full pass never
  // yields one either: a nested repository's config may hold credentials in its remote URLs.
  for (std::string_view seg : text::split(text, '/'))
    if (seg == ".." || seg == ".git") return std::nullopt;
  return text;
}

// Moves the outcomes of the files that could be read to the end of `out`.
void append_read(std::vector<std::optional<FileOut>>& slots, std::vector<FileOut>& out) {
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
}

}  // namespace

bool is_plain_folder(const fs::path& root) {
  struct stat st {};
  return ::stat((root / ".git").c_str(), &st) != 0;
}

// The outcome for a file that the stat cache shows unchanged since its key was computed, when the
// manifest still holds that key.
std::optional<FileOut> known_unchanged(const WorkItem& item, const manifest::Entries& prev,
                                       const stat_cache::Cache& known) {
  struct stat st {};
  if (::stat(item.abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const stat_cache::Stat now = stat_cache::of(st);
  const std::string* key = known.key_for(item.rel, now);
  if (!key) return std::nullopt;
  auto it = prev.find(item.rel);
  if (it == prev.end() || it->second != *key) return std::nullopt;
  FileOut out;
  out.rel = item.rel;
  out.key = *key;
  out.size = now.size;
  out.unchanged = true;
  out.stat = now;
  return out;
}

std::optional<FileOut> hash_and_extract(const WorkItem& item, const std::string& repo_id,
                                        const manifest::Entries& prev, const fs::path& root,
                                        const stat_cache::Cache* known) {
  if (known && !known->entries.empty())
    if (auto out = known_unchanged(item, prev, *known)) return out;
  // Read relative to the root without following links: a file swapped for a link after the walk
  // or the inside-the-root check is refused instead of read through the link.
  const std::string& root_text = root.native();
  const std::string& abs = item.abs.native();
  size_t lead = root_text.size() + (root_text.ends_with('/') ? 0 : 1);
  if (abs.size() <= lead || abs.compare(0, root_text.size(), root_text) != 0) return std::nullopt;
  struct stat opened {};
  auto bytes = safe_read::beneath(root, std::string_view(abs).substr(lead), SIZE_MAX, &opened);
  if (!bytes) return std::nullopt;
  FileOut out;
  out.rel = item.rel;
  out.size = bytes->size();
  out.read = true;
  // A file that changed while it was read keeps no status: the next pass reads it again.
  if (static_cast<uint64_t>(opened.st_size) == out.size) out.stat = stat_cache::of(opened);
  std::string digest = text::blake3_hex(*bytes);
  out.key = "c3:" + digest;
  auto it = prev.find(item.rel);
  if (it != prev.end() && it->second == out.key) {
    out.unchanged = true;
    return out;
  }
  out.extraction = extract_file(lang::resolve(item.lang, *bytes), *bytes, repo_id, item.rel, digest);
  return out;
}

PassOutput full_pass(const fs::path& root, const std::string& repo_id, const manifest::Manifest& prev,
                     bool include_ignored, const stat_cache::Cache* known) {
  const bool plain = is_plain_folder(root);
  walk::Options wo;
  wo.standard_filters = !include_ignored;
  wo.require_git = !plain;  // a plain folder honours its ignore files without a repository
  if (plain && !include_ignored) wo.skip_dir = filters::is_skipped_dir;

  // The workers read and extract files while the walk goes on: entries are handed over in small
  // batches, each entry is claimed on its own (one slow file never holds others back), and every
  // outcome is stored at its entry's place, so the walk order is kept. Eligibility runs on the
  // workers too, as it may look into the file.
  struct Batch {
    std::vector<walk::Entry> entries;
    std::vector<std::optional<FileOut>> out;
  };
  constexpr size_t BATCH = 16;
  std::mutex batches_lock;
  std::vector<std::unique_ptr<Batch>> batches;
  size_t handed_over = 0;
  const std::string root_text = root.string();
  auto process = [&](walk::Entry& e) -> std::optional<FileOut> {
    fs::path abs = e.abs;
    if (e.kind == walk::Kind::Symlink) {
      auto real = real_inside(root_text, e.abs);
      if (!real || !is_regular(*real)) return std::nullopt;
      abs = std::move(*real);
    }
    std::string rel = utf8::lossy(e.rel);
    auto lang = eligible(e.abs, rel, plain, include_ignored);
    if (!lang) return std::nullopt;
    return hash_and_extract(WorkItem{std::move(rel), std::move(abs), *lang}, repo_id, prev.entries, root, known);
  };
  pool::Stream stream([&](size_t i) {
    Batch* batch;
    {
      std::lock_guard<std::mutex> lock(batches_lock);
      batch = batches[i / BATCH].get();
    }
    batch->out[i % BATCH] = process(batch->entries[i % BATCH]);
  });
  auto hand_over = [&](std::unique_ptr<Batch> batch) {
    batch->out.resize(batch->entries.size());
    size_t count;
    {
      std::lock_guard<std::mutex> lock(batches_lock);
      handed_over += batch->entries.size();
      batches.push_back(std::move(batch));
      count = handed_over;
    }
    stream.publish(count);
  };
  auto current = std::make_unique<Batch>();
  walk::walk(root, wo, [&](walk::Entry&& e) {
    current->entries.push_back(std::move(e));
    if (current->entries.size() == BATCH) hand_over(std::exchange(current, std::make_unique<Batch>()));
  });
  if (!current->entries.empty()) hand_over(std::move(current));
  stream.finish();

  PassOutput out;
  out.files.reserve(handed_over);
  for (auto& b : batches) append_read(b->out, out.files);
  for (const auto& f : out.files) out.manifest.emplace_hint(out.manifest.end(), f.rel, f.key);
  out.deleted = prev.tombstones(out.manifest);
  return out;
}

PassOutput scoped_pass(const fs::path& root, const std::string& repo_id, const manifest::Manifest& prev,
                       bool include_ignored, const std::vector<fs::path>& paths, bool plain_folder,
                       const stat_cache::Cache* known) {
  std::optional<ignore::Matcher> matcher;
  if (!include_ignored) matcher = ignore::Matcher::from_file(root / ".gitignore");

  PassOutput out;
  out.manifest = prev.entries;
  const std::string root_text = root.string();
  std::vector<WorkItem> items;
  for (const auto& given : paths) {
    auto rel = scoped_rel(root, given);
    if (!rel) continue;
    fs::path abs = root / *rel;
    const bool known = prev.entries.count(*rel) > 0;
    std::optional<lang::Detection> lang;
    auto real = real_inside(root_text, abs);
    if (real && is_regular(*real)) lang = eligible(abs, *rel, plain_folder, include_ignored);
    if (lang && matcher && matcher->matched_path_or_parents(*rel, false) == ignore::Match::Ignore) lang.reset();
    if (lang) {
      items.push_back(WorkItem{*rel, std::move(*real), *lang});
    } else if (known) {
      out.manifest.erase(*rel);
      out.deleted.push_back(*rel);
    }
  }

  std::vector<std::optional<FileOut>> slots(items.size());
  pool::for_each_index(items.size(), [&](size_t i) { slots[i] = hash_and_extract(items[i], repo_id, prev.entries, root, known); });
  append_read(slots, out.files);
  for (const auto& f : out.files) out.manifest.insert_or_assign(f.rel, f.key);
  return out;
}

qv::Result<ExtractResult> extract_repo(const ExtractOptions& opts) {
  std::error_code ec;
  fs::path root = fs::canonical(opts.root, ec);
  if (ec) return qv::fail(ec.message()).context("repo path");

  std::string name = root.has_filename() ? utf8::lossy(root.filename().string()) : "repo";
  ExtractResult res;
  res.repo_id = opts.repo_id ? *opts.repo_id : name;
  res.root = root;

  // Taken before any file is looked at: a file changed after this moment is never remembered
  // with its earlier status.
  const int64_t pass_start = stat_cache::now_ns();
  manifest::Manifest prev;
  stat_cache::Cache known;
  known.root = root.native();
  if (!opts.ignore_manifest && !opts.state_dir.empty()) {
    prev = manifest::Manifest::load(opts.state_dir);
    known = stat_cache::Cache::load(opts.state_dir, root.native());
  }

  PassOutput pass = opts.only_paths
                        ? scoped_pass(root, res.repo_id, prev, opts.include_ignored, *opts.only_paths,
                                      is_plain_folder(root), &known)
                        : full_pass(root, res.repo_id, prev, opts.include_ignored, &known);

  // A full pass that found every remembered file unchanged, and no other, remembers the same.
  const bool as_known = !opts.only_paths && pass.files.size() == known.entries.size() &&
                        std::none_of(pass.files.begin(), pass.files.end(), [](const FileOut& f) { return f.read; });
  if (as_known) res.stats = std::move(known);
  else res.stats.loaded_digest = known.loaded_digest;
  res.stats.root = root.native();
  res.stats.pass_start_ns = pass_start;
  if (opts.only_paths) {
    // The files this pass did not look at keep what the cache knew of them, as long as the
    // manifest still holds the same key.
    for (auto& [rel, e] : known.entries) {
      auto it = pass.manifest.find(rel);
      if (it != pass.manifest.end() && it->second == e.key) res.stats.entries.emplace(rel, e);
    }
  }
  std::vector<FileExtraction> extracted;
  for (auto& f : pass.files) {
    ++res.files_total;
    res.bytes_total += f.size;
    if (f.read) ++res.files_read;
    if (!as_known) {
      if (f.stat) res.stats.entries.insert_or_assign(f.rel, stat_cache::Entry{*f.stat, f.key});
      else res.stats.entries.erase(f.rel);
    }
    if (f.unchanged) {
      ++res.files_unchanged;
      continue;
    }
    ++res.files_changed;
    res.changed.push_back(f.rel);
    extracted.push_back(std::move(*f.extraction));
  }
  std::vector<model::Element> calls = resolve_calls(extracted);

  const std::string repo_node = "repo:" + res.repo_id;
  model::Props props = model::props({{"name", name},
                                     {"repo_id", res.repo_id},
                                     {"path", utf8::lossy(root.string())},
                                     {"branch", opts.branch ? qv::Json(*opts.branch) : qv::Json()},
                                     {"commit_sha", opts.commit_sha ? qv::Json(*opts.commit_sha) : qv::Json()},
                                     {"synced_at", opts.synced_at ? qv::Json(*opts.synced_at) : qv::Json()},
                                     {"working_tree_dirty",
                                      opts.working_tree_dirty ? qv::Json(*opts.working_tree_dirty) : qv::Json()}});
  size_t total = 1 + calls.size();
  for (const auto& fx : extracted) total += 1 + fx.elements.size();
  res.elements.reserve(total);
  res.elements.push_back(model::node(model::REPOSITORY, repo_node, std::move(props)));
  for (auto& fx : extracted) {
    res.elements.push_back(model::edge(model::CONTAINS, repo_node, fx.file_id));
    for (auto& e : fx.elements) res.elements.push_back(std::move(e));
  }
  for (auto& e : calls) res.elements.push_back(std::move(e));
  res.deleted = std::move(pass.deleted);
  res.manifest = std::move(pass.manifest);
  return res;
}

}  // namespace extract
