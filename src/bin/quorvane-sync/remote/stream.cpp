/*
 * Holds the command stream open and turns its events into calls on the Host. run loops over
 * connect_once, which makes one connection, feeds the body to an sse::Reader and acts on each
 * event in its callbacks. The last event id belongs to run and is updated line by line, so a new
 * connection resumes where the previous one broke off. Turning remote sessions off ends a stream
 * at its next line, and run then naps until they are on again.
 */
#include "bin/quorvane-sync/remote/stream.hpp"

#include <unistd.h>

#include <thread>

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/mod.hpp"
#include "bin/quorvane-sync/remote/sse.hpp"
#include "bin/quorvane-sync/remote/uplink.hpp"
#include "net/agent.hpp"
#include "qv_version.hpp"
#include "util/env.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace remote::stream {

namespace {

// The environment comes first, then the system's name; if both fail the result is empty.
std::string hostname() {
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    if (auto v = env::get(name); v && !v->empty()) return *v;
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) != 0) return {};
  // A name cut to fit the buffer may come without its terminator.
  buf[sizeof buf - 1] = '\0';
  return utf8::lossy(std::string_view(buf));
}

std::string platform() {
#if defined(__APPLE__)
  std::string os = "macos";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  return os + "-aarch64";
#else
  return os + "-x86_64";
#endif
}

// Zero and text that is not a number count as unset, so the default stays in force.
std::optional<uint64_t> env_ms(const char* name) {
  auto v = env::get(name);
  if (!v) return std::nullopt;
  auto n = text::parse_u64(*v);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

}  // namespace

Tuning default_tuning() {
  Tuning t;
  // One value sets all three waits: 20 gives a back-off unit and a gap of 20 ms and a nap of 100
  // ms.
  if (auto unit = env_ms("QUORVANE_REMOTE_BACKOFF_MS")) {
    t.backoff_unit = std::chrono::milliseconds(*unit);
    t.min_gap = std::chrono::milliseconds(*unit);
    t.off_nap = std::chrono::milliseconds(5 * *unit);
  }
  if (auto read = env_ms("QUORVANE_REMOTE_READ_TIMEOUT_MS")) t.read_timeout = std::chrono::milliseconds(*read);
  return t;
}

qv::Json machine_status(host::Host& host) {
  qv::Json repos = qv::Json::array();
  for (const auto& r : host.hooks.registered_repos()) repos.push_back(host::display(r));
  return {{"dropped_events", host.uplink->dropped()},
          {"hostname", hostname()},
          {"platform", platform()},
          {"repos", std::move(repos)},
          {"sessions", host.snapshot()},
          {"version", QV_VERSION}};
}

