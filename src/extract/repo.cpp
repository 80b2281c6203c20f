#include "extract/repo.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "extract/calls.hpp"
#include "extract/eligibility.hpp"
#include "extract/file.hpp"
#include "extract/pool.hpp"
#include "extract/walk.hpp"
#include "filters/filters.hpp"
#include "util/beside.hpp"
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
// manifest still holds that key; its path is the caller's to fill in.
std::optional<FileOut> known_unchanged(const std::string& rel, const std::string& abs, const manifest::Entries& prev,
                                       const stat_cache::Cache& known, const stat_cache::Stat* listed = nullptr) {
  if (known.entries.empty()) return std::nullopt;
  stat_cache::Stat now;
  if (listed) {
    now = *listed;
  } else {
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    now = stat_cache::of(st);
  }
  const std::string* key = known.key_for(rel, now);
  if (!key) return std::nullopt;
  auto it = prev.find(rel);
  if (it == prev.end() || it->second != *key) return std::nullopt;
  FileOut out;
  out.key = *key;
  out.size = now.size;
  out.unchanged = true;
  out.stat = now;
  return out;
}

std::optional<std::string> read_item(const WorkItem& item, const fs::path& root, struct stat* opened) {
  // Read relative to the root without following links: a file swapped for a link after the walk
  // or the inside-the-root check is refused instead of read through the link.
  const std::string& root_text = root.native();
  const std::string& abs = item.abs.native();
  size_t lead = root_text.size() + (root_text.ends_with('/') ? 0 : 1);
  if (abs.size() <= lead || abs.compare(0, root_text.size(), root_text) != 0) return std::nullopt;
  auto bytes = safe_read::beneath(root, std::string_view(abs).substr(lead), SIZE_MAX, opened);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<FileOut> hash_item(const WorkItem& item, const manifest::Entries& prev, const fs::path& root,
                                 const stat_cache::Cache* known, std::string* bytes, std::string* digest) {
  if (known)
    if (auto out = known_unchanged(item.rel, item.abs.native(), prev, *known)) {
      out->rel = item.rel;
      return out;
    }
  struct stat opened {};
  auto read = read_item(item, root, &opened);
  if (!read) return std::nullopt;
  FileOut out;
  out.rel = item.rel;
  out.size = read->size();
  out.read = true;
  // A file that changed while it was read keeps no status: the next pass reads it again.
  if (static_cast<uint64_t>(opened.st_size) == out.size) out.stat = stat_cache::of(opened);
  *digest = text::blake3_hex(*read);
  out.key = "c3:" + *digest;
  auto it = prev.find(item.rel);
  out.unchanged = it != prev.end() && it->second == out.key;
  *bytes = std::move(*read);
  return out;
}

void append_file(std::vector<model::Element>& out, const std::string& repo_node, FileExtraction& fx) {
  // The file node leads its elements; the repository's edge to it follows it, so that no chunk
  // boundary leaves the service an edge to a file node it has not been sent.
  auto it = fx.elements.begin();
  if (it != fx.elements.end()) out.push_back(std::move(*it++));
  out.push_back(model::edge(model::CONTAINS, repo_node, fx.file_id));
  std::move(it, fx.elements.end(), std::back_inserter(out));
}

std::optional<FileOut> hash_and_extract(const WorkItem& item, const std::string& repo_id,
                                        const manifest::Entries& prev, const fs::path& root,
                                        const stat_cache::Cache* known) {
  std::string bytes, digest;
  auto out = hash_item(item, prev, root, known, &bytes, &digest);
  if (out && !out->unchanged) {
    out->extraction = extract_file(lang::resolve(item.lang, bytes), bytes, repo_id, item.rel, digest);
    out->calls = std::make_unique<FileCalls>(file_calls(*out->extraction));
  }
  return out;
}

namespace {

// The walk's rules for a pass; a scoped pass asks the same rules about each of its paths.
walk::Options walk_options(bool plain, bool include_ignored) {
  walk::Options wo;
  wo.standard_filters = !include_ignored;
  wo.require_git = !plain;  // a plain folder honours its ignore files without a repository
  if (plain && !include_ignored) wo.skip_dir = filters::is_skipped_dir;
  return wo;
}

// The paths of the last pass that are symbolic links resolving to one of `targets`, or that no
// longer resolve to a file inside the tree: a link's content is its target's, and no file event
// names the link when only the target changed or went away.
std::vector<std::string> links_to(const std::string& root_text, const manifest::Manifest& prev,
                                  const std::set<std::string>& targets) {
  std::vector<std::string> out;
  if (targets.empty()) return out;
  // One look at every known path, which a pass over a single file would otherwise spend most of
  // its time on: shared out on the pool in runs of paths, each run's finds kept in path order.
  constexpr size_t RUN = 256;
  std::vector<const std::string*> rels;
  rels.reserve(prev.entries.size());
  for (const auto& [rel, key] : prev.entries) rels.push_back(&rel);
  std::vector<std::vector<std::string>> found((rels.size() + RUN - 1) / RUN);
  pool::for_each_index(found.size(), [&](size_t run) {
    std::string abs = root_text;
    if (!abs.ends_with('/')) abs += '/';
    const size_t lead = abs.size();
    for (size_t i = run * RUN; i < std::min(rels.size(), (run + 1) * RUN); ++i) {
      const std::string& rel = *rels[i];
      if (targets.count(rel)) continue;
      abs.resize(lead);
      abs += rel;
      struct stat st {};
      if (::lstat(abs.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      auto real = real_inside(root_text, abs);
      if (!real || !is_regular(*real)) {
        found[run].push_back(rel);
        continue;
      }
      const std::string& r = real->native();
      if (r.size() > root_text.size() + 1 &&
          targets.count(utf8::lossy(std::string_view(r).substr(root_text.size() + 1))))
        found[run].push_back(rel);
    }
  });
  for (auto& run : found)
    for (auto& rel : run) out.push_back(std::move(rel));
  return out;
}

// Whether `rel` is one of `paths` or lies below one of them.
bool at_or_below(const std::set<std::string>& paths, std::string_view rel) {
  for (;;) {
    if (paths.count(std::string(rel))) return true;
    const size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return false;
    rel = rel.substr(0, slash);
  }
}

// The symbolic links of the tree that the last pass did not take and that now resolve to one of
// `created` (or to a file below a created folder): a link whose target was missing when it was
// last looked at is named by no event once the target appears, so only a walk finds it.
std::vector<std::string> links_to_created(const fs::path& root, const std::string& root_text,
                                          const manifest::Manifest& prev, const std::set<std::string>& created,
                                          const walk::Options& wo) {
  std::vector<std::string> out;
  if (created.empty()) return out;
  walk::walk(root, wo, [&](walk::Entry&& e) {
    if (e.kind != walk::Kind::Symlink) return;
    std::string rel = utf8::lossy(e.rel);
    if (prev.entries.count(rel) || created.count(rel)) return;
    auto real = real_inside(root_text, e.abs);
    if (!real || !is_regular(*real)) return;
    const std::string& r = real->native();
    if (r.size() > root_text.size() + 1 && at_or_below(created, utf8::lossy(std::string_view(r).substr(root_text.size() + 1))))
      out.push_back(std::move(rel));
  });
  return out;
}

}  // namespace

namespace {

// The work item of a walk entry that is an eligible file, links resolved inside the root. With
// `known`, a file whose status it remembers with the key `prev` holds gets its outcome in
// `unchanged`: it was eligible by its content when that key was taken, so only the path rules
// are asked again and the file is never opened.
std::optional<WorkItem> eligible_item(const std::string& root_text, walk::Entry& e, bool plain, bool include_ignored,
                                      const manifest::Entries* prev = nullptr,
                                      const stat_cache::Cache* known = nullptr,
                                      std::optional<FileOut>* unchanged = nullptr) {
  // The entry is the item's to take: nothing of it is copied (a pass over an unchanged tree
  // spends most of its time on such copies).
  const bool link = e.kind == walk::Kind::Symlink;
  std::optional<fs::path> real;
  if (link) {
    real = real_inside(root_text, e.abs);
    if (!real || !is_regular(*real)) return std::nullopt;
  }
  std::string rel = utf8::valid(e.rel) ? std::move(e.rel) : utf8::lossy(e.rel);
  if (known && prev && unchanged)
    *unchanged = known_unchanged(rel, link ? real->native() : e.abs, *prev, *known, !link && e.stat ? &*e.stat : nullptr);
  const bool known_now = unchanged && unchanged->has_value();
  auto lang = eligible(e.abs, rel, plain, include_ignored, known_now);  // the name the walk met
  if (!lang) return std::nullopt;
  // A file the stat cache answers for is never read: no path to read it by is made.
  if (known_now) return WorkItem{std::move(rel), {}, *lang};
  return WorkItem{std::move(rel), link ? std::move(*real) : fs::path(std::move(e.abs)), *lang};
}

}  // namespace

std::vector<Walked> walk_pass_largest_first(const fs::path& root, bool include_ignored,
                                            const std::function<std::optional<FileOut>(const WorkItem&)>& fn) {
  const bool plain = is_plain_folder(root);
  walk::Options wo = walk_options(plain, include_ignored);
  wo.stat_files = true;
  std::vector<walk::Entry> entries = walk::list(root, wo);

  // The largest files start first, by the sizes the walk listed, so that none of them is left to
  // run alone at the end; each outcome keeps its walk place. Whether a file is eligible is asked
  // in its own task, as it may look into the file.
  std::vector<uint64_t> sizes(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].stat) sizes[i] = entries[i].stat->size;
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  const std::string root_text = root.string();
  std::vector<std::optional<WorkItem>> items(entries.size());
  std::vector<std::optional<FileOut>> outs(entries.size());
  pool::for_each_index(order.size(), [&](size_t k) {
    const size_t i = order[k];
    items[i] = eligible_item(root_text, entries[i], plain, include_ignored);
    if (items[i]) outs[i] = fn(*items[i]);
  });
  std::vector<Walked> out;
  for (size_t i = 0; i < entries.size(); ++i)
    if (items[i] && outs[i]) out.push_back(Walked{std::move(*items[i]), std::move(*outs[i])});
  return out;
}

std::vector<walk::Entry> list_pass(const fs::path& root, bool include_ignored) {
  walk::Options wo = walk_options(is_plain_folder(root), include_ignored);
  wo.stat_files = true;
  return walk::list(root, wo);
}

std::vector<FileOut> walk_pass(const fs::path& root, bool include_ignored,
                               const std::function<std::optional<FileOut>(const WorkItem&)>& fn,
                               const manifest::Entries* prev, const stat_cache::Cache* known,
                               std::vector<walk::Entry>* listed, std::vector<WorkItem>* changed) {
  const bool plain = is_plain_folder(root);
  std::vector<walk::Entry> entries = listed ? std::move(*listed) : list_pass(root, include_ignored);
  // Eligibility runs on the workers too, as it may look into the file. Where the stat cache
  // answers for most files each costs two look-ups, and the workers take them in runs;
  // otherwise each file is claimed on its own, so one slow file never holds others back.
  const std::string root_text = root.string();
  const size_t run = known && !known->entries.empty() ? 32 : 1;
  const size_t runs = (entries.size() + run - 1) / run;
  // Each run's outcomes are gathered by its worker and moved into place by the pool: one vector
  // of an outcome per file, made and filled by this thread, would cost more (fresh pages and
  // their faults) than the look-ups.
  std::vector<std::vector<FileOut>> outs(runs);
  std::vector<std::vector<WorkItem>> items(changed ? runs : 0);
  pool::for_each_index(runs, [&](size_t r) {
    const size_t end = std::min(entries.size(), (r + 1) * run);
    outs[r].reserve(end - r * run);
    for (size_t i = r * run; i < end; ++i) {
      std::optional<FileOut> unchanged;
      auto item = eligible_item(root_text, entries[i], plain, include_ignored, prev, known, &unchanged);
      if (!item) continue;
      if (unchanged) {
        // Never read, so its item is not kept: its path moves to the outcome.
        unchanged->rel = std::move(item->rel);
        outs[r].push_back(std::move(*unchanged));
      } else if (auto done = fn(*item)) {
        if (changed && !done->unchanged) items[r].push_back(std::move(*item));
        outs[r].push_back(std::move(*done));
      }
    }
  });
  std::vector<size_t> at(runs + 1, 0);
  for (size_t r = 0; r < runs; ++r) at[r + 1] = at[r] + outs[r].size();
  std::vector<FileOut> files(at[runs]);
  pool::for_each_index(runs, [&](size_t r) {
    std::move(outs[r].begin(), outs[r].end(), files.begin() + static_cast<std::ptrdiff_t>(at[r]));
    std::vector<FileOut>().swap(outs[r]);
  });
  if (changed)
    for (auto& run_items : items) std::move(run_items.begin(), run_items.end(), std::back_inserter(*changed));
  return files;
}

void settle_full_pass(const std::vector<FileOut>& files, manifest::Manifest& prev, PassOutput& out) {
  // Every file with the key the previous manifest holds for it, and as many as it holds: the
  // same paths, as the walk meets each path once.
  if (files.size() == prev.entries.size() &&
      std::all_of(files.begin(), files.end(), [](const FileOut& f) { return f.unchanged; })) {
    out.manifest = std::move(prev.entries);
    return;
  }
  for (const auto& f : files) out.manifest.emplace_hint(out.manifest.end(), f.rel, f.key);
  out.deleted = prev.tombstones(out.manifest);
}

PassOutput full_pass(const fs::path& root, const std::string& repo_id, manifest::Manifest prev,
                     bool include_ignored, const stat_cache::Cache* known) {
  // Without a stat cache nearly every file is read and extracted, and the pass's end is set by
  // its largest files; with one, most files cost a look-up, and the walk and the look-ups overlap.
  const auto fn = [&](const WorkItem& item) { return hash_and_extract(item, repo_id, prev.entries, root); };
  PassOutput out;
  if (known && !known->entries.empty()) {
    out.files = walk_pass(root, include_ignored, fn, &prev.entries, known);
  } else {
    auto walked = walk_pass_largest_first(root, include_ignored, fn);
    out.files.reserve(walked.size());
    for (auto& w : walked) out.files.push_back(std::move(w.out));
  }
  settle_full_pass(out.files, prev, out);
  return out;
}

std::vector<WorkItem> scoped_items(const fs::path& root, manifest::Manifest prev, bool include_ignored,
                                   const std::vector<fs::path>& paths, bool plain_folder, PassOutput& out) {
  // Every ignore file the full pass's walk obeys (nested .gitignore files, info/exclude, the
  // global excludes), so that a path the full pass leaves out never enters the graph here.
  const walk::Options wo = walk_options(plain_folder, include_ignored);

  const std::string root_text = root.string();
  std::vector<std::string> rels;
  std::set<std::string> given_rels, created;
  for (const auto& given : paths) {
    auto rel = scoped_rel(root, given);
    if (!rel) continue;
    given_rels.insert(*rel);
    struct stat st {};
    if (!prev.entries.count(*rel) && ::stat((root / *rel).c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
      created.insert(*rel);
    rels.push_back(std::move(*rel));
  }
  for (auto& link : links_to(root_text, prev, given_rels)) rels.push_back(std::move(link));
  for (auto& link : links_to_created(root, root_text, prev, created, wo)) rels.push_back(std::move(link));

  std::vector<WorkItem> items;
  for (const auto& rel : rels) {
    fs::path abs = root / rel;
    const bool known = prev.entries.count(rel) > 0;
    std::optional<lang::Detection> lang;
    auto real = real_inside(root_text, abs);
    if (real && is_regular(*real)) lang = eligible(abs, rel, plain_folder, include_ignored);
    if (lang && walk::is_ignored(root, rel, false, wo)) lang.reset();
    if (lang) {
      items.push_back(WorkItem{rel, std::move(*real), *lang});
    } else if (known) {
      out.deleted.push_back(rel);
    }
  }
  // The previous manifest is the caller's to give away: copying one entry per file of the tree
  // would cost a pass over one file more than its reading.
  out.manifest = std::move(prev.entries);
  for (const auto& rel : out.deleted) out.manifest.erase(rel);
  return items;
}

PassOutput scoped_pass(const fs::path& root, const std::string& repo_id, const manifest::Manifest& prev,
                       bool include_ignored, const std::vector<fs::path>& paths, bool plain_folder,
                       const stat_cache::Cache* known) {
  PassOutput out;
  std::vector<WorkItem> items = scoped_items(root, prev, include_ignored, paths, plain_folder, out);
  std::vector<std::optional<FileOut>> slots(items.size());
  pool::for_each_index(items.size(), [&](size_t i) {
    slots[i] = hash_and_extract(items[i], repo_id, prev.entries, root, known);
  });
  append_read(slots, out.files);
  for (const auto& f : out.files) out.manifest.insert_or_assign(f.rel, f.key);
  return out;
}

model::Element repository_node(const ExtractOptions& opts, const fs::path& root, const std::string& repo_id) {
  std::string name = root.has_filename() ? utf8::lossy(root.filename().string()) : "repo";
  model::Props props = model::props({{"name", name},
                                     {"repo_id", repo_id},
                                     {"path", utf8::lossy(root.string())},
                                     {"branch", opts.branch ? qv::Json(*opts.branch) : qv::Json()},
                                     {"commit_sha", opts.commit_sha ? qv::Json(*opts.commit_sha) : qv::Json()},
                                     {"synced_at", opts.synced_at ? qv::Json(*opts.synced_at) : qv::Json()},
                                     {"working_tree_dirty",
                                      opts.working_tree_dirty ? qv::Json(*opts.working_tree_dirty) : qv::Json()}});
  return model::node(model::REPOSITORY, "repo:" + repo_id, std::move(props));
}

qv::Result<PassStart> open_pass(const ExtractOptions& opts, const std::function<void(const fs::path&)>& meanwhile) {
  std::error_code ec;
  fs::path root = fs::canonical(opts.root, ec);
  if (ec) return qv::fail(ec.message()).context("repo path");
  PassStart start;
  ExtractResult& res = start.res;
  res.repo_id = opts.repo_id ? *opts.repo_id
                             : (root.has_filename() ? utf8::lossy(root.filename().string()) : std::string("repo"));
  res.root = std::move(root);
  // Taken before any file is looked at: a file changed after this moment is never remembered
  // with its earlier status.
  start.pass_start_ns = stat_cache::now_ns();
  start.known.root = res.root.native();
  if (!opts.ignore_manifest && !opts.state_dir.empty()) {
    // Two files of one entry per file each: read side by side, and beside the caller's own work.
    auto known = beside::start([&] { return stat_cache::Cache::load(opts.state_dir, res.root.native()); });
    auto prev = beside::start([&] { return manifest::Manifest::load(opts.state_dir); });
    if (meanwhile) meanwhile(res.root);
    start.prev = prev.get();
    start.known = known.get();
  } else if (meanwhile) {
    meanwhile(res.root);
  }
  return start;
}

void finish_counts(PassStart& start, const ExtractOptions& opts, const std::vector<FileOut>& files,
                   const manifest::Entries& manifest) {
  ExtractResult& res = start.res;
  stat_cache::Cache& known = start.known;
  // A full pass that found every remembered file unchanged, and no other, remembers the same.
  const bool as_known = !opts.only_paths && files.size() == known.entries.size() &&
                        std::none_of(files.begin(), files.end(), [](const FileOut& f) { return f.read; });
  if (as_known) {
    res.stats = std::move(known);
    res.stats.as_loaded = true;
  } else {
    res.stats.loaded_digest = known.loaded_digest;
  }
  res.stats.root = res.root.native();
  res.stats.pass_start_ns = start.pass_start_ns;
  if (opts.only_paths) {
    // The files this pass did not look at keep what the cache knew of them, as long as the
    // manifest still holds the same key.
    for (auto it = known.entries.begin(); it != known.entries.end();) {
      auto m = manifest.find(it->first);
      if (m != manifest.end() && m->second == it->second.key) ++it;
      else it = known.entries.erase(it);
    }
    res.stats.entries = std::move(known.entries);
  }
  for (const auto& f : files) {
    ++res.files_total;
    res.bytes_total += f.size;
    if (f.read) ++res.files_read;
    if (!as_known) {
      if (f.stat) res.stats.entries.insert_or_assign(f.rel, stat_cache::Entry{*f.stat, f.key});
      else res.stats.entries.erase(f.rel);
    }
    if (f.unchanged) {
      ++res.files_unchanged;
    } else {
      ++res.files_changed;
      res.changed.push_back(f.rel);
    }
  }
}

namespace {

// The elements from which a pass makes its CALLS edges beside the moving of its elements rather
// than before it: below, a thread costs more than it saves.
constexpr size_t OVERLAP_FROM = 4096;

}  // namespace

qv::Result<ExtractResult> extract_repo(const ExtractOptions& opts) {
  PassStart start = QV_TRY(open_pass(opts));
  ExtractResult& res = start.res;
  const fs::path root = res.root;

  PassOutput pass = opts.only_paths ? scoped_pass(root, res.repo_id, start.prev, opts.include_ignored, *opts.only_paths,
                                                  is_plain_folder(root), &start.known)
                                    : full_pass(root, res.repo_id, std::move(start.prev), opts.include_ignored, &start.known);
  finish_counts(start, opts, pass.files, pass.manifest);

  // While this thread moves the files' elements into one list (the repository node, then each
  // file's node, its CONTAINS edge and its other elements), the pool matches the calls' names
  // across the files and makes each file's CALLS edges, which follow in file order. A small pass
  // does the two in turn.
  std::vector<FileOut*> changed;
  std::vector<FileCalls*> calls;
  changed.reserve(res.files_changed);
  calls.reserve(res.files_changed);
  size_t total = 1, most_edges = 0;
  for (auto& f : pass.files)
    if (!f.unchanged) {
      changed.push_back(&f);
      calls.push_back(f.calls.get());
      total += 1 + f.extraction->elements.size();
      most_edges += f.calls->calls.size();
    }
  std::vector<std::vector<model::Element>> edges(changed.size());
  auto make_edges = [&] {
    resolve_callees(calls);
    pool::for_each_index(changed.size(), [&](size_t i) { append_call_edges(edges[i], *calls[i]); });
    // Only now: a file's edges name the definitions of other files.
    pool::for_each_index(changed.size(), [&](size_t i) { *calls[i] = FileCalls{}; });
  };
  std::future<void> edges_made;
  if (total >= OVERLAP_FROM) edges_made = beside::start(make_edges);
  else make_edges();
  res.elements.reserve(total + most_edges);
  res.elements.push_back(repository_node(opts, root, res.repo_id));
  const std::string repo_node = res.elements.front().node().id;
  for (FileOut* f : changed) append_file(res.elements, repo_node, *f->extraction);
  if (edges_made.valid()) edges_made.get();
  for (auto& file_edges : edges) std::move(file_edges.begin(), file_edges.end(), std::back_inserter(res.elements));
  // The emptied lists were made on the workers: freed there, side by side, rather than here
  // one by one, each behind the lock of the heap that made it.
  pool::for_each_index(changed.size(), [&](size_t i) {
    std::vector<model::Element>().swap(changed[i]->extraction->elements);
    std::vector<model::Element>().swap(edges[i]);
  });
  res.deleted = std::move(pass.deleted);
  res.manifest = std::move(pass.manifest);
  return std::move(res);
}

}  // namespace extract
