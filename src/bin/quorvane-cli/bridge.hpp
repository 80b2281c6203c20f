#pragma once
// quorvane-cli mcp-stdio: the MCP server a local agent starts as its child. One JSON-RPC message
// per line in on standard input; each is forwarded as one POST to the gateway and whatever the
// gateway answers goes out as one line on standard output. In between it opens a session when
// none is held, a new one when the gateway forgets the old, moves to another credential when one
// is refused, and picks up a new sign-in in credentials.json without a restart. A breaker counts
// failures of one kind in a row; after five it pauses the bridge, answering at once with what the
// user has to do, until the pause elapses or credentials.json changes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bin/quorvane-cli/mcp.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace bridge {

using Clock = std::chrono::steady_clock;

// Failures of one kind in a row that begin a pause.
inline constexpr uint32_t THRESHOLD = 5;

// The last write time and size of credentials.json.
struct Stamp {
  struct timespec mtime {};
  off_t size = 0;
  bool operator==(const Stamp& o) const {
    return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
  }
};
// None when the file's metadata cannot be read.
std::optional<Stamp> creds_stamp();

struct Pause {
  std::optional<Stamp> stamp;  // taken when the failure that began the pause was handled
  std::string message;
  Clock::time_point start;
  std::chrono::seconds length{0};
};

struct Breaker {
  std::optional<Pause> pause;
  std::optional<std::string> last_kind;  // "auth", "network" or "other"
  uint32_t count = 0;
};

// The kind of a failure: "auth", "limit", "network" or "other". A refusing 401 is "auth" by its
// status, whatever the gateway's body says; every other failure goes by the words of its text.
std::string classify(const qv::Error& failure);
// The pause message of a counted kind; `text` is the failure's text ("other" quotes its first line).
std::string pause_message(std::string_view kind, std::string_view text);
// Seconds a pause of the kind lasts.
std::chrono::seconds pause_length(std::string_view kind);

// The JSON-RPC error response (code -32603) for a message's id.
qv::Json error_reply(const qv::Json& id, std::string_view message);

// The bridge's handling of one line at a time, with its output, diagnostics and clock given, so
// tests drive it line by line.
class Bridge {
 public:
  using Out = std::function<qv::Result<void>(const qv::Json&)>;
  using Diag = std::function<void(std::string_view)>;
  using Now = std::function<Clock::time_point()>;

  Bridge(McpClient client, Out out, Diag diag, Now now = Clock::now);

  // Handles one input line without its line feed; an error only when the output failed.
  qv::Result<void> handle_line(std::string_view line);

  const Breaker& breaker() const { return breaker_; }
  McpClient& client() { return client_; }

 private:
  qv::Result<mcp::SendOutcome> forward(const qv::Json& message, bool is_init);
  qv::Result<void> failed(const std::optional<qv::Json>& id, const qv::Error& failure);
  void reset() { breaker_ = Breaker{}; }

  McpClient client_;
  Out out_;
  Diag diag_;
  Now now_;
  Breaker breaker_;
};

// Serves standard input and output until standard input ends (success) or standard output
// fails (its error). Fails before reading anything when the client cannot be built.
qv::Result<void> run(const std::string& gateway, const std::string& credential);

}  // namespace bridge