qv::Result<void> connect_once(const std::shared_ptr<host::Host>& host, const std::string& base,
                              std::optional<std::string>& last_event_id, const Tuning& tuning,
                              std::stop_token stop) {
  const std::string url = base + "/api/v1/remote/stream";
  auto cred = credential(base);
  if (!cred) return qv::fail("not signed in");
  QV_TRY(check_transport_url(url));
  auto agent = QV_TRY(net::stream_agent_for(url, tuning.connect_timeout, tuning.read_timeout));

  // Starts from the last known id, because after_line copies the reader's id back after every line
  // and would otherwise erase it.
  sse::Reader reader(last_event_id);
  auto on_event = [&](const sse::SseEvent& ev) -> qv::Result<void> {
    if (ev.name == "hello") {
      host->connected.store(true);
      host->emit(std::nullopt, "machine.status", machine_status(*host));
    } else if (ev.name == "command") {
      auto cmd = host::parse_command(ev.data);
      // An unreadable command is logged and passed over; returning an error here would end the
      // whole stream.
      if (!cmd.ok()) {
        say("unreadable command: " + cmd.error().message());
        return {};
      }
      // A command seen before is reported as applied but not run a second time.
      if (host->seen_command(cmd->id)) {
        host->emit(std::nullopt, "command.applied", {{"command_id", cmd->id}, {"duplicate", true}});
        return {};
      }
      host->handle(std::move(*cmd));
    }
    return {};
  };
  auto after_line = [&]() {
    last_event_id = reader.last_event_id();
    return host->hooks.enabled();
  };

  // Runs at most twice: a 401 on the first pass fetches another credential, and a second 401 is
  // treated like any other refusal.
  for (int attempt = 0;; ++attempt) {
    net::Request req;
    req.url = url;
    req.stop = stop;
    req.headers = {{"Authorization", "Bearer " + *cred},
                   {"Accept", "text/event-stream"},
                   {"X-Quorvane-Machine-Id", host->machine_id},
                   {"X-Quorvane-Host-Instance", host->host_instance}};
    if (last_event_id) req.headers.emplace_back("Last-Event-ID", *last_event_id);

    int status = 0;
    std::string error_body;
    bool reading_error = false;
    bool retry_401 = false;
    auto on_head = [&](const net::Response& head) {
      status = head.status;
      if (status == 401 && attempt == 0) {
        retry_401 = true;
        return false;
      }
      // The body of a refusal is collected as text and kept away from the event reader.
      reading_error = status >= 400;
      return true;
    };
    auto on_data = [&](std::string_view data) {
      if (reading_error) {
        // Only the start of a refusal is shown.
        if (error_body.size() < 4096) error_body.append(data.substr(0, 4096 - error_body.size()));
        // Ends the transfer once 4096 bytes are held: of two chunks of 3000 bytes, the second adds
        // 1096.
        return error_body.size() < 4096;
      }
      return reader.feed(data, on_event, after_line);
    };
    auto r = agent.stream(req, on_head, on_data);
    if (!r.ok()) {
      // The reader's own error says what was wrong with the stream, so it is preferred to the
      // transfer's.
      if (reader.error()) return *reader.error();
      return std::move(r).error();
    }
    if (retry_401) {
      auto next = credential_after_401(base, *cred);
      if (!next) return qv::fail("sign-in rejected");
      cred = next;
      continue;
    }
    if (status == 0) status = r->status;
    if (status >= 400) {
      std::string shown = utf8::lossy(error_body);
      // The first 200 characters, not bytes.
      size_t chars = 0, cut = 0;
      // Steps over whole UTF-8 sequences so that no character is cut in half; 200 characters of
      // two bytes each keep 400 bytes.
      while (cut < shown.size() && chars < 200) {
        cut += utf8::sequence_length(shown, cut);
        ++chars;
      }
      shown.resize(std::min(cut, shown.size()));
      return qv::fail("HTTP " + std::to_string(status) + " " + shown);
    }
    if (reader.error()) return *reader.error();
    // The stream stopped because remote sessions were turned off, or it ended.
    if (!host->hooks.enabled()) return {};
    // Handles a last line that had no line feed. A false without an error only means that
    // after_line asked to stop, which still counts as success.
    if (!reader.finish(on_event, after_line) && reader.error()) return *reader.error();
    return {};
  }
}

void run(std::shared_ptr<host::Host> host, std::string base, Tuning tuning, std::stop_token stop) {
  std::optional<std::string> last_event_id;
  auto delay = tuning.backoff_unit;
  auto last_attempt = std::chrono::steady_clock::time_point{};
  while (!stop.stop_requested()) {
    if (!host->hooks.enabled()) {
      // The result is not needed, since the loop condition checks for a stop.
      qv::stopped_within(stop, tuning.off_nap);
      continue;
    }
    // Keep a gap between attempts even after a stream that ended normally.
    const auto since = std::chrono::steady_clock::now() - last_attempt;
    if (since < tuning.min_gap && qv::stopped_within(stop, tuning.min_gap - since)) break;
    last_attempt = std::chrono::steady_clock::now();
    auto r = connect_once(host, base, last_event_id, tuning, stop);
    host->connected.store(false);
    // A requested stop makes connect_once fail, so the loop is left before that is logged as a
    // lost connection.
    if (stop.stop_requested()) break;
    if (r.ok()) {
      // A stream that ended normally resets the back-off, and only min_gap holds back the next
      // attempt.
      delay = tuning.backoff_unit;
      continue;
    }
    // The delay in back-off units, which are seconds by default: 4000 ms prints as 4. The max
    // keeps a zero unit from dividing by zero.
    const auto secs = delay.count() / std::max<int64_t>(1, tuning.backoff_unit.count());
    say("command stream: " + r.error().to_string() + "; reconnecting in " + std::to_string(secs) + "s");
    if (qv::stopped_within(stop, delay)) break;
    delay = uplink::next_delay(delay, tuning.backoff_unit);
  }
}

}  // namespace remote::stream
