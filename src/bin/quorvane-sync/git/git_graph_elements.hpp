#pragma once
// The git graph's elements: one GitCommit node per commit of the range walked, one
// GitFileChange node per path it changed, one GitAuthor node per author of the whole history,
// one GitBranch node per local and remote-tracking branch and one GitTag node per tag. Nodes
// only: every relation is a property holding the other node's id. Elements are handed out one
// at a time, so a long history never sits in memory whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvane-sync/git/git_graph_read.hpp"
#include "model/model.hpp"
#include "util/result.hpp"

namespace git_graph {

inline constexpr const char* GIT_COMMIT = "GitCommit";
inline constexpr const char* GIT_FILE_CHANGE = "GitFileChange";
inline constexpr const char* GIT_AUTHOR = "GitAuthor";
inline constexpr const char* GIT_BRANCH = "GitBranch";
inline constexpr const char* GIT_TAG = "GitTag";

// Node ids; `r` is the repository id with surrounding white space removed.
std::string repository_id(std::string_view r);                      // "repo:" R
std::string commit_id(std::string_view r, std::string_view sha);    // R ":commit:" sha
std::string change_id(std::string_view r, std::string_view sha, std::string_view path);
std::string author_id(std::string_view r, std::string_view key);    // R ":author:" key
std::string branch_id(std::string_view r, std::string_view name);   // R ":branch:" name
std::string tag_id(std::string_view r, std::string_view name);      // R ":tag:" name
// The e-mail without surrounding white space, lower-cased.
std::string author_key(std::string_view email);

// What every node of one pass shares.
struct Context {
  std::string r;           // repository id, trimmed
  std::string project_id;  // set as "project_id" on every node unless empty
};

model::Element commit_node(const Context& cx, const RawCommit& c);
// `count` is the change's paired line count, null when it has none.
model::Element change_node(const Context& cx, const std::string& sha, const RawChange& ch, const LineCount* count);
// A GitBranch node; an empty upstream means none (and no "upstream" key).
model::Element branch_node(const Context& cx, const std::string& repo_node_id, const std::string& name,
                           const std::string& tip, bool is_remote, bool is_current, const std::string& upstream);

// Authors over the whole history, keyed by author key.
class Authors {
 public:
  // Counts one commit of the author (git lists newest first; the first met names the author).
  void add(const std::string& name, const std::string& email, const std::string& date);
  // One GitAuthor node per author, in byte order of the key.
  std::vector<model::Element> nodes(const Context& cx) const;
  size_t size() const { return by_key_.size(); }

 private:
  struct Agg {
    std::string name, email;
    uint64_t commit_count = 0;
    std::string first_commit_date, last_commit_date;
  };
  std::map<std::string, Agg> by_key_;
};

// GitBranch and GitTag nodes of the ref list, in its order; other refs are skipped.
std::vector<model::Element> ref_nodes(const Context& cx, const std::vector<RawRef>& refs);

// Receives elements one at a time; an error stops the pass and is returned.
using ElementSink = std::function<qv::Result<void>(model::Element&&)>;

// How a pass walked the history.
struct Walk {
  uint64_t commits = 0;
  bool fell_back = false;  // the range was refused and the whole history walked instead
};

// Every element of one pass, in order: each commit of `range` followed by its changes, then
// the authors of the whole history, then the branches and tags of `refs`. A range that git
// refuses (a tip that vanished after a force-push, a rebase or gc) is walked as "--all"
// instead; any other git failure is an error, and elements already handed out stay valid.
qv::Result<Walk> extract_git_graph(const std::filesystem::path& repo, const Context& cx,
                                   const Range& range, const std::vector<RawRef>& refs,
                                   const ElementSink& sink);

// The same, collected into one list (small histories and tests).
qv::Result<std::vector<model::Element>> extract_git_graph(const std::filesystem::path& repo, const Context& cx,
                                                          const Range& range,
                                                          const std::vector<RawRef>& refs);

}  // namespace git_graph
