#pragma once
// The user's own Claude Code chats as the web application sees them: one transcript line turned
// into chat events and session details, and the lookups of a chat's transcript, its head and
// whether its folder may be followed. Everything here is a pure function of its arguments.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace remote::host {
class Host;
}

namespace remote::transcripts {

// Strings of events are clipped to this many characters before they enter a payload.
inline constexpr size_t CLIP_LIMIT = 16384;

// One relayable event of a transcript line.
struct TEvent {
  std::optional<int64_t> at;  // milliseconds since the Unix epoch of the line's "timestamp"
  std::string key;            // "t:" line key ":" content-block position
  qv::Json payload;           // an object
  std::string_view kind;      // "message.user", "message.assistant", "tool.call", "tool.result"
  uint64_t offset = 0;        // byte offset of the line in its transcript
};

// What one line yields.
struct ParsedLine {
  std::vector<TEvent> events;
  std::optional<std::string> cwd;
  std::optional<std::string> git_branch;
  std::optional<std::string> title;
};

// The parse context of one line, as the event-append step needs it.
struct LineContext {
  std::vector<TEvent>& events;
  std::string_view line_key;
  uint64_t offset;
  std::optional<int64_t> at;
};

// The stable name of a line in event keys and image references: its "uuid" when that is a
// non-empty text, else "o" and the line's byte offset.
std::string line_key(const qv::Json& line, uint64_t offset);

// Appends an event whose key names the content block at `position` of the line.
void push_event(LineContext& ctx, size_t position, std::string_view kind, qv::Json payload);

// The events and session details of one parsed transcript line at byte `offset`. Never fails.
ParsedLine parse_line(const qv::Json& line, uint64_t offset);

// True for user texts written by the agent tooling (reminders, command echoes, local command
// output) and for blank texts: they are never relayed.
bool is_machine_text(std::string_view text);

// The reference of a showable image block ({"bytes", "media_type", "ref"}), or none. Image bytes
// never travel: the web asks for the image by its reference later.
std::optional<qv::Json> image_ref(std::string_view line_key, uint64_t offset, size_t block,
                                  std::optional<size_t> inner, const qv::Json& value);

// The session id of a transcript file: its stem when that is a UUID in any usual form, as written.
std::optional<std::string> session_id_of(const std::filesystem::path& path);

// Working folder, git branch and title from the head of a transcript.
struct TranscriptHead {
  std::optional<std::string> cwd;
  std::optional<std::string> git_branch;
  std::optional<std::string> title;
};

// Opens a regular file for reading without blocking (a FIFO, socket or device in a transcript's
// place is refused, so that it cannot stall its reader); -1 when it cannot.
int open_regular(const std::filesystem::path& path);

// How much of a transcript's head is read.
inline constexpr size_t HEAD_BYTES = 512 * 1024;
inline constexpr size_t HEAD_LINES = 400;

// The transcript of `session_id` in the first project folder (listing order) under
// <agent_home>/.claude/projects that holds a regular file "<id>.jsonl"; the id must be a UUID.
std::optional<std::filesystem::path> find_transcript(const std::filesystem::path& agent_home,
                                                     std::string_view session_id);

// True when `cwd` (as given or canonical) lies inside one of the roots, or is a root's parent.
bool allowed(const std::filesystem::path& cwd, const std::vector<std::filesystem::path>& roots);

// The head of a transcript; all absent when it cannot be opened. Never fails.
TranscriptHead read_head(const std::filesystem::path& path);

}  // namespace remote::transcripts
