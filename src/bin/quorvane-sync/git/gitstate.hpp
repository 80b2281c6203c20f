#pragma once
// Small git queries about one working copy: branch, head and dirty flag, the paths changed
// between two commits, and the normalised address of the origin remote. Every query runs the
// git program afresh, under a time limit and an output bound; a failure of any kind is an
// absent result, never a message (git_output gives the reason to callers that want it).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/proc.hpp"
#include "util/result.hpp"

namespace gitstate {

// How long one git child may run, in milliseconds: a query in total, a history stream without
// any output. A hook, an fsmonitor or a credential helper can hang git. Tests lower it.
extern std::atomic<int64_t> GIT_TIME_LIMIT_MS;
inline constexpr int64_t DEFAULT_GIT_TIME_LIMIT_MS = 60'000;
// The most of one query's standard output that is kept.
inline constexpr size_t QUERY_MAX_OUTPUT = size_t{64} << 20;

// The most of `status --porcelain` that the dirty flag reads.
inline constexpr size_t DIRTY_PROBE_BYTES = 64 * 1024;

// The options every git child of the system runs with: empty standard input, standard error
// captured for its tail, no optional locks (a background status must not hold the index lock
// that the user's own git command needs), and the query limits.
proc::Options git_options();
// "git", "-c", "core.fsmonitor=false", "-c", "log.showSignature=false", "-C", the repository
// path as given, then `args`, with "--no-textconv" and "--no-ext-diff" after a subcommand that
// shows diffs (diff, log, show, stash show). A subcommand that reads the work tree (status, diff
// but not of the index alone) also gets, before "-C", a "--config-env" that empties each filter
// driver of the repository's own settings and the folder as the work tree when they name one
// (which takes one `git config` run to list them, see inert_filter_args), and
// "--ignore-submodules=dirty" after it. Every git child of the system is built here, with
// git_options' environment, so that no repository's settings make a pass run a command.
std::vector<std::string> git_argv(const std::filesystem::path& repo, const std::vector<std::string>& args);
// The same with the "--config-env" arguments of a work-tree read given (from inert_filter_args
// of the same repository), for a caller that starts many such reads: no `git config` runs.
std::vector<std::string> git_argv(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                  const std::optional<std::vector<std::string>>& inert);
// The "--config-env" arguments that empty every filter driver command of the repository's own
// settings and make none of them required, and a "--work-tree=" of the repository's folder when
// those settings name a work tree (one `git config` run; none when it fails).
std::vector<std::string> inert_filter_args(const std::filesystem::path& repo);

// `git -C repo args...` with git_options: the untrimmed standard output, or an error naming the
// command, how it ended and the tail of its standard error.
qv::Result<std::string> git_output(const std::filesystem::path& repo, const std::vector<std::string>& args);

// True for a full object id: 40 (SHA-1) or 64 (SHA-256) hex digits. Revision texts that come
// from outside (files, requests) must pass this before they reach a git command line, so that
// none can become an option or a revision expression.
bool is_object_id(std::string_view text);

// The git position of a working copy at one moment.
struct GitSnapshot {
  std::optional<std::string> branch;  // short branch name, "HEAD" when detached
  std::optional<std::string> head;    // full commit id
  bool dirty = false;                 // status --porcelain printed anything

  bool operator==(const GitSnapshot&) const = default;
};

// `git -C repo args...`: the trimmed standard output (UTF-8, invalid bytes replaced); absent
// when git cannot start, does not exit successfully, runs out of time or prints too much.
std::optional<std::string> git(const std::filesystem::path& repo, const std::vector<std::string>& args);
std::optional<std::string> git(const std::filesystem::path& repo, std::initializer_list<std::string_view> args);

// Branch, head and dirty flag; without a ".git" entry in the folder no git runs at all.
GitSnapshot snapshot(const std::filesystem::path& repo);

// Branch and head alone (`dirty` stays false), from one git process: the cheap part of
// snapshot, which a caller asks first when the dirty flag matters only if there is work.
GitSnapshot position(const std::filesystem::path& repo);

// Whether `git status --porcelain` prints anything: a walk of the whole working tree, the
// costly part of snapshot. False without a ".git" entry or when git fails. With
// `tracked_first` (a caller that expects edits of tracked files) the cheaper status of the
// tracked files alone is asked first, and only when it is empty the whole one.
bool is_dirty(const std::filesystem::path& repo, bool tracked_first = false);

// Paths that `git diff --name-only -z from to` lists, in git's order and exactly as stored (no
// quoting); absent when either commit is not an object id, both are equal, or git fails. An
// empty list: nothing changed.
std::optional<std::vector<std::string>> diff_paths(const std::filesystem::path& repo,
                                                   std::string_view from, std::string_view to);

// The normalised address of the origin remote; absent without one.
std::optional<std::string> remote_url(const std::filesystem::path& repo);

// One comparable key for the written forms of a remote: host (lower case) and path, without
// scheme, user, trailing slashes or ".git".
std::string normalize_remote(std::string_view address);

}  // namespace gitstate
