#pragma once
// Asking whether a daemon answers on the local interface, and starting one in the background:
// the program again with the single argument `daemon`, in a session of its own (so a Ctrl-C or a
// hang-up of the starting terminal never reaches it), its output appended to the daemon log.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "util/result.hpp"

namespace supervisor {

// Logs grow to this size before a background start moves them aside to daemon.log.1.
inline constexpr uint64_t LOG_ROTATE_BYTES = 8u << 20;

// True when a daemon answers GET /healthz on the configured address within 2 s.
bool daemon_healthz();

// What a /healthz probe found.
struct NoAnswer {};
struct AnswerWithoutPid {};
using Probe = std::variant<NoAnswer, AnswerWithoutPid, uint32_t>;
Probe daemon_healthz_pid(std::chrono::milliseconds timeout);

// home/.quorvane/logs/daemon.log
std::filesystem::path daemon_log_path();
// The daemon log opened for appending (created 0600), moved aside first when it holds 8 MiB or
// more; -1 when it cannot be opened.
int open_daemon_log();

// The program a background start runs: this executable, or in a development build a regular
// file release/quorvane-sync beside its folder.
qv::Result<std::filesystem::path> daemon_program();

// Starts the background daemon; its process id. The caller never has to wait for it.
qv::Result<pid_t> spawn_daemon_child();

// How a background start ended.
enum class Started {
  Started,         // the new daemon answers (or something answers without telling its pid)
  AlreadyRunning,  // another daemon answers on the address; the new one could not bind and ended
};
// Starts the background daemon and waits up to 3 s for an answer: "daemon started but healthz
// not ready within 3s" otherwise (the child keeps running).
qv::Result<Started> spawn_daemon_with();

}  // namespace supervisor
