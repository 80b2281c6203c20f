#pragma once
// The history readers of the git graph: the command lines of the commit log, the ref list and
// the two per-commit change logs, and how each output is cut into plain records. Logs are read
// as streams, one record at a time, so a history of any length never sits in memory whole; the
// parsers of single records are pure functions over git's text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/proc.hpp"
#include "util/result.hpp"

namespace git_graph {

// Record and unit separators of the formats: git prints them between records and fields.
inline constexpr char RS = '\x1e';
inline constexpr char US = '\x1f';

// One commit as the commit log gives it.
struct RawCommit {
  std::string sha;
  std::string short_sha;
  std::vector<std::string> parents;  // empty for a root commit
  std::string author_name;
  std::string author_email;
  std::string author_date;  // strict ISO 8601 with offset
  std::string committer_name;
  std::string committer_email;
  std::string commit_date;
  std::string subject;
  std::string body;  // trailing white space removed

  bool operator==(const RawCommit&) const = default;
};

// One line of the ref list.
struct RawRef {
  std::string refname;     // full name: refs/heads/..., refs/remotes/..., refs/tags/...
  std::string objectname;  // what the ref holds (for an annotated tag: the tag object)
  std::string peeled;      // the object an annotated tag points to; empty otherwise
  std::string upstream;    // short name of the upstream; empty without one
  bool is_head = false;    // the checked-out branch

  bool operator==(const RawRef&) const = default;
};

// One changed path of a commit.
struct RawChange {
  std::string status;                   // one character; "M" when git gave none
  std::string path;                     // the new path of a rename or copy
  std::optional<std::string> old_path;  // renames and copies only

  bool operator==(const RawChange&) const = default;
};

// Line counts of one changed path, paired with the commit's changes by position.
struct LineCount {
  int64_t additions = 0;
  int64_t deletions = 0;
  bool is_binary = false;

  bool operator==(const LineCount&) const = default;
};

// The author fields of one commit of the whole history, all the author count needs.
struct RawAuthor {
  std::string name;
  std::string email;
  std::string date;

  bool operator==(const RawAuthor&) const = default;
};

// The commits a pass walks: the whole history (every ref git counts for "--all"), or those
// reachable from `tips` and from none of `exclude`. A range goes to git on its standard input
// ("--stdin", one id a line, excluded ones with "^"), where no number of refs can outgrow the
// command line's limit. Only full object ids may be put in.
struct Range {
  bool all = true;
  std::vector<std::string> tips;
  std::vector<std::string> exclude;

  static Range whole() { return {}; }
  static Range since(std::vector<std::string> tips, std::vector<std::string> exclude) {
    return {false, std::move(tips), std::move(exclude)};
  }
  // What git reads on its standard input for this range; empty for the whole history.
  std::string stdin_text() const;

