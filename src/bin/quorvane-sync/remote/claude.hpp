#pragma once
// The Claude Code adapter's pure side: the bound on text sent to the web application, the plain
// text of a chat message, the translation of one stream-json output line into what the session
// does with it, and the discovery of the Claude Code program with its version probe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace remote::claude {

// The bound for messages, tool inputs and tool results.
inline constexpr size_t CLIP_TEXT = 16384;
// The bound for the tail of an agent's error output.
inline constexpr size_t CLIP_STDERR = 2000;

// A deep copy of `value` in which every string longer than `limit` characters (code points)
// keeps its first `limit` characters followed by "… [N more characters]". Keys never change.
qv::Json clip(const qv::Json& value, size_t limit);

// The plain text of a message's content: a string unchanged, or the "text" items of a content
// array joined with "\n"; anything else gives the empty text.
std::string text_of(const qv::Json& content);

// One thing a stream-json output line asks of the session.
struct Out {
  enum class Kind { Event, Ask, Cancel, Refuse };
  Kind kind = Kind::Event;
  std::string event;         // Event: the event kind
  qv::Json payload;          // Event and Ask: the event's payload
  std::string request_id;    // Ask, Cancel, Refuse
  std::string tool_use_id;   // Ask: possibly empty
  qv::Json input;            // Ask: the tool input exactly as sent, never clipped
};

// A permission request waiting for the web application's decision.
struct Pending {
  std::string tool_use_id;
  qv::Json input;
};

// What one parsed line of the child's standard output yields: nothing or one item. Never fails.
std::vector<Out> translate(const qv::Json& line);

// A program's version, most significant number first; compared lexicographically, a longer list
// winning on an equal prefix (1.2.0 is newer than 1.2).
using Version = std::vector<uint64_t>;

// The numbers of a dotted version text up to the first piece that is not a number.
Version parse_version(std::string_view text);

// The fixed folders where agent command lines are installed, in search order.
std::vector<std::filesystem::path> install_dirs(const std::filesystem::path& home);

// The program's version from its "--version" output, at most about 5 s per probe; answers are
// kept per path and modification time, so a program runs again only after it changed.
std::optional<Version> cli_version(const std::filesystem::path& program);

// The newest copy among extension folders, known with its version before any probe.
struct ExtensionCandidate {
  std::filesystem::path path;
  Version version;
};

using VersionOf = std::function<std::optional<Version>(const std::filesystem::path&)>;

// Chooses among candidate paths in search order: regular files only, each real file once, the
// strictly newest known version winning (the earlier on a tie), the extension candidate taking
// over only when strictly newer or when no candidate has a version, else the first usable one.
std::optional<std::filesystem::path> pick_newest(const std::vector<std::filesystem::path>& candidates,
                                                 const std::optional<ExtensionCandidate>& extension,
                                                 const VersionOf& version_of = cli_version);

// The entries of PATH joined with `program`, in order. Empty and relative entries are skipped:
// nothing is ever run from the daemon's working folder.
std::vector<std::filesystem::path> path_candidates(std::string_view program);

// The Claude Code program: QUORVANE_CLAUDE_BIN when it names a regular file, else the newest of
// PATH, the install folders and the native builds inside editor extension folders.
std::optional<std::filesystem::path> find_claude();

}  // namespace remote::claude
