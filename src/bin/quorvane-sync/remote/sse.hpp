#pragma once
// Incremental server-sent-events reader: bytes in as they arrive, complete events out. Lines end
// at LF (a CR before it, and one more trailing CR, are removed); a blank line dispatches; "data",
// "event" and "id" fields are kept, everything else is ignored.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace remote::sse {

struct SseEvent {
  std::string name;  // "message" when the event had no `event` field
  std::string data;  // the data lines joined with "\n"
  bool operator==(const SseEvent&) const = default;
};

// No line of the stream may be longer than this; a longer one ends the connection, so that a
// broken or hostile peer cannot make the daemon hold an unbounded line.
inline constexpr size_t MAX_LINE = size_t{16} << 20;

class Reader {
 public:
  // Called for each dispatched event; returning an error ends the stream with it.
  using OnEvent = std::function<qv::Result<void>(const SseEvent&)>;
  // Called after every line, whatever it was; false ends the stream with success.
  using AfterLine = std::function<bool()>;

  explicit Reader(std::optional<std::string> last_event_id = std::nullopt, size_t max_line = MAX_LINE)
      : last_id_(std::move(last_event_id)), max_line_(max_line) {}

  // Feeds bytes. Returns false when the stream is to end (a callback said so, or an error was
  // set: see `error`).
  bool feed(std::string_view bytes, const OnEvent& on_event, const AfterLine& after_line);
  // The end of the body: a final line without a line feed is still handled.
  bool finish(const OnEvent& on_event, const AfterLine& after_line);

  // The failure that ended the stream (an invalid line, a line too long, an event handler's).
  const std::optional<qv::Error>& error() const { return error_; }
  const std::optional<std::string>& last_event_id() const { return last_id_; }

 private:
  bool line(std::string_view raw, const OnEvent& on_event, const AfterLine& after_line);

  std::optional<std::string> pending_name_;
  std::vector<std::string> pending_data_;
  std::optional<std::string> last_id_;
  std::string partial_;
  size_t max_line_;
  std::optional<qv::Error> error_;
};

}  // namespace remote::sse