  bool operator==(const Range&) const = default;
};

// --- command lines -------------------------------------------------------------------------

// Every log starts with "log", "--all" (the whole history) or "--stdin" (a range), and
// "--no-show-signature" (a user's log.showSignature would put gpg's report into the records).
// Commit log: then "--no-color", "--pretty=format:" RS %H US %h US %P US %an US %ae US %aI US %cn
// US %ce US %cI US %s US %b.
std::vector<std::string> commit_log_args(const Range& range);
// Name-status log: then "-M", "--name-status", "-z", "--pretty=format:" RS %H. With -z git writes
// paths exactly as stored instead of quoting unusual ones.
std::vector<std::string> name_status_args(const Range& range);
// Numstat log: then "-M", "--numstat", "-z", "--pretty=format:" RS %H.
std::vector<std::string> numstat_args(const Range& range);
// Author log over the whole history: then "--no-color", "--pretty=format:" RS %an US %ae US %aI,
// the author fields of every commit without the messages that the authors do not need.
std::vector<std::string> author_log_args();
// "for-each-ref", "--format=%(refname)" US "%(objectname)" US "%(*objectname)" US
// "%(upstream:short)" US "%(HEAD)", "refs/heads", "refs/remotes", "refs/tags".
std::vector<std::string> ref_list_args();

// --- pure parsers --------------------------------------------------------------------------

// One commit record (the text between two RS): at most eleven fields at US, the last keeps
// further US characters; none with fewer than eleven or when blank.
std::optional<RawCommit> parse_commit(std::string_view record);
// Every record of a whole commit-log output, in order; malformed ones skipped.
std::vector<RawCommit> parse_commits(std::string_view output);
// One author record of the author log; none with fewer than three fields or when blank.
std::optional<RawAuthor> parse_author(std::string_view record);
// One ref line: five fields at US; none with fewer or when blank.
std::optional<RawRef> parse_ref(std::string_view line);
// Every line of a ref-list output, in order; malformed lines skipped.
std::vector<RawRef> parse_refs(std::string_view output);
// One record of the -z name-status log: the commit id (its header line, trimmed) and its changes
// in git's order; none when the id is empty. Entries are NUL-terminated: a status, then one
// path, or two (old, new) for a rename or copy; git's similarity score is dropped.
std::optional<std::pair<std::string, std::vector<RawChange>>> parse_name_status(std::string_view record);
// One record of the -z numstat log: the commit id and one count per changed path. "-" for both
// counts marks a binary file; a count that is not a number is 0. A rename's entry is followed by
// its two paths, which are skipped.
std::optional<std::pair<std::string, std::vector<LineCount>>> parse_numstat(std::string_view record);

// --- running git ---------------------------------------------------------------------------

// `git -C repo args...` under the git limits: the untrimmed output, or an error naming the
// command, how it ended and its stderr tail (a failure is never an empty output).
qv::Result<std::string> git_raw(const std::filesystem::path& repo, const std::vector<std::string>& args);

// The ref list, in git's order (sorted by ref name).
qv::Result<std::vector<RawRef>> read_refs(const std::filesystem::path& repo);

// A running git log read one RS record at a time. git is ended with its helpers when the stream
// is dropped or stays silent past the git time limit.
class RecordStream {
 public:
  // `input` is written to git's standard input (a range's ids), which is empty otherwise.
  static qv::Result<RecordStream> start(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                        const std::string& input = {});

  // The next record (UTF-8, invalid bytes replaced), none at the end of the output.
  std::optional<std::string> next();
  // How git ended: an error with its command, exit and stderr tail unless it succeeded (or the
  // reader stopped early with stop()). Call once, after the last next().
  qv::Result<void> finish();
  // Ends git now; finish() then reports no failure for it.
  void stop();
  uint64_t records() const { return records_; }

 private:
  explicit RecordStream(proc::Child child) : child_(std::move(child)) {}
  proc::Child child_;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
  bool too_long_ = false;
  uint64_t records_ = 0;
};

// The longest single record a stream accepts (a commit message, a commit's list of paths).
inline constexpr size_t MAX_RECORD_BYTES = size_t{256} << 20;

// The commits of a revision range read with their changes and counts: the commit log, the
// name-status log and the numstat log run side by side and are read in step, so memory holds
// one commit at a time. `on_commit` gets each commit in git's order with its changes and counts
// (empty when git listed none); an error from it stops the walk and is returned.
using CommitVisitor =
    std::function<qv::Result<void>(RawCommit&&, std::vector<RawChange>&&, std::vector<LineCount>&&)>;
// `walked` counts the commits handed over, also when the walk fails.
qv::Result<void> walk_commits(const std::filesystem::path& repo, const Range& range,
                              const CommitVisitor& on_commit, uint64_t& walked);

// Every commit of the log for `range`, in git's order (small ranges and tests).
qv::Result<std::vector<RawCommit>> read_commits(const std::filesystem::path& repo,
                                                const Range& range);

// The author fields of every commit reachable from any ref, in git's order, one at a time.
qv::Result<void> walk_authors(const std::filesystem::path& repo, const std::function<void(RawAuthor&&)>& on_author);

}  // namespace git_graph
