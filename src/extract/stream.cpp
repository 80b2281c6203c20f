#include "extract/stream.hpp"

#include <algorithm>
#include <utility>

#include "extract/file.hpp"
#include "util/heap.hpp"
#include "util/text.hpp"

namespace extract {

namespace fs = std::filesystem;

namespace {

constexpr size_t DEFAULT_WINDOW_FILES = 256;
// A file at least this large leaves its thread's freed syntax tree (some forty times its size)
// in the allocator's free lists; it goes back to the system once the file is done.
constexpr uint64_t RELEASE_AFTER = 64u << 10;
constexpr size_t CALLS_BATCH = 4096;
// Elements a batch gathers from files that are ready at once.
constexpr size_t GATHER = 4096;
// Source bytes taken between two returns of free memory to the system.
constexpr uint64_t TRIM_EVERY = 8u << 20;

std::string what(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

qv::Result<std::unique_ptr<PassStream>> PassStream::open(const ExtractOptions& opts, Window window) {
  heap::keep_limits();
  // The tree is listed while the manifest and the stat cache are read.
  std::vector<walk::Entry> listed;
  PassStart start = QV_TRY(open_pass(opts, [&](const fs::path& root) {
    if (!opts.only_paths) listed = list_pass(root, opts.include_ignored);
  }));
  const manifest::Manifest& prev = start.prev;
  const fs::path root = start.res.root;

  std::vector<WorkItem> changed;
  std::vector<FileOut> files;
  PassOutput pass;
  if (opts.only_paths) {
    std::vector<WorkItem> items =
        scoped_items(root, std::move(start.prev), opts.include_ignored, *opts.only_paths, is_plain_folder(root), pass);
    // The manifest given away holds, for every path read here, what the previous one held.
    const auto hash_only = [&](const WorkItem& item) {
      std::string bytes, digest;
      return hash_item(item, pass.manifest, root, &start.known, &bytes, &digest);
    };
    std::vector<std::optional<FileOut>> outs(items.size());
    pool::for_each_index(items.size(), [&](size_t i) { outs[i] = hash_only(items[i]); });
    for (size_t i = 0; i < items.size(); ++i) {
      if (!outs[i]) continue;
      pass.manifest.insert_or_assign(outs[i]->rel, outs[i]->key);
      if (!outs[i]->unchanged) changed.push_back(std::move(items[i]));
      files.push_back(std::move(*outs[i]));
    }
  } else {
    const auto hash_read = [&](const WorkItem& item) {
      std::string bytes, digest;
      return hash_item(item, prev.entries, root, nullptr, &bytes, &digest);
    };
    files = walk_pass(root, opts.include_ignored, hash_read, &prev.entries, &start.known, &listed, &changed);
    settle_full_pass(files, start.prev, pass);
  }
  finish_counts(start, opts, files, pass.manifest);
  ExtractResult& plan = start.res;
  std::vector<uint64_t> sizes;
  sizes.reserve(changed.size());
  for (const auto& f : files)
    if (!f.unchanged) sizes.push_back(f.size);
  plan.deleted = std::move(pass.deleted);
  plan.manifest = std::move(pass.manifest);

  model::Element repository = repository_node(opts, plan.root, plan.repo_id);
  std::unique_ptr<PassStream> s(new PassStream(std::move(plan), std::move(repository), window));
  s->items_.reserve(changed.size());
  for (auto& item : changed) {
    std::string abs = std::move(item.abs).native();
    if (abs == s->path_of(item.rel)) abs.clear();
    s->items_.push_back(Pending{std::move(abs), item.lang});
  }
  std::vector<WorkItem>().swap(changed);
  s->sizes_ = std::move(sizes);
  // Only the files between the next one the caller takes and the last one handed over have a
  // slot in use: at most the window's number.
  s->slots_ = std::vector<Slot>(std::max<size_t>(1, std::min(s->items_.size(), s->window_files_)));
  return s;
}

PassStream::PassStream(ExtractResult plan, model::Element repository, Window window)
    : plan_(std::move(plan)),
      window_files_(window.files ? window.files : DEFAULT_WINDOW_FILES),
      window_bytes_(window.bytes),
      extracting_limit_(window.extracting) {
  repo_node_ = repository.node().id;
  current_.push_back(std::move(repository));
}

std::string PassStream::path_of(const std::string& rel) const {
  std::string out = plan_.root.native();
  if (!out.ends_with('/')) out += '/';
  out += rel;
  return out;
}

void PassStream::describe_repository(const ExtractOptions& opts) {
  if (stage_ != Stage::Repository || current_.empty()) return;
  current_.front() = repository_node(opts, plan_.root, plan_.repo_id);
}

PassStream::~PassStream() {
  if (!workers_) return;
  // Files handed over but not started are passed over; those running finish.
  {
    std::lock_guard<std::mutex> lock(gate_m_);
    cancelled_ = true;
  }
  gate_.notify_all();
  try {
    workers_->finish();
  } catch (...) {
  }
}

void PassStream::run(size_t i) {
  Slot done;
  const uint64_t charge = std::min(sizes_[i], extracting_limit_ / 2);
  {
    std::unique_lock<std::mutex> lock(gate_m_);
    gate_.wait(lock, [&] {
      return extracting_ == 0 || extracting_ + charge <= extracting_limit_ || i == awaited_.load() || cancelled_;
    });
    extracting_ += charge;
  }
  if (!cancelled_) {
    try {
      const Pending& pending = items_[i];
      const std::string& rel = plan_.changed[i];
      const WorkItem item{rel, pending.abs.empty() ? path_of(rel) : pending.abs, pending.lang};
      if (auto bytes = read_item(item, plan_.root)) {
        std::string digest = text::blake3_hex(*bytes);
        std::string key = "c3:" + digest;
        // The file changed since its hash: its elements and its manifest entry follow what
        // was read now, so that the manifest always names what the service got.
        if (key != plan_.manifest.at(item.rel)) done.key = std::move(key);
        FileExtraction fx = extract_file(lang::resolve(item.lang, *bytes), *bytes, plan_.repo_id, item.rel, digest);
        done.elements.reserve(fx.elements.size() + 1);
        append_file(done.elements, repo_node_, fx);
        done.calls.funcs = std::move(fx.funcs);
        done.calls.calls = std::move(fx.calls);
        done.calls.file_id = std::move(fx.file_id);
      } else {
        done.unread = true;
      }
    } catch (...) {
      done = Slot{};
      done.error = std::current_exception();
    }
  }
  {
    std::lock_guard<std::mutex> lock(gate_m_);
    extracting_ -= charge;
  }
  gate_.notify_all();
  {
    std::lock_guard<std::mutex> lock(m_);
    done.ready = true;
    slot(i) = std::move(done);
  }
  ready_.notify_all();
  if (sizes_[i] >= RELEASE_AFTER) release_heap();
}

void PassStream::publish_more() {
  size_t target = published_;
  while (target < items_.size() &&
         (target == next_ || (target - next_ < window_files_ && ahead_bytes_ + ahead_charge(target) <= window_bytes_))) {
    ahead_bytes_ += ahead_charge(target);
    ++target;
  }
  if (target == published_) return;
  published_ = target;
  if (!workers_) workers_ = std::make_unique<pool::Stream>([this](size_t i) { run(i); });
  workers_->publish(published_);
}

uint64_t PassStream::ahead_charge(size_t i) const {
  return std::min(sizes_[i], std::max<uint64_t>(1, window_bytes_ / 2));
}

void PassStream::release_heap() {
  // One release at a time: each walks every thread's heap.
  static std::mutex releasing;
  std::unique_lock<std::mutex> lock(releasing, std::try_to_lock);
  if (lock.owns_lock()) heap::release_free_memory();
}

bool PassStream::is_ready(size_t i) {
  std::lock_guard<std::mutex> lock(m_);
  return slot(i).ready;
}

bool PassStream::take_file() {
  Slot slot;
  {
    std::lock_guard<std::mutex> lock(m_);
    slot = std::move(this->slot(next_));
    this->slot(next_) = Slot{};
  }
  const std::string& rel = plan_.changed[next_];
  ahead_bytes_ -= ahead_charge(next_);
  since_trim_ += sizes_[next_];
  ++next_;
  if (since_trim_ >= TRIM_EVERY) {
    since_trim_ = 0;
    heap::release_free_memory();
  }
  if (slot.error) {
    stage_ = Stage::Failed;
    failure_ = "extract " + rel + ": " + what(slot.error);
    return false;
  }
  if (slot.unread) {
    corrections_.insert_or_assign(rel, NOT_SENT_KEY);
    return true;
  }
  if (slot.key) corrections_.insert_or_assign(rel, std::move(*slot.key));
  call_index_.add(slot.calls);
  if (current_.empty()) {
    current_ = std::move(slot.elements);
  } else {
    std::move(slot.elements.begin(), slot.elements.end(), std::back_inserter(current_));
  }
  return true;
}

void PassStream::wait_ready(size_t i) {
  awaited_ = i;
  gate_.notify_all();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (slot(i).ready) return;
    }
    // Help rather than idle; when every handed-over file is claimed, the one awaited is running
    // on a worker.
    if (workers_->help_one()) continue;
    std::unique_lock<std::mutex> lock(m_);
    ready_.wait(lock, [&] { return slot(i).ready; });
    return;
  }
}

qv::Result<std::span<const model::Element>> PassStream::next_batch() {
  switch (stage_) {
    case Stage::Repository:
      pack_stats();
      stage_ = Stage::Files;
      return std::span<const model::Element>(current_);
    case Stage::Files:
      std::vector<model::Element>().swap(current_);
      // The first file is awaited; the files after it that are ready already join the batch,
      // so that a caller slower than the workers gets batches large enough to share out.
      while (next_ < items_.size() && (current_.empty() || (current_.size() < GATHER && is_ready(next_)))) {
        publish_more();
        wait_ready(next_);
        if (!take_file()) return qv::fail(failure_);
      }
      if (!current_.empty()) return std::span<const model::Element>(current_);
      stage_ = Stage::Calls;
      [[fallthrough]];
    case Stage::Calls:
      current_.clear();
      while (current_.size() < CALLS_BATCH) {
        auto e = call_index_.next_edge();
        if (!e) break;
        current_.push_back(std::move(*e));
      }
      if (!current_.empty()) return std::span<const model::Element>(current_);
      stage_ = Stage::Done;
      [[fallthrough]];
    case Stage::Done:
      break;
    case Stage::Failed:
      return qv::fail(failure_);
  }
  return std::span<const model::Element>();
}

manifest::Entries PassStream::final_manifest() const {
  manifest::Entries out = plan_.manifest;
  for (const auto& [rel, key] : corrections_) out.insert_or_assign(rel, key);
  return out;
}

void PassStream::pack_stats() {
  if (stats_.packed) return;
  stats_.packed = true;
  stat_cache::Entries entries = std::move(plan_.stats.entries);
  plan_.stats.entries = stat_cache::Entries();
  stats_.rest = std::move(plan_.stats);
  plan_.stats = stat_cache::Cache();
  stats_.same.reserve(entries.size());
  for (auto& [rel, entry] : entries) {
    auto file = plan_.manifest.find(rel);
    if (file != plan_.manifest.end() && file->second == entry.key) stats_.same.push_back({file, entry.stat});
    else stats_.other.emplace(rel, std::move(entry));
  }
}

stat_cache::Cache PassStream::final_stats() const {
  stat_cache::Cache out = stats_.packed ? stats_.rest : plan_.stats;
  if (stats_.packed) {
    out.entries = stats_.other;
    out.entries.reserve(stats_.same.size() + stats_.other.size());
    for (const auto& s : stats_.same) out.entries.emplace(s.file->first, stat_cache::Entry{s.stat, s.file->second});
  }
  // What the hash saw no longer holds for a file read differently the second time.
  for (const auto& [rel, key] : corrections_) out.entries.erase(rel);
  if (!corrections_.empty()) out.as_loaded = false;
  return out;
}

}  // namespace extract
