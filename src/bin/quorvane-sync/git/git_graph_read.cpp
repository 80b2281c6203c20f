/*
 * Builds git's log and ref-list command lines, runs them and cuts the output into plain records.
 * Builders and parsers form one contract: a log format puts RS before the record and US between
 * its fields, and the matching parser relies on that order and number. RecordStream cuts a running
 * log at RS and feeds single records to the parsers, while the ref list is read whole.
 * walk_commits runs three streams over one range and steps the two change logs by commit id to
 * match the commit log. The end of a stream may also be a failure, so finish() has to be asked
 * before the records count as complete.
 */
#include "bin/quorvane-sync/git/git_graph_read.hpp"

#include <charconv>

#include "bin/quorvane-sync/git/gitstate.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace git_graph {

namespace fs = std::filesystem;

namespace {

// For {"%H", "%h"} the result is "--pretty=format:" RS "%H" US "%h". RS leads the record instead
// of closing it, so whatever git prints after the format, such as the list of changed paths, still
// belongs to that commit's record.
std::string pretty_arg(std::initializer_list<std::string_view> placeholders) {
  std::string s = "--pretty=format:";
  s += RS;
  bool first = true;
  for (auto p : placeholders) {
    if (!first) s += US;
    first = false;
    s += p;
  }
  return s;
}

std::vector<std::string> log_args(const Range& range, std::initializer_list<const char*> opts, std::string pretty) {
  // "log" has to stay the first word: gitstate::git_argv recognises the subcommand there and
  // inserts its flags against diff drivers right after it. With "--stdin" the caller must also
  // feed range.stdin_text() to the process.
  std::vector<std::string> args{"log", range.all ? "--all" : "--stdin", "--no-show-signature"};
  for (auto o : opts) args.emplace_back(o);
  args.push_back(std::move(pretty));
  return args;
}

// Splits at `sep` into at most `max` fields; the last keeps any further separators.
std::vector<std::string_view> split_max(std::string_view s, char sep, size_t max) {
  std::vector<std::string_view> out;
  // Stops one cut short of `max`: "a:b:c:d" at ':' with max 3 gives "a", "b" and "c:d". Empty
  // input still gives one empty field, and the views point into the caller's text.
  while (out.size() + 1 < max) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

// Used for the parent list: a root commit's empty field gives no entries, and a merge's gives one
// per parent. Single characters go through text::trim so that both agree on what a blank is.
std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && text::trim(s.substr(i, 1)).empty()) ++i;
    size_t j = i;
    while (j < s.size() && !text::trim(s.substr(j, 1)).empty()) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The commit id of a change-log record and the NUL-separated entries after it.
std::optional<std::pair<std::string, std::string_view>> change_header(std::string_view record) {
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
  // For "abc\nM\0x\0" the id is "abc" and the rest "M\0x\0". The rest is a view into `record`,
  // which has to outlive it.
  size_t end = record.find_first_of(std::string_view("\n\0", 2));
  std::string sha(text::trim(record.substr(0, end)));
  if (sha.empty()) return std::nullopt;
  std::string_view rest = end == std::string_view::npos ? std::string_view() : record.substr(end + 1);
  return std::pair<std::string, std::string_view>(std::move(sha), rest);
}

// NUL-terminated entries one at a time; empty ones (git's separator between commits) skipped.
class Entries {
 public:
  explicit Entries(std::string_view s) : s_(s) {}
  std::optional<std::string_view> next() {
    while (!s_.empty()) {
      auto at = s_.find('\0');
      std::string_view e = s_.substr(0, at);
      // A last entry without its NUL is still handed out, and the view is then emptied so the next
      // call ends.
      s_.remove_prefix(at == std::string_view::npos ? s_.size() : at + 1);
      if (!e.empty()) return e;
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
};

int64_t count_field(std::string_view s) {
  // std::from_chars takes no leading '+', so it is removed first. "12" gives 12, while "-", "12x"
  // and a number too large for int64_t give 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

proc::Options stream_options() {
  proc::Options opts = gitstate::git_options();
  // A long walk has no useful total bound, but git never goes quiet for long unless it hangs.
  opts.timeout.reset();
  opts.idle_timeout = std::chrono::milliseconds(gitstate::GIT_TIME_LIMIT_MS.load());
  return opts;
}

}  // namespace

std::string Range::stdin_text() const {
  if (all) return {};
  std::string s;
  // Tips {a} and exclusions {b} become "a\n^b\n".
  for (const auto& t : tips) s.append(t).append("\n");
  for (const auto& x : exclude) s.append("^").append(x).append("\n");
  return s;
}

std::vector<std::string> commit_log_args(const Range& range) {
  // The order here is the index order in parse_commit, from f[0] for %H to f[10] for %b. The body
  // comes last because the last field alone may hold further US characters.
  return log_args(range, {"--no-color"},
                  pretty_arg({"%H", "%h", "%P", "%an", "%ae", "%aI", "%cn", "%ce", "%cI", "%s", "%b"}));
}

std::vector<std::string> name_status_args(const Range& range) {
  // The rename option "-M" must match the one in numstat_args: changes and counts are paired by
  // position, and a rename seen by one log alone would shift the pairs after it.
  return log_args(range, {"-M", "--name-status", "-z"}, pretty_arg({"%H"}));
}

std::vector<std::string> numstat_args(const Range& range) {
  return log_args(range, {"-M", "--numstat", "-z"}, pretty_arg({"%H"}));
}

std::vector<std::string> author_log_args() {
  return log_args(Range::whole(), {"--no-color"}, pretty_arg({"%an", "%ae", "%aI"}));
}

std::vector<std::string> ref_list_args() {
  std::string format = "--format=%(refname)";
  for (auto f : {"%(objectname)", "%(*objectname)", "%(upstream:short)", "%(HEAD)"}) {
    format += US;
    format += f;
  }
  return {"for-each-ref", format, "refs/heads", "refs/remotes", "refs/tags"};
}

std::optional<RawCommit> parse_commit(std::string_view record) {
  if (text::trim(record).empty()) return std::nullopt;
  auto f = split_max(record, US, 11);
  // An RS inside a message cuts the record in two. Cut in the subject, the first piece has ten
  // fields and is dropped; cut in the body, it keeps all eleven and just a shorter body.
  if (f.size() < 11) return std::nullopt;
  RawCommit c;
  c.sha = std::string(text::trim(f[0]));
  c.short_sha = std::string(text::trim(f[1]));
  c.parents = split_blanks(f[2]);
  c.author_name = std::string(f[3]);
  c.author_email = std::string(f[4]);
  c.author_date = std::string(f[5]);
  c.committer_name = std::string(f[6]);
  c.committer_email = std::string(f[7]);
  c.commit_date = std::string(f[8]);
  c.subject = std::string(f[9]);
  // Also removes the line break git puts between commits, which lands at the end of this last
  // field.
  c.body = std::string(text::trim_end(f[10]));
  return c;
}

std::vector<RawCommit> parse_commits(std::string_view output) {
  std::vector<RawCommit> out;
  for (auto piece : text::split(output, RS)) {
    if (auto c = parse_commit(piece)) out.push_back(std::move(*c));
  }
  return out;
}

std::optional<RawAuthor> parse_author(std::string_view record) {
  if (text::trim(record).empty()) return std::nullopt;
  auto f = split_max(record, US, 3);
  if (f.size() < 3) return std::nullopt;
  // The record runs to the next commit's separator, after git's line break between commits.
  return RawAuthor{std::string(f[0]), std::string(f[1]), std::string(text::trim_end(f[2]))};
}

std::optional<RawRef> parse_ref(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (text::trim(line).empty()) return std::nullopt;
  auto f = split_max(line, US, 5);
  if (f.size() < 5) return std::nullopt;
  return RawRef{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3]),
                text::trim(f[4]) == "*"};
}

std::vector<RawRef> parse_refs(std::string_view output) {
  std::vector<RawRef> out;
  for (auto line : text::split(output, '\n')) {
    if (auto r = parse_ref(line)) out.push_back(std::move(*r));
  }
  return out;
}

std::optional<std::pair<std::string, std::vector<RawChange>>> parse_name_status(std::string_view record) {
  auto head = change_header(record);
  if (!head) return std::nullopt;
  std::vector<RawChange> changes;
  Entries entries(head->second);
  while (auto status = entries.next()) {
    RawChange ch;
    // Drops the similarity score, so "R100" becomes "R". For "R100\0a\0b\0M\0c\0" the result is a
    // rename from a to b, then a modified c.
    ch.status = std::string(status->substr(0, 1));
    if (ch.status == "R" || ch.status == "C") {
      auto from = entries.next();
      auto to = entries.next();
      // An entry cut off in the middle ends the list; the changes read before it are kept.
      if (!from || !to) break;
      ch.old_path = std::string(*from);
      ch.path = std::string(*to);
    } else {
      auto path = entries.next();
      if (!path) break;
      ch.path = std::string(*path);
    }
    changes.push_back(std::move(ch));
  }
  return std::pair<std::string, std::vector<RawChange>>(std::move(head->first), std::move(changes));
}

std::optional<std::pair<std::string, std::vector<LineCount>>> parse_numstat(std::string_view record) {
  auto head = change_header(record);
  if (!head) return std::nullopt;
  std::vector<LineCount> counts;
  Entries entries(head->second);
  while (auto entry = entries.next()) {
    // Three fields at most, so a tab inside a path stays in the path. "3\t1\ta.txt" gives 3
    // additions and 1 deletion; "-\t-\tx.png" gives 0 and 0, marked binary.
    auto f = split_max(*entry, '\t', 3);
    if (f.size() < 3) continue;
    counts.push_back({count_field(f[0]), count_field(f[1]), f[0] == "-" || f[1] == "-"});
    // A rename or copy leaves the path field empty and names both paths in entries of their own.
    if (f[2].empty()) {
      entries.next();
      entries.next();
    }
  }
  return std::pair<std::string, std::vector<LineCount>>(std::move(head->first), std::move(counts));
}

qv::Result<std::string> git_raw(const fs::path& repo, const std::vector<std::string>& args) {
  auto out = QV_TRY(gitstate::git_output(repo, args));
  return utf8::lossy(out);
}

qv::Result<std::vector<RawRef>> read_refs(const fs::path& repo) {
  auto out = QV_TRY(git_raw(repo, ref_list_args()));
  return parse_refs(out);
}

qv::Result<RecordStream> RecordStream::start(const fs::path& repo, const std::vector<std::string>& args,
                                             const std::string& input) {
  proc::Options opts = stream_options();
  if (!input.empty()) opts.input = input;
  auto child = QV_TRY(proc::Child::start(gitstate::git_argv(repo, args), opts));
  return RecordStream(std::move(child));
}

std::optional<std::string> RecordStream::next() {
  // `pos_` rests on the RS that opens the next record, and `scanned` marks how far the closing RS
  // has been looked for. Without it, a long record arriving in many reads would be searched from
  // its start after each one.
  size_t scanned = pos_;
  for (;;) {
    size_t start = buf_.find(RS, pos_);
    if (start != std::string::npos) {
      size_t end = buf_.find(RS, std::max(start + 1, scanned));
      if (end != std::string::npos) {
        // Bytes are repaired on the whole record, not on each read, since a read may end in the
        // middle of a UTF-8 character. `pos_` then moves to the closing RS, which also opens the
        // next record.
        std::string record = utf8::lossy(std::string_view(buf_).substr(start + 1, end - start - 1));
        pos_ = end;
        ++records_;
        return record;
      }
      // The last record has no RS after it, so the end of the output closes it. If git failed,
      // this record may be incomplete, which finish() reveals.
      if (ended_) {
        std::string record = utf8::lossy(std::string_view(buf_).substr(start + 1));
        buf_.clear();
        pos_ = 0;
        ++records_;
        return record;
      }
    } else if (ended_) {
      buf_.clear();
      pos_ = 0;
      return std::nullopt;
    }
    if (ended_) return std::nullopt;
    // Consumed text is dropped only when more must be read, so several records from one read are
    // handed out without moving the buffer each time. `scanned` is set afterwards because the
    // erase shifts the offsets.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    scanned = buf_.size();
    // At this point the buffer holds one unfinished record at most, so its size is the length of
    // that record so far.
    if (buf_.size() > MAX_RECORD_BYTES) {
      too_long_ = true;
      child_.kill_group();
      ended_ = true;
      buf_.clear();
      return std::nullopt;
    }
    // The loop runs once more after the end, to hand out what is left in the buffer.
    if (!child_.read_some(buf_)) ended_ = true;
  }
}

qv::Result<void> RecordStream::finish() {
  proc::Output out = child_.finish();
  // The order matters: stop() and the length limit both kill git, whose exit would otherwise be
  // reported as an ordinary failure.
  if (stopped_) return {};
  if (too_long_) {
    return qv::fail(proc::display_command(child_.argv()) + " printed a record longer than " +
                    std::to_string(MAX_RECORD_BYTES >> 20) + " MiB");
  }
  if (!out.success()) return qv::fail(proc::failure_message(child_.argv(), out));
  return {};
}

void RecordStream::stop() {
  stopped_ = true;
  ended_ = true;
  child_.kill_group();
}

namespace {

// One change log read in step with the commit log: the record of the commit asked for, or
// nothing when the log has none for it. Both logs walk the same commits in the same order, so a
// record of another commit belongs to one the commit log's reader skipped (a message that cut
// its record) and is passed over, instead of putting every later commit out of step.
template <class Entry, class Parse>
class StepReader {
 public:
  StepReader(RecordStream& s, Parse parse) : s_(s), parse_(parse) {}
  std::vector<Entry> take(const std::string& sha) {
    // If the log holds A, B, C and the commit reader skipped B, take(C) reads B, drops it and
    // returns C's entries. Ids must be asked for in log order, since an id that is not ahead would
    // drain the log to its end.
    while (!ended_ && (!ahead_ || ahead_->first != sha)) {
      ahead_.reset();
      auto rec = s_.next();
      if (!rec) {
        ended_ = true;
        break;
      }
      ahead_ = parse_(*rec);
    }
    if (ahead_ && ahead_->first == sha) {
      std::vector<Entry> out = std::move(ahead_->second);
      ahead_.reset();
      return out;
    }
    return {};
  }

