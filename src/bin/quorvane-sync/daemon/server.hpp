#pragma once
// The daemon process: start-up (bind the local interface, catch up every registered repository,
// start the worker and key-check threads), then the local HTTP interface until the listener
// stops. The interface answers only local command-line clients and hooks: requests from web pages
// (an Origin header, a cross-site Sec-Fetch-Site) and foreign Host names are refused, bodies are
// capped, and no client can hold the interface (see local_server.hpp).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace sync_daemon {

// Request bodies larger than this are answered 413.
inline constexpr size_t MAX_REQUEST_BODY = 4u << 20;
// A connection with no request under way is closed after this; each write of a reply must make
// progress within it.
inline constexpr std::chrono::seconds CONNECTION_READ_TIMEOUT{5};
// Each request must arrive whole, head and body, within this from its first byte.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{10};

// Runs the daemon in this process. Returns an error only from start-up ("bind {}: {} (is another
// quorvane-sync running?)"); returns success when the listener stops, which SIGTERM, SIGINT and
// SIGHUP ask for, once every thread it started has ended (a sync job under way ends first).
qv::Result<void> run_daemon();

// Why a request is refused before it is routed (403), or none. `bound` is the configured address.
std::optional<std::string> refuse_request(std::string_view bound, const std::optional<std::string>& host,
                                          const std::optional<std::string>& origin,
                                          const std::optional<std::string>& fetch_site);

// The host and port of an address text "host:port" ("[v6]:port" for IPv6).
std::optional<std::pair<std::string, uint16_t>> split_addr(std::string_view addr);

// The address the daemon shows and answers for: `configured` itself, or with its port 0 replaced
// by the port the system chose.
std::string listening_addr(std::string_view configured, uint16_t port);

// home/.quorvane/daemon.pid
std::filesystem::path pid_file();

// The callback that remote sessions call when a session's turn ends in a folder: an urgent run
// of its pending work and, where enabled, a live git state sync. Empty until the daemon starts.
std::function<void(const std::filesystem::path&)>& repo_sync_hook();

}  // namespace sync_daemon
