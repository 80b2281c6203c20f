// Remote sessions on loopback, in one process against the service stand-in:
//  - uplink: events per second from push to the stand-in's accepted batches, with 1 and 8
//    producing threads, beside the stand-in's own ceiling (prepared batches of 50 posted back to
//    back through the same HTTP agent), and the longest single push;
//  - command round trip: a command written on the stream until its outcome event reaches the
//    stand-in (median of 50), beside the round trip of one plain loopback request.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bin/quorvane-sync/remote/host.hpp"
#include "bin/quorvane-sync/remote/stream.hpp"
#include "bin/quorvane-sync/remote/uplink.hpp"
#include "net/agent.hpp"
#include "support/host_setup.hpp"
#include "support/remote_service.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
  double events_per_s = 0;
  double longest_push_us = 0;
  double p99_push_us = 0;
  uint64_t dropped = 0;
};

Run uplink_run(int producers, int total) {
  qvtest::RemoteService svc;
  auto up = remote::uplink::Uplink::spawn(svc.url(), "m-bench", "h-bench");
  // One list per producer lets the threads record times without a lock; the outer vector must not
  // be resized while they run.
  std::vector<std::vector<double>> pushes(producers);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      // Producers take interleaved indices, so every key is pushed once: with 8 producers, number
      // 3 pushes 3, 11, 19 and so on, 1250 of 10000 events.
      for (int i = p; i < total; i += producers) {
        qv::Json e = {{"at", 0}, {"key", "c:h:" + std::to_string(i)}, {"payload", {{"text", "event body"}}},
                      {"seq", 0}, {"session_id", nullptr}, {"type", "bench"}};
        // The event is built before the clock starts, so the sample holds the push alone.
        const auto t = Clock::now();
        up->push(std::move(e));
        pushes[p].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
    });
  for (auto& t : threads) t.join();
  // Dropped events are taken off the target, or the wait below would not end: 10000 pushed with 12
  // dropped waits for 9988.
  const uint64_t expected = static_cast<uint64_t>(total) - up->dropped();
  while (svc.accepted_count() < expected) std::this_thread::sleep_for(1ms);
  Run r;
  r.events_per_s = static_cast<double>(expected) / secs(Clock::now() - start);
  std::vector<double> all;
  for (auto& v : pushes) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  r.longest_push_us = all.back();
  // Integer arithmetic keeps the index below the size of a non-empty list; 10000 samples give
  // index 9900.
  r.p99_push_us = all[all.size() * 99 / 100];
  r.dropped = up->dropped();
  up->close();
  return r;
}

// One POST as the uplink makes it: a fresh agent for the URL, the JSON body, the bearer header.
void plain_post(const std::string& url, const qv::Json& body) {
  auto agent = net::agent_for(url, 30s);
  if (agent.ok()) (void)agent->post_json(url, body, {{"Authorization", "Bearer t"}});
}

// All bodies are built before timing starts. The division rounds down, so a total of 120 would
// post 2 bodies and count 100 events.
double ceiling(int total) {
  qvtest::RemoteService svc;
  std::vector<qv::Json> bodies;
  for (int b = 0; b < total / 50; ++b) {
    qv::Json events = qv::Json::array();
    for (int i = 0; i < 50; ++i)
      events.push_back({{"at", 0}, {"key", "c:h:" + std::to_string(b * 50 + i)}, {"payload", {{"text", "event body"}}},
                        {"seq", 0}, {"session_id", nullptr}, {"type", "bench"}});
    bodies.push_back({{"events", events}, {"host_instance", "h"}, {"machine_id", "m"}});
  }
  const auto start = Clock::now();
  for (const auto& b : bodies) plain_post(svc.url() + "/api/v1/remote/events", b);
  return static_cast<double>(bodies.size() * 50) / secs(Clock::now() - start);
}

// Each call succeeds at once, so the measured round trip contains no time spent in an agent.
struct NoAgent : remote::host::AgentProc {
  qv::Result<void> send_user(const std::string&) override { return {}; }
  qv::Result<void> decide(const std::string&, bool, const std::optional<std::string>&,
                          const std::optional<qv::Json>&) override {
    return {};
  }
  qv::Result<void> interrupt() override { return {}; }
  void stop() override {}
};

// Takes a copy, so the caller's order survives the sort. The list must not be empty; for 50 values
// it returns index 25, the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // mkdtemp writes the final name over the X's, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "qv-remote-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  setenv("HOME", home.c_str(), 1);
  setenv("QUORVANE_TOKEN", "bench-token", 1);

  const int total = 10000;
  std::printf("uplink, %d events through the queue to the stand-in:\n", total);
  const double top = ceiling(total);
  std::printf("  stand-in ceiling (batches of 50 posted back to back): %.0f events/s\n", top);
  for (int producers : {1, 8}) {
    auto r = uplink_run(producers, total);
    std::printf("  %d producer%s: %.0f events/s (%.2fx the ceiling), push p99 %.1f us, longest %.1f us, dropped %llu\n",
                producers, producers == 1 ? " " : "s", r.events_per_s, r.events_per_s / top, r.p99_push_us,
                r.longest_push_us, static_cast<unsigned long long>(r.dropped));
  }

  // The command round trip.
  qvtest::RemoteService svc;
  remote::host::Setup s = qvtest::host_setup(home, svc.url());
  auto host = remote::host::Host::create(s);
  auto session = std::make_shared<remote::host::Session>("s-bench", home, remote::host::Extras{}, "remote", "idle");
  session->set_proc(std::make_shared<NoAgent>());
  host->with_sessions([&](auto& list) { list.push_back(session); });
  // The thread reconnects for as long as the process lives and is never joined, so it captures
  // host and base by value. `last` sits outside the loop to carry over from one connection to the
  // next.
  std::thread([host, base = s.base] {
    std::optional<std::string> last;
    for (;;) (void)remote::stream::connect_once(host, base, last);
  }).detach();
  svc.wait_streams(1, 10s);
  svc.hello();
  svc.wait_event([](const qv::Json& e) { return e["type"] == "machine.status"; }, 10s);

  std::vector<double> trips;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "bench-" + std::to_string(i);
    const auto t = Clock::now();
    svc.command({{"id", id}, {"type", "session.interrupt"}, {"session_id", "s-bench"}});
    // Ids differ per trip, so an earlier outcome cannot end this wait; events without a command_id
    // yield an empty string and are passed over.
    auto got = svc.wait_event([&](const qv::Json& e) { return e["payload"].value("command_id", "") == id; }, 10s);
    if (!got) {
      std::printf("command %s got no answer\n", id.c_str());
      return 1;
    }
    trips.push_back(ms(Clock::now() - t));
  }
  // These posts also make a fresh agent each time, so agent setup is part of the floor.
  std::vector<double> plain;
  for (int i = 0; i < 50; ++i) {
    const auto t = Clock::now();
    plain_post(svc.url() + "/api/v1/remote/images", qv::Json::object());
    plain.push_back(ms(Clock::now() - t));
  }
  const double trip = median(trips), floor = median(plain);
  std::printf("command round trip (stream to its command.applied at the stand-in), median of 50: %.2f ms\n", trip);
  std::printf("  plain loopback POST round trip, median of 50: %.3f ms (ratio %.0fx; the uplink's batch window is %lld ms)\n",
              floor, trip / floor, static_cast<long long>(remote::uplink::BATCH_WINDOW.count()));
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