 private:
  RecordStream& s_;
  Parse parse_;
  std::optional<std::pair<std::string, std::vector<Entry>>> ahead_;
  bool ended_ = false;
};

}  // namespace

qv::Result<void> walk_commits(const fs::path& repo, const Range& range,
                              const CommitVisitor& on_commit, uint64_t& walked) {
  const std::string input = range.stdin_text();
  auto commits = QV_TRY(RecordStream::start(repo, commit_log_args(range), input));
  auto changes = QV_TRY(RecordStream::start(repo, name_status_args(range), input));
  auto counts = QV_TRY(RecordStream::start(repo, numstat_args(range), input));
  StepReader<RawChange, decltype(&parse_name_status)> change_reader(changes, &parse_name_status);
  StepReader<LineCount, decltype(&parse_numstat)> count_reader(counts, &parse_numstat);

  // stop() comes before finish() for each stream, so the killed processes are collected without
  // being reported as failures of their own.
  auto stop_all = [&] {
    commits.stop();
    changes.stop();
    counts.stop();
    (void)commits.finish();
    (void)changes.finish();
    (void)counts.finish();
  };
  while (auto rec = commits.next()) {
    auto c = parse_commit(*rec);
    // Nothing is taken from the change logs for a skipped record; the next take() passes over
    // their entries for it.
    if (!c) continue;
    auto ch = change_reader.take(c->sha);
    auto ct = count_reader.take(c->sha);
    // Counted before the visitor runs, so a commit whose visitor fails is included. The count adds
    // to the caller's value and is not reset here.
    ++walked;
    auto r = on_commit(std::move(*c), std::move(ch), std::move(ct));
    if (!r.ok()) {
      stop_all();
      return r;
    }
  }
  // The commit log's own error takes precedence. The other two logs may still be running with
  // unread output, so they are stopped before being collected.
  auto done = commits.finish();
  if (!done.ok()) {
    changes.stop();
    counts.stop();
    (void)changes.finish();
    (void)counts.finish();
    return done;
  }
  // A failure in a change log surfaces here, after the commits have been handed over, possibly
  // with missing changes or counts.
  QV_TRY(changes.finish());
  QV_TRY(counts.finish());
  return {};
}

qv::Result<std::vector<RawCommit>> read_commits(const fs::path& repo, const Range& range) {
  auto stream = QV_TRY(RecordStream::start(repo, commit_log_args(range), range.stdin_text()));
  std::vector<RawCommit> out;
  while (auto rec = stream.next()) {
    if (auto c = parse_commit(*rec)) out.push_back(std::move(*c));
  }
  // On failure the commits collected so far are discarded and the error is returned alone.
  QV_TRY(stream.finish());
  return out;
}

qv::Result<void> walk_authors(const fs::path& repo, const std::function<void(RawAuthor&&)>& on_author) {
  auto stream = QV_TRY(RecordStream::start(repo, author_log_args()));
  while (auto rec = stream.next()) {
    if (auto a = parse_author(*rec)) on_author(std::move(*a));
  }
  // An error can follow authors already handed over, so the caller's tally is complete only when
  // this succeeds.
  return stream.finish();
}

}  // namespace git_graph
