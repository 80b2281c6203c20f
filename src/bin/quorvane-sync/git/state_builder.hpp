#pragma once
// What every step of the live git state pass shares: the node ids of the live-state kinds, the
// Builder that collects one pass's nodes with their ids per kind, the git runner of the pass
// (untrimmed output, no optional locks), line and field splitting, the change digest, and the
// size cap and redaction rules that keep large or secret values out of the graph.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace git_state {

// Labels of the live-state nodes.
inline constexpr const char* GIT_WORKING_CHANGE = "GitWorkingChange";
inline constexpr const char* GIT_STASH = "GitStash";
inline constexpr const char* GIT_REMOTE = "GitRemote";
inline constexpr const char* GIT_CONFIG = "GitConfig";
inline constexpr const char* GIT_SUBMODULE = "GitSubmodule";
inline constexpr const char* GIT_WORKTREE = "GitWorktree";
inline constexpr const char* GIT_NOTE = "GitNote";
inline constexpr const char* GIT_REFLOG_ENTRY = "GitReflogEntry";

// The largest patch, untracked file or note text that goes into a node, in bytes. 256 KiB holds
// any hand-written change (some 5,000 lines) and keeps a node with two patches far below the
// upload's body budget, so that it always fits one chunk; larger values are generated or vendored
// content that nobody reads in a graph. A value over the cap is sent as the empty text with a
// property "<name>_omitted_bytes" holding its size, so equal states still give equal nodes.
inline constexpr size_t VALUE_CAP = 256 * 1024;

// What stands in for a configuration value that may hold a credential.
inline constexpr const char* REDACTED = "[redacted]";

// Properties of one node in the order built; null values are dropped, the later of equal
// names wins.
using Pairs = std::vector<std::pair<std::string, qv::Json>>;

// The nodes of one pass and the ids built per kind.
struct Builder {
  std::string repo_node_id;                              // "repo:" + R
  std::vector<model::Element> elements;                  // in the order built
  std::string repo_id;                                   // R
  std::map<std::string, std::set<std::string>> keys;     // kind -> ids; a kind only once it has a node
  std::map<std::string, std::string> failed_listings;    // kind -> why its listing gave no answer
  size_t listings_answered = 0;                          // listing commands that succeeded

  explicit Builder(std::string repo_id);

  // Adds "repository_id", records the id under the kind and appends the node. Ids are not checked
  // for duplicates.
  void node(const std::string& kind, const char* label, std::string id, Pairs props);
  // Notes that the listing of `kind` failed, so that its previous ids are kept and not deleted.
  void listing_failed(const std::string& kind, std::string reason);
};

// R + ":" + kind + ":" + key.
std::string node_id(std::string_view repo_id, std::string_view kind, std::string_view key);

// `git -C repo args...` with the options every git child runs with (no optional locks, so that
// reading the state never rewrites the index; the time limit and output bound of the git
// queries): standard output decoded as UTF-8 (invalid bytes replaced), untrimmed. Fails with
// the command, how it ended and the tail of its standard error.
qv::Result<std::string> git_run(const std::filesystem::path& repo, const std::vector<std::string>& args);
// The same, absent on any failure.
std::optional<std::string> git(const std::filesystem::path& repo, const std::vector<std::string>& args);

// The number of git processes the live-state steps of this process have started.
uint64_t git_processes();
// Counts one git process started outside git_run.
void count_git_process();

// Lines of a text: split at "\n", a "\r" before it removed, a last line without "\n" counted,
// nothing after a final "\n".
std::vector<std::string_view> lines(std::string_view text);
// Fields of a line split at runs of Unicode white space; no empty fields.
std::vector<std::string_view> fields(std::string_view line);

// 64-bit FNV-1a with the start value 0x14650fb0739d0383, as 16 lower-case hex digits.
std::string digest(std::string_view bytes);
// The digest of the compact JSON array of the elements.
std::string elements_digest(const std::vector<model::Element>& elements);

// Adds (name, value) to the pairs, or (name, "") and (name + "_omitted_bytes", size) when the
// value is longer than VALUE_CAP.
void add_capped(Pairs& pairs, const std::string& name, std::string value);
// Adds (name + "_omitted_bytes", size) and (name, "") for a value over the cap.
void add_omitted(Pairs& pairs, const std::string& name, uint64_t size);

// The address without the user information of a URL ("https://user:token@host/x" becomes
// "https://host/x"); other texts are returned unchanged.
std::string strip_userinfo(std::string_view address);
// True when the text holds a URL with user information.
bool has_userinfo(std::string_view text);
// True when a configuration key names a value that may hold a credential.
bool is_credential_key(std::string_view key);

// A path as git prints it with its C-style quotes removed ("\"a\\303\\251\"" becomes "aé");
// unquoted paths are returned unchanged.
std::string unquote_path(std::string_view path);
// True when the last component of a path as git prints it names a file of secrets.
bool is_secret_path(std::string_view path);

}  // namespace git_state
