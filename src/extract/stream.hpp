#pragma once
// A repository pass whose elements flow to the caller while the workers extract, in the order
// `extract_repo` gives them, with at most a bounded window of files extracted ahead of the
// caller. Memory then follows the window and the threads, not the size of the repository.
//
// Opening the pass reads and hashes every file first (the walk, or the given paths), so that
// everything an upload must know before its first element is known: the deletions, the changed
// files, the new manifest (the upload's file universe) and the counts. The elements then come
// from a second read of each changed file, which is extracted as it was read the second time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "extract/calls.hpp"
#include "extract/pool.hpp"
#include "extract/repo.hpp"
#include "util/result.hpp"

namespace extract {

// How far the workers may extract ahead of the caller, counted in changed files between the
// next one the caller takes and the last one handed to the workers, and how much they may
// extract at once. Both count all threads together, so that memory does not grow with their
// number: a file's syntax tree takes some forty times its size while it is read, its elements
// about six times until the caller takes them. The next file is always handed over and may always
// start, whatever its size.
struct Window {
  // Source bytes of those files; a file counts at most half of it, so that the files after a
  // large one are still extracted beside it, while the elements of large files waiting for the
  // caller stay few.
  uint64_t bytes = 4u << 20;
  size_t files = 0;  // their number; 0: 256
  // Source bytes being extracted at once by all threads; a file counts at most half of it, so
  // that one large file never runs alone. A tree of short tokens takes up to ninety times its
  // file's size (rows of calls in generated tests), so a few such files at once set the peak.
  uint64_t extracting = 1u << 20;
};

// The manifest value of a changed file that could not be read again for its extraction: the
// service got none of its elements, and no content has this key, so the next pass sends the
// file again or deletes it.
inline constexpr const char* NOT_SENT_KEY = "not-sent";

class PassStream {
 public:
  // Runs the pass's reading and hashing and gets ready to extract; fails as `extract_repo`
  // does (only for an unusable root).
  static qv::Result<std::unique_ptr<PassStream>> open(const ExtractOptions& opts, Window window = {});
  // Stops the workers (what they run now finishes) and waits for them.
  ~PassStream();
  PassStream(const PassStream&) = delete;
  PassStream& operator=(const PassStream&) = delete;

  // Everything `extract_repo` gives but the elements, complete before the first element. Its
  // stat cache is there until the first next_batch(), which packs it away: final_stats() has
  // it then.
  const ExtractResult& plan() const { return plan_; }

  // Makes the Repository node again from `opts` (branch, commit, time, dirty flag), for facts
  // the caller learns after opening; to be called before the first next_batch().
  void describe_repository(const ExtractOptions& opts);

  // The next elements in pass order: the Repository node, then per changed file its CONTAINS
  // edge and its elements, then the CALLS edges; empty after the last. The elements stay valid
  // until the next call. A worker's failure ends the stream with an error.
  qv::Result<std::span<const model::Element>> next_batch();

  // The manifest to commit once the elements are delivered: the plan's, with the key of the
  // content extracted for each changed file that changed again after its hash, and
  // NOT_SENT_KEY for one that could not be read again.
  manifest::Entries final_manifest() const;
  // The stat cache to store after that manifest: the plan's, without the files that changed
  // after their hash.
  stat_cache::Cache final_stats() const;

 private:
  struct Slot {
    bool ready = false;
    bool unread = false;
    std::optional<std::string> key;  // the content key extracted, when it differs from the plan's
    std::vector<model::Element> elements;
    FileExtraction calls;  // the file's definitions and call sites
    std::exception_ptr error;
  };

  PassStream(ExtractResult plan, model::Element repository, Window window);
  void run(size_t i);
  void publish_more();
  // What file i counts against the window's bytes.
  uint64_t ahead_charge(size_t i) const;
  void wait_ready(size_t i);
  // Gives the free memory of every thread's heap back to the system, unless a release runs.
  static void release_heap();
  bool is_ready(size_t i);
  // Takes the next file's outcome into the batch; false (failure_ set) for a worker's failure.
  bool take_file();
  // Moves the plan's stat cache into stats_ for the rest of the pass.
  void pack_stats();

  ExtractResult plan_;
  std::string repo_node_;
  // A changed file as the stream keeps it until its turn, beside its path in the plan's changed
  // list: a path's parsed form would cost some hundreds of bytes more per file of the
  // repository.
  struct Pending {
    std::string abs;  // where it is read; empty: the path below the root
    lang::Detection lang;
  };
  // The path of `rel` below the root.
  std::string path_of(const std::string& rel) const;
  // The slot of file i, in a ring as long as the window.
  Slot& slot(size_t i) { return slots_[i % slots_.size()]; }
  std::vector<Pending> items_;   // the changed files, in pass order
  std::vector<uint64_t> sizes_;  // their sizes when hashed
  std::vector<Slot> slots_;
  size_t window_files_ = 0;
  uint64_t window_bytes_ = 0;
  uint64_t extracting_limit_ = 0;

  // The workers' share of the extraction limit.
  std::mutex gate_m_;
  std::condition_variable gate_;
  uint64_t extracting_ = 0;          // bytes being extracted now, as counted against the limit
  std::atomic<size_t> awaited_{0};   // the file the caller waits for, which may always start

  std::mutex m_;  // guards the slots' ready flags and their contents until ready
  std::condition_variable ready_;
  std::atomic<bool> cancelled_{false};
  std::unique_ptr<pool::Stream> workers_;

  // Consumer side, touched by the caller's thread only.
  enum class Stage { Repository, Files, Calls, Done, Failed } stage_ = Stage::Repository;
  std::string failure_;
  size_t next_ = 0;       // the next file to take
  size_t published_ = 0;  // files handed to the workers
  uint64_t ahead_bytes_ = 0;
  uint64_t since_trim_ = 0;
  std::vector<model::Element> current_;
  CallIndex call_index_;
  manifest::Entries corrections_;

  // The plan's stat cache while the elements flow: a whole cache entry costs some 250 bytes per
  // file of the repository for the whole pass, while an entry's key is nearly always the one the
  // plan's manifest holds, and the path is its manifest key.
  struct PackedStats {
    struct Same {
      manifest::Entries::const_iterator file;  // path and key
      stat_cache::Stat stat;
    };
    bool packed = false;
    std::vector<Same> same;
    stat_cache::Entries other;  // the entries whose key is not the manifest's
    stat_cache::Cache rest;     // the cache without its entries
  } stats_;
};

}  // namespace extract
