#pragma once
// The one client of the local daemon, for the command line, agent wiring and the supervisor's
// health probe: one POST of one JSON body to a wake-up or registration route, or one GET of a
// report or of /healthz, bounded as a whole by a time limit, never redirected, never proxied.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace daemon_client {

// The limit of one post, connection, sending and reply together.
inline constexpr std::chrono::milliseconds POST_TIMEOUT{10000};

// POSTs `body` as compact JSON to http://{config::daemon_addr()}{route}. A reply below 400 is
// success (its body unread); anything else is "daemon unreachable at {addr}" with the client's
// reason (refused connection, time-out, or the status) as its cause.
qv::Result<void> post_daemon(std::string_view route, const qv::Json& body);

// The same against an explicit address and limit.
qv::Result<void> post_to(std::string_view addr, std::string_view route, const qv::Json& body,
                         std::chrono::milliseconds timeout);

// GETs http://{addr}{route} within `timeout` and returns the reply body. A failure (refused
// connection, time-out, a status of 400 or more) is the client's reason alone: callers say what
// it means for them.
qv::Result<std::string> get_from(std::string_view addr, std::string_view route, std::chrono::milliseconds timeout);

// A reply of the daemon with its status, whatever the status.
struct Answer {
  int status = 0;
  std::string body;
};
// POSTs `body` (compact JSON) to http://{addr}{route}, or GETs it without a body; fails only when
// no reply arrives (the client's reason).
qv::Result<Answer> exchange(std::string_view addr, std::string_view route, const std::optional<qv::Json>& body,
                            std::chrono::milliseconds timeout);

}  // namespace daemon_client
