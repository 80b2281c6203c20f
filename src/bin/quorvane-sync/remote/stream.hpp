#pragma once
// The command stream: one long GET of server-sent events from the service, kept open by the
// thread "remote-stream" while remote sessions are on, reconnecting with the shared back-off and
// resuming from the last event id. A "hello" marks the machine connected and is answered with
// machine.status; a "command" is checked against the recently seen ids and handed to the Host.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace remote::host {
class Host;
}

namespace remote::stream {

// Waits and limits of the stream thread; the product's values by default.
struct Tuning {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_timeout{90000};
  std::chrono::milliseconds backoff_unit{1000};
  // Nap while remote sessions are off.
  std::chrono::milliseconds off_nap{5000};
  // The least time between two connection attempts, also after a stream that ended normally,
  // so that a peer that answers and closes at once cannot make a busy loop.
  std::chrono::milliseconds min_gap{1000};
};

// The product's tuning; QUORVANE_REMOTE_BACKOFF_MS scales the back-off, the gap and the nap, and
// QUORVANE_REMOTE_READ_TIMEOUT_MS the silence limit (tests).
Tuning default_tuning();

// The machine.status payload: {"dropped_events", "hostname", "platform", "repos", "sessions",
// "version"}.
qv::Json machine_status(host::Host& host);

// One connection: opens the stream, reads and handles it until it ends (success), remote
// sessions are turned off (success) or it fails. `last_event_id` is updated after every line.
// A stop requested on `stop` ends it within about a second, as a failure.
qv::Result<void> connect_once(const std::shared_ptr<host::Host>& host, const std::string& base,
                              std::optional<std::string>& last_event_id, const Tuning& tuning = default_tuning(),
                              std::stop_token stop = {});

// The reconnect loop of the thread; returns once a stop is requested on `stop`.
void run(std::shared_ptr<host::Host> host, std::string base, Tuning tuning, std::stop_token stop);

}  // namespace remote::stream
