// The relay loop: each pass follows the newest transcripts of chats in registered folders, relays
// their new whole lines and session details, saves the offsets, and runs the upkeep.

#include <unistd.h>

#include <charconv>

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"
#include "bin/quorvane-sync/remote/redact.hpp"
#include "bin/quorvane-sync/remote/relay.hpp"
#include "identity/repo_key.hpp"
#include "util/env.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"

namespace remote::transcripts {

namespace {

bool blank(std::string_view line) { return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

qv::Json text_or_null(const std::optional<std::string>& v) { return v ? qv::Json(*v) : qv::Json(nullptr); }

// The input of the tool_use block that produced a tool.call event, as the transcript holds it:
// the block's position is the number after the key's last colon.
const qv::Json* raw_tool_input(const qv::Json& line, std::string_view key) {
  static const qv::Json NONE = nullptr;
  const size_t colon = key.rfind(':');
  size_t position = 0;
  if (colon == std::string_view::npos) return nullptr;
  auto [p, ec] = std::from_chars(key.data() + colon + 1, key.data() + key.size(), position);
  if (ec != std::errc() || p != key.data() + key.size()) return nullptr;
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array() || position >= content->size()) return nullptr;
  const qv::Json& block = (*content)[position];
  if (!block.is_object()) return nullptr;
  auto input = block.find("input");
  return input == block.end() ? &NONE : &*input;
}

}  // namespace

Tailer::Tailer(host::Host& host, fs::path state_path, Clocks clocks)
    : host_(host), state_path_(std::move(state_path)), clocks_(std::move(clocks)), files_(load_offsets(state_path_)) {}

void Tailer::refresh_known_secrets() {
  // The machine's own tokens are redacted by value; a refreshed token or a new key must be known
  // from the moment it is written, so they are asked for on every pass (one stat).
  known_ = machine_secrets();
}

void Tailer::pass() {
  stopped_ = false;
  allowed_.clear();
  if (host_.hooks.enabled() && host_.uplink->queue_len() < UPLINK_HIGH_WATER) {
    refresh_known_secrets();
    const auto roots = host_.hooks.registered_repos();
    auto candidates = scan(host_.agent_home, clocks_.wall());
    sort_candidates(candidates);
    if (candidates.size() > MAX_CANDIDATES) candidates.resize(MAX_CANDIDATES);
    for (const auto& candidate : candidates) {
      tail(candidate, roots);
      // The uplink is at its high-water mark: the rest waits for the next pass, from the
      // offsets reached, so that nothing is pushed into a queue that would drop it.
      if (stopped_) break;
    }
    if (dirty_ && save_offsets(state_path_, files_)) dirty_ = false;
  }
  const auto now = clocks_.mono();
  sweep_asks(host_, now);
  sweep_pending(host_, now);
  sweep_presence(host_);
}

void Tailer::tail(const Candidate& candidate, const std::vector<fs::path>& roots) {
  const fs::path& path = candidate.path;
  auto session_id = session_id_of(path);
  if (!session_id) return;
  FileState& file = files_[path];
  // read_head opens only a regular file: a FIFO under a transcript's name cannot block it.
  if (!file.head || !file.head->cwd) file.head = read_head(path);
  TranscriptHead& head = *file.head;
  if (!head.cwd) return;
  // Chats of one folder share one answer within a pass: the test resolves real paths, which is
  // most of what a file without news costs.
  auto [verdict, fresh] = allowed_.try_emplace(*head.cwd, false);
  if (fresh) verdict->second = allowed(*head.cwd, roots);
  if (!verdict->second) return;
  qv::Json details = {{"cwd", *head.cwd}, {"git_branch", text_or_null(head.git_branch)}, {"title", text_or_null(head.title)}};

  uint64_t start = 0;
  if (!file.offset || *file.offset > candidate.size) {
    dirty_ = true;
    file.skip_searched.reset();
    start = start_position(path, candidate.size);
  } else {
    start = *file.offset;
  }
  uint64_t pos = start;
  if (candidate.size > start) {
    const uint64_t want = std::min(candidate.size - start, READ_WINDOW);
    int fd = open_regular(path);
    if (fd < 0) return;
    std::string buf(want, '\0');
    auto got = pread_full(fd, buf.data(), buf.size(), start);
    ::close(fd);
    if (!got) return;
    buf.resize(*got);
    const size_t last = buf.rfind('\n');
    if (last == std::string::npos) {
      std::optional<uint64_t> past;
      if (*got == READ_WINDOW) past = skip_long_line(path, file, start, candidate.size);
      if (!past) {
        file.offset = start;
        return;
      }
      pos = *past;
    } else {
      file.skip_searched.reset();
      pos = read_lines(*session_id, std::string_view(buf).substr(0, last + 1), start, details);
    }
    dirty_ = true;
  }
  file.offset = pos;
  if (details["title"].is_string()) head.title = details["title"].get<std::string>();
  if (details["git_branch"].is_string()) head.git_branch = details["git_branch"].get<std::string>();
  if (!file.last_meta || *file.last_meta != details) {
    TEvent meta;
    meta.kind = "session.meta";
    meta.key = "m:" + text::blake3_hex(json::compact(details)).substr(0, 16);
    meta.payload = redact_value(details, known_);
    meta.offset = pos;
    forward_event(host_, *session_id, std::move(meta));
    file.last_meta = std::move(details);
  }
}

uint64_t Tailer::read_lines(const std::string& session_id, std::string_view lines, uint64_t start, qv::Json& details) {
  size_t i = 0;
  while (i < lines.size()) {
    const size_t nl = lines.find('\n', i);
    const std::string_view line = lines.substr(i, nl - i);
    const uint64_t at = start + i;
    i = nl + 1;
    if (blank(line)) continue;
    auto value = json::parse_bounded(line);
    if (!value.ok()) continue;
    ParsedLine parsed = parse_line(*value, at);
    if (!parsed.events.empty()) {
      const size_t waiting = host_.uplink->queue_len();
      // A line that would not fit whole waits for an empty queue; only one with more events
      // than the queue holds can then lose some (and the uplink counts them).
      if (waiting >= UPLINK_HIGH_WATER || (waiting > 0 && waiting + parsed.events.size() > uplink::QUEUE_CAPACITY)) {
        stopped_ = true;
        return at;
      }
    }
    if (parsed.title) details["title"] = *parsed.title;
    if (parsed.git_branch) details["git_branch"] = *parsed.git_branch;
    for (auto& event : parsed.events) {
      const qv::Json* raw = event.kind == "tool.call" ? raw_tool_input(*value, event.key) : nullptr;
      event.payload = redact_value(event.payload, known_);
      forward_event(host_, session_id, std::move(event), raw);
    }
  }
  return start + lines.size();
}

std::optional<uint64_t> Tailer::skip_long_line(const fs::path& path, FileState& file, uint64_t start, uint64_t size) {
  if (!file.skip_searched || *file.skip_searched > size) {
    say("transcript " + host::display(path) + ": skipping a line of more than 8 MiB at byte " + std::to_string(start));
    file.skip_searched = start + READ_WINDOW;
  }
  int fd = open_regular(path);
  if (fd < 0) return std::nullopt;
  uint64_t at = *file.skip_searched;
  // The search is bounded per pass too; it goes on from here on the next one.
  const uint64_t limit = at + 8 * READ_WINDOW;
  std::string block(65536, '\0');
  while (at < size && at < limit) {
    auto got = pread_full(fd, block.data(), std::min<uint64_t>(block.size(), size - at), at);
    if (!got || *got == 0) break;
    const size_t nl = std::string_view(block.data(), *got).find('\n');
    if (nl != std::string_view::npos) {
      ::close(fd);
      file.skip_searched.reset();
      return at + nl + 1;
    }
    at += *got;
  }
  ::close(fd);
  file.skip_searched = at;
  return std::nullopt;
}

void run(host::Host& host, std::stop_token stop) {
  if (stop.stop_requested()) return;
  std::chrono::milliseconds interval = PASS_INTERVAL;
  if (auto ms = env::get("QUORVANE_REMOTE_RELAY_INTERVAL_MS")) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(ms->data(), ms->data() + ms->size(), v);
    if (ec == std::errc() && p == ms->data() + ms->size() && v > 0) interval = std::chrono::milliseconds(v);
  }
  Tailer tailer(host, repo_key::home_dir() / ".quorvane" / "remote-transcripts.json");
  do {
    tailer.pass();
  } while (!qv::stopped_within(stop, interval));
}

}  // namespace remote::transcripts
