#pragma once
// JSON-RPC 2.0 over a pair of byte streams, one compact JSON value per line: the framing of
// lines in and out, the building and classifying of messages, and the table of calls waiting for
// their replies. Nothing here knows who the peer is: an agent child on its standard streams and
// this program's own standard streams (an MCP stdio transport) use the same pieces.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace jsonrpc {

using qv::Json;

// Standard error codes of JSON-RPC 2.0.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// What one received message is: a request (a text `method` and an `id` member of any type), a
// notification (a text `method` without `id`) or a reply (any other object).
enum class Kind { Request, Notification, Reply };

// The kind of a parsed message; none when it is not an object.
std::optional<Kind> classify(const Json& message);

// The id of a reply as one of our numeric ids: a JSON number that is a non-negative integer
// (a float with an integral value counts); none for texts, negatives, fractions and the rest.
std::optional<uint64_t> numeric_id(const Json& id);

// Message builders; the keys come out in sorted order when written.
Json request(const Json& id, std::string_view method, Json params);
Json notification(std::string_view method, Json params);
Json result_reply(const Json& id, Json result);
Json error_reply(const Json& id, int code, std::string_view message);

// Reads a stream line by line through a fixed buffer. A line is handed over without its "\n"
// (and without a "\r" right before it when asked); a last line without a line end still counts.
class LineReader {
 public:
  enum class Status {
    Line,     // `line` holds the next line
    End,      // the stream ended
    Failed,   // a read failed
    BadText,  // the line is not valid UTF-8 (only when UTF-8 is required)
    Stopped,  // `go_on` said to stop waiting for the stream
  };
  struct Options {
    size_t buffer = 8192;
    bool strip_cr = false;
    bool require_utf8 = true;
    // When set, a wait for more bytes looks up every `poll_every` and gives up once `go_on`
    // returns false (a peer that is gone while something else keeps its stream open).
    std::function<bool()> go_on;
    std::chrono::milliseconds poll_every{200};
  };

  // Reads `fd`, which stays the caller's (it is not closed here).
  explicit LineReader(int fd) : LineReader(fd, Options{}) {}
  LineReader(int fd, Options opts);

  Status next(std::string& line);

 private:
  int fd_;
  Options opts_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// Writes whole lines to a stream shared by several threads: each line goes out under one lock,
// so lines never interleave. A closed peer makes the write fail (EPIPE) instead of raising
// SIGPIPE in this process.
class LineWriter {
 public:
  // Takes ownership of `fd`; `closed_message` is the error of every write after close().
  LineWriter(int fd, std::string closed_message);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes the compact JSON text of `message` followed by "\n".
  qv::Result<void> write(const Json& message);
  // Writes `line` followed by "\n"; the line must hold no line end of its own.
  qv::Result<void> write_line(std::string_view line);
  // Closes the stream (the peer sees the end of its input); idempotent.
  void close();
  bool is_open() const;

 private:
  mutable std::mutex mu_;
  int fd_;
  std::string closed_message_;
};

// How the wait for one reply ended.
struct Outcome {
  enum class Status {
    Result,    // the peer answered with `value` as its result (null when it gave none)
    Error,     // the peer answered with `value` as its error member
    TimedOut,  // the time limit passed first
    Closed,    // the reply can no longer come: the peer's output ended
  };
  Status status = Status::Closed;
  Json value;
};

// The calls waiting for their replies, by numeric id. Ids count up from 1, shared by all
// callers. A slot is registered before its request is written, so that an immediate reply is
// never missed; a reply for no registered slot (never asked, or its caller gave up) is dropped.
class Calls {
 public:
  struct Slot;

  // The id for the next request.
  uint64_t next_id() { return next_.fetch_add(1, std::memory_order_relaxed); }
  // Registers a waiting call; after close_all() the slot comes back closed already.
  std::shared_ptr<Slot> open(uint64_t id);
  // Removes a registration (the caller gave up or its request could not be written).
  void forget(uint64_t id);
  // Hands a reply message to its waiting call; false when none waits for its id.
  bool deliver(const Json& reply);
  // Ends every wait with Outcome::Closed, now and for calls opened later.
  void close_all();
  // Waits for the slot's reply until `deadline` (none: without limit), then unregisters it.
  Outcome wait(uint64_t id, const std::shared_ptr<Slot>& slot,
               std::optional<std::chrono::steady_clock::time_point> deadline);
  // Number of calls waiting now.
  size_t waiting() const;

 private:
  std::atomic<uint64_t> next_{1};
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Slot>> slots_;
  bool closed_ = false;
};

// One side of a JSON-RPC conversation: a writer towards the peer and the table of our calls.
// The caller runs the read side (a LineReader on the peer's output) and passes each parsed
// reply to accept_reply; requests and notifications of the peer are the caller's to handle.
class Endpoint {
 public:
  explicit Endpoint(std::unique_ptr<LineWriter> out) : out_(std::move(out)) {}

  // Sends a request with the next numeric id and waits for its reply (without limit when
  // `limit` is none). A failed write is the error, the registration removed.
  qv::Result<Outcome> call(std::string_view method, Json params,
                           std::optional<std::chrono::milliseconds> limit);
  // Sends a notification.
  qv::Result<void> notify(std::string_view method, Json params);
  // Answers a request of the peer; its id is echoed unchanged.
  qv::Result<void> reply(const Json& id, Json result);
  qv::Result<void> reply_error(const Json& id, int code, std::string_view message);
  // Writes any message.
  qv::Result<void> send(const Json& message) { return out_->write(message); }

  // A reply read from the peer; false when no call waits for it.
  bool accept_reply(const Json& reply) { return calls_.deliver(reply); }
  // The peer's output ended: every waiting and later call ends as Closed.
  void output_ended() { calls_.close_all(); }
  // Closes our side of the stream; later writes fail.
  void close_output() { out_->close(); }

  Calls& calls() { return calls_; }
  LineWriter& writer() { return *out_; }
  const LineWriter& writer() const { return *out_; }

 private:
  std::unique_ptr<LineWriter> out_;
  Calls calls_;
};

}  // namespace jsonrpc
