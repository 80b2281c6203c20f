#pragma once
// The relay of the user's own Claude Code chats: a tailer that follows the transcripts of chats
// in registered folders, turns their new lines into redacted chat events and session details,
// and pushes them to the host's uplink in order; the upkeep of local asks, pending prompts and
// presence that runs beside it; and the offsets file that lets a restarted daemon go on where
// the previous one stopped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvane-sync/remote/transcripts.hpp"
#include "util/json.hpp"

namespace remote::host {
class Host;
}

namespace remote::transcripts {

namespace fs = std::filesystem;

// No transcript is read while this many events (or more) wait in the uplink's queue.
inline constexpr size_t UPLINK_HIGH_WATER = 5000;
// A file seen for the first time is relayed from at most this far before its end.
inline constexpr uint64_t TAIL_BYTES = 512 * 1024;
// At most this much new data is read from one transcript per pass.
inline constexpr uint64_t READ_WINDOW = 8 * 1024 * 1024;
// Transcripts looked at per pass, newest first, and how old they may be.
inline constexpr size_t MAX_CANDIDATES = 100;
inline constexpr std::chrono::seconds MAX_AGE{2592000};
// The relay's own time between passes.
inline constexpr std::chrono::milliseconds PASS_INTERVAL{1000};
// Upkeep limits: an ask whose hook stopped polling, how long a closed ask is kept, and how long
// a prompt may wait for its chat to become recognisable.
inline constexpr std::chrono::seconds ASK_POLL_LIMIT{20};
inline constexpr std::chrono::seconds ASK_KEEP_CLOSED{300};
inline constexpr std::chrono::seconds PENDING_LIMIT{30};

// What the relay keeps per transcript path.
struct FileState {
  std::optional<uint64_t> offset;        // every byte before it is relayed or skipped for good
  std::optional<TranscriptHead> head;
  std::optional<qv::Json> last_meta;     // the session details last sent, before redaction
  // While a line longer than the read window is being skipped: how far its line feed was
  // searched for (in memory only; the offset stays at the line's start until it is found).
  std::optional<uint64_t> skip_searched;
};
using Files = std::map<fs::path, FileState>;

// One transcript found by a scan: its modification time and size from its own directory entry.
struct Candidate {
  fs::path path;
  std::chrono::system_clock::time_point mtime;
  uint64_t size = 0;
};

// The transcripts directly in the project folders under <agent_home>/.claude/projects whose name
// is a session id with the extension "jsonl", modified at most MAX_AGE before `now` (a time in the
// future counts as now), in listing order.
std::vector<Candidate> scan(const fs::path& agent_home, std::chrono::system_clock::time_point now);
// Newest first; equal times keep their order.
void sort_candidates(std::vector<Candidate>& candidates);

// Reads up to `n` bytes at `at`, going on after interruptions and short reads; the number read,
// or none on a read error.
std::optional<size_t> pread_full(int fd, char* buf, size_t n, uint64_t at);

// Where a transcript seen for the first time is relayed from: 0 for a file of at most
// TAIL_BYTES, else the start of the first whole line within the last TAIL_BYTES.
uint64_t start_position(const fs::path& path, uint64_t size);

// The offsets file's key of a path: the path itself when it is valid UTF-8; otherwise a NUL
// character followed by the path's bytes in hexadecimal, which no real path can be, so that such
// a path comes back exactly.
std::string offsets_key(const fs::path& path);
fs::path path_of_offsets_key(std::string_view key);
// The offsets of the files that have one, as one compact JSON object.
std::string offsets_text(const Files& files);
// The files of an offsets file's text; empty unless it is one object of unsigned integers.
Files offsets_from_text(std::string_view text);
// Reads the offsets file; a missing or broken file gives none.
Files load_offsets(const fs::path& state_path);
// Writes the offsets through the sibling "<name>.tmp" and a rename; false when either failed.
bool save_offsets(const fs::path& state_path, const Files& files);

// Forwards one event of a local chat: ties the chat's open ask of a tool call to its tool-use id
// (comparing `raw_input`, the call's input as the transcript holds it, when given, else the
// payload's "input"), closes the asks whose tool the transcript shows answered, pushes the event
// envelope to the uplink, then announces the closed asks and ends an interrupted turn.
void forward_event(host::Host& host, const std::string& session_id, TEvent event,
                   const qv::Json* raw_input = nullptr);

// The upkeep, each taking one of the host's locks for one step and calling out after it.
// Closes open asks whose hook last polled more than ASK_POLL_LIMIT ago; forgets closed ones
// after ASK_KEEP_CLOSED.
void sweep_asks(host::Host& host, std::chrono::steady_clock::time_point now);
// Confirms pending prompts of chats that can now be followed; drops the others in time.
void sweep_pending(host::Host& host, std::chrono::steady_clock::time_point now);
// Reports followed chats whose agent process has ended.
void sweep_presence(host::Host& host);

// The clocks of the relay; the system's by default.
struct Clocks {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> mono = [] { return std::chrono::steady_clock::now(); };
};

// The relay's state and one pass of its loop; driven by one thread only.
class Tailer {
 public:
  // Loads the offsets file at `state_path`.
  Tailer(host::Host& host, fs::path state_path, Clocks clocks = {});

  // One pass: unless the switch is off or the uplink is at its high-water mark, the new lines of
  // the newest transcripts and their session details; the offsets file when something moved;
  // then the upkeep.
  void pass();

  const Files& files() const { return files_; }
  bool dirty() const { return dirty_; }

 private:
  void tail(const Candidate& candidate, const std::vector<fs::path>& roots);
  // Relays the whole lines of `lines` (which ends in a line feed; its first byte is at `start`)
  // and takes their titles and branches into `details`; the position after the last line
  // handled. Stops before a line with events once the uplink is at its high-water mark.
  uint64_t read_lines(const std::string& session_id, std::string_view lines, uint64_t start, qv::Json& details);
  // Past a line longer than the read window: the position after its line feed, or none while
  // the line feed has not been written yet.
  std::optional<uint64_t> skip_long_line(const fs::path& path, FileState& file, uint64_t start, uint64_t size);
  void refresh_known_secrets();

  host::Host& host_;
  fs::path state_path_;
  Clocks clocks_;
  Files files_;
  bool dirty_ = false;
  bool stopped_ = false;  // this pass met the uplink's high-water mark
  std::map<std::string, bool> allowed_;  // this pass's answers by working folder
  std::vector<std::string> known_;
};

// The thread body: a pass, then PASS_INTERVAL (or QUORVANE_REMOTE_RELAY_INTERVAL_MS) of sleep,
// until a stop is requested.
void run(host::Host& host, std::stop_token stop);

}  // namespace remote::transcripts
