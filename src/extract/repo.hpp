#pragma once
// The one entry of the extraction engine: a repository on disk becomes graph elements, the
// paths to delete and a new manifest, by a full pass over the tree or a pass over given paths.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/calls.hpp"
#include "extract/manifest.hpp"
#include "extract/stat_cache.hpp"
#include "extract/symbols.hpp"
#include "extract/walk.hpp"
#include "lang/lang.hpp"
#include "model/model.hpp"
#include "util/result.hpp"

namespace extract {

struct ExtractOptions {
  std::filesystem::path root;                                   // as registered; need not be canonical
  std::filesystem::path state_dir;  // the repository's state folder (config::RepoIdentity), which
                                    // holds the previous manifest; empty: there is none
  std::optional<std::string> repo_id;                           // absent: the root's folder name
  std::optional<std::vector<std::filesystem::path>> only_paths; // absent: full pass
  std::optional<std::string> branch;
  std::optional<std::string> commit_sha;
  std::optional<std::string> synced_at;
  std::optional<bool> working_tree_dirty;
  bool ignore_manifest = false;  // every eligible file counts as changed; nothing is deleted
  bool include_ignored = false;  // no hidden-name and ignore-file rules
};

struct ExtractResult {
  std::string repo_id;
  std::filesystem::path root;          // canonical
  std::vector<model::Element> elements;  // Repository node, per file CONTAINS + its elements, CALLS
  std::vector<std::string> deleted;
  std::vector<std::string> changed;    // files extracted, in pass order
  manifest::Entries manifest;          // to commit after a successful upload
  stat_cache::Cache stats;             // to store once the manifest is committed
  uint64_t files_total = 0;
  uint64_t files_read = 0;             // files whose content was read (the others: by the stat cache)
  uint64_t files_unchanged = 0;
  uint64_t files_changed = 0;
  uint64_t bytes_total = 0;
};

// Appends a file's elements to `out` with the repository node's edge to the file, right after
// the file node, which leads them.
void append_file(std::vector<model::Element>& out, const std::string& repo_node, FileExtraction& fx);

// One file of a pass to hash and, when its content changed, extract.
struct WorkItem {
  std::string rel;
  std::filesystem::path abs;
  lang::Detection lang;  // decided from the bytes read for the hash when still open
};

// The outcome for one file that could be read.
struct FileOut {
  std::string rel;
  std::string key;  // content key "c3:<hex>"
  std::optional<FileExtraction> extraction;  // absent when unchanged
  // Of the extraction, taken from it by hash_and_extract; held apart, as its tables take some
  // 700 bytes, and a pass over an unchanged tree keeps one outcome per file.
  std::unique_ptr<FileCalls> calls;
  uint64_t size = 0;
  bool unchanged = false;
  std::optional<stat_cache::Stat> stat;  // of the file as it was read, or as the stat cache knew it
  bool read = false;                     // false: unchanged by the stat cache, never opened
};

// What a pass gives: the per-file outcomes in pass order, the new manifest and the deletions.
struct PassOutput {
  std::vector<FileOut> files;
  manifest::Entries manifest;
  std::vector<std::string> deleted;
};

// Runs a full or changed-paths pass and builds the elements. Fails only when the root cannot
// be resolved ("repo path" over the system's error).
qv::Result<ExtractResult> extract_repo(const ExtractOptions& opts);

// Walks the tree under its ignore rules and reads every eligible file (except those `known`
// shows unchanged). Takes `prev`: when nothing changed it becomes the new manifest.
PassOutput full_pass(const std::filesystem::path& root, const std::string& repo_id, manifest::Manifest prev,
                     bool include_ignored, const stat_cache::Cache* known = nullptr);

// Sets `out`'s manifest and deletions from the files a full pass found. When they are exactly the
// paths of `prev`, each with the key it holds, `prev`'s entries move into the manifest.
void settle_full_pass(const std::vector<FileOut>& files, manifest::Manifest& prev, PassOutput& out);

// Reads only the given paths (absolute below the root, or relative to it); deletes the known
// ones that are gone, ignored by the root .gitignore, or ineligible.
PassOutput scoped_pass(const std::filesystem::path& root, const std::string& repo_id,
                       const manifest::Manifest& prev, bool include_ignored,
                       const std::vector<std::filesystem::path>& paths, bool plain_folder,
                       const stat_cache::Cache* known = nullptr);

// Reads and hashes one file and extracts it unless its key equals `prev`'s, its calls tied to
// their callers in `calls`; none when the file cannot be read. `item.abs` is the file's real path below the canonical `root`; it is read
// relative to the root without following any link, and must be a regular file when opened. A
// file whose status `known` remembers with the key `prev` holds is unchanged without a read.
std::optional<FileOut> hash_and_extract(const WorkItem& item, const std::string& repo_id,
                                        const manifest::Entries& prev, const std::filesystem::path& root,
                                        const stat_cache::Cache* known = nullptr);

// True when the root has no ".git" entry of any kind.
bool is_plain_folder(const std::filesystem::path& root);

// The pieces a streamed pass (extract/stream.hpp) shares with the passes above.

// An eligible file the walk met and what the pass made of it.
struct Walked {
  WorkItem item;
  FileOut out;
};

// The candidate files of the full pass's walk, in walk order: the first step of walk_pass, for a
// caller that lists the tree while it reads something else.
std::vector<walk::Entry> list_pass(const std::filesystem::path& root, bool include_ignored);

// Walks the tree as the full pass does (or takes the `listed` entries of list_pass) and runs `fn`
// on every eligible file on the pool; the outcomes of the files for which `fn` gives one, in walk
// order, and in `changed` the items of those whose outcome is not unchanged, in the same order. A
// file whose status `known` remembers with the key `prev` holds gets its unchanged outcome
// without `fn`.
std::vector<FileOut> walk_pass(const std::filesystem::path& root, bool include_ignored,
                               const std::function<std::optional<FileOut>(const WorkItem&)>& fn,
                               const manifest::Entries* prev = nullptr,
                               const stat_cache::Cache* known = nullptr,
                               std::vector<walk::Entry>* listed = nullptr,
                               std::vector<WorkItem>* changed = nullptr);

// The same, the walk first and then the files by size, largest first, on the pool: for a pass
// that extracts most of them.
std::vector<Walked> walk_pass_largest_first(const std::filesystem::path& root, bool include_ignored,
                                            const std::function<std::optional<FileOut>(const WorkItem&)>& fn);

// The work items of a changed-paths pass, in the given order; puts the previous manifest minus
// the paths to delete into `out.manifest`, and those paths into `out.deleted`.
std::vector<WorkItem> scoped_items(const std::filesystem::path& root, manifest::Manifest prev,
                                   bool include_ignored, const std::vector<std::filesystem::path>& paths,
                                   bool plain_folder, PassOutput& out);

// The bytes of the item's file, read below the canonical root without following links; none
// when it cannot be read. `opened`, when given, gets the status of the file that was read.
std::optional<std::string> read_item(const WorkItem& item, const std::filesystem::path& root,
                                     struct stat* opened = nullptr);

// The outcome for the item without extraction: its key taken from `known` when the stat cache
// shows it unchanged, else its file read and hashed, the bytes into `bytes` and the 64 hex
// digits of their hash into `digest`. None when the file cannot be read.
std::optional<FileOut> hash_item(const WorkItem& item, const manifest::Entries& prev,
                                 const std::filesystem::path& root, const stat_cache::Cache* known,
                                 std::string* bytes, std::string* digest);

// Where a pass starts from: the canonical root and the repository id (in `res`), the previous
// manifest, what the stat cache knew, and the moment the pass began. `meanwhile`, when given,
// runs on the calling thread with the canonical root while the two files are read.
struct PassStart {
  ExtractResult res;
  manifest::Manifest prev;
  stat_cache::Cache known;
  int64_t pass_start_ns = 0;
};
qv::Result<PassStart> open_pass(const ExtractOptions& opts,
                                const std::function<void(const std::filesystem::path& root)>& meanwhile = {});

// Adds the files a pass read or knew, with its new manifest, to the counts, the changed paths
// and the stat cache of `start.res`. Takes `start.known`.
void finish_counts(PassStart& start, const ExtractOptions& opts, const std::vector<FileOut>& files,
                   const manifest::Entries& manifest);

// The Repository node of a pass.
model::Element repository_node(const ExtractOptions& opts, const std::filesystem::path& root,
                               const std::string& repo_id);

}  // namespace extract
