// agent-session-bench: a host in this process runs the Claude Code stand-in and posts its
// events to a recording poster in place of the service.
//   latency: from a message written to the agent to its event reaching the poster (median of
//            100), beside an event emitted by the host itself (the uplink's own round trip);
//   sessions: ten sessions at once, each writing 1,000 events; all must arrive, in order per
//            session.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "bin/quorvane-sync/remote/host.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::Json;

namespace {

// Meeting point of the two sides of the benchmark: the poster callback fills the maps, and main
// waits on cv until the entry it needs is there. mu guards both maps, and the latency runs look up
// arrived by text while the burst run counts and orders by_session.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<Json>> by_session;  // payloads of turn.ended and bench events
  std::map<std::string, Clock::time_point> arrived;      // by marker text
};

// The poster keeps a reference to rec, so the Recorder must outlive the host; main declares it
// first for that reason. The paths set here lie under dir, which main deletes at the end.
std::shared_ptr<remote::host::Host> make_host(Recorder& rec, const fs::path& dir, const fs::path& repo,
                                              std::chrono::milliseconds window) {
  remote::host::Setup s;
  s.base = "http://127.0.0.1:9";
  s.machine_id = "bench";
  s.host_instance = uuid::v4();
  s.agent_home = dir;
  s.mcp_dir = dir / "mcp";
  s.remembered_path = dir / "remembered.json";
  s.hooks.enabled = [] { return true; };
  s.hooks.registered_repos = [repo] { return std::vector<fs::path>{repo}; };
  s.hooks.find_claude = [] { return std::optional<fs::path>(QV_FAKE_CLAUDE); };
  s.hooks.sync_repos = [](const std::vector<fs::path>&) {};
  s.hooks.turn_off = [] { return qv::Result<void>(); };
  s.tuning.batch_window = window;
  s.tuning.poster = [&rec](const std::string&, const Json& body) {
    // Read before taking the lock, so waiting for mu does not count as latency. Events posted in
    // one batch share this time.
    auto now = Clock::now();
    std::lock_guard lock(rec.mu);
    for (const auto& e : body["events"]) {
      std::string sid = e["session_id"].is_string() ? e["session_id"].get<std::string>() : "";
      const Json& p = e["payload"];
      // An agent's turn is keyed by its result ("echo: ping 3"), a directly emitted event by its
      // marker ("direct 3"); a payload with neither leaves arrived unchanged.
      std::string marker = p.value("result", p.value("marker", std::string()));
      if (!marker.empty()) rec.arrived[marker] = now;
      if (e["type"] == "turn.ended") rec.by_session[sid].push_back(p);
    }
    rec.cv.notify_all();
    return remote::uplink::PostResult{};
  };
  return remote::host::Host::create(std::move(s));
}

// Entries are never erased, so each marker text must be new: a repeated one would match the
// earlier arrival at once. An event that came before the call still counts, because the predicate
// is tested before sleeping. False means 30 seconds passed.
bool wait_marker(Recorder& rec, const std::string& marker) {
  std::unique_lock lock(rec.mu);
  return rec.cv.wait_for(lock, std::chrono::seconds(30), [&] { return rec.arrived.count(marker) > 0; });
}

// Sorts its own copy. For an even count it takes the upper middle value: index 50 of 100, the 51st
// smallest.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // --window-ms N: the uplink's batching window (the product's 200 ms by default); 0 shows what
  // the session itself adds.
  std::chrono::milliseconds window = remote::uplink::BATCH_WINDOW;
  if (argc == 3 && std::string(argv[1]) == "--window-ms") window = std::chrono::milliseconds(std::stol(argv[2]));
  fs::path dir = fs::temp_directory_path() / ("qv-agent-session-bench-" + uuid::v4().substr(0, 8));
  fs::path repo = dir / "repo";
  fs::create_directories(repo);
  Recorder rec;
  auto host = make_host(rec, dir, repo, window);
  std::printf("uplink batching window %lld ms\n", static_cast<long long>(window.count()));

  auto id = host->start_session(repo.string(), std::nullopt, {}, "local");
  if (!id.ok()) {
    std::fprintf(stderr, "start: %s\n", id.error().to_string().c_str());
    return 1;
  }
  auto agent = *(*host->find(*id))->proc();
  std::vector<double> agent_ms, uplink_ms;
  // Each round waits for its event before sending the next, so no sample includes queueing behind
  // an earlier message.
  for (int i = 0; i < 100; ++i) {
    std::string text = "ping " + std::to_string(i);
    auto t0 = Clock::now();
    if (!agent->send_user(text).ok() || !wait_marker(rec, "echo: " + text)) return 1;
    agent_ms.push_back(std::chrono::duration<double, std::milli>(rec.arrived["echo: " + text] - t0).count());

    std::string marker = "direct " + std::to_string(i);
    t0 = Clock::now();
    host->emit(*id, "bench.marker", Json{{"marker", marker}});
    if (!wait_marker(rec, marker)) return 1;
    uplink_ms.push_back(std::chrono::duration<double, std::milli>(rec.arrived[marker] - t0).count());
  }
  double a = median_ms(agent_ms), u = median_ms(uplink_ms);
  std::printf("event latency, median of 100: agent line to poster %.2f ms; host emit to poster (uplink round trip) "
              "%.2f ms; ratio %.2f\n", a, u, u > 0 ? a / u : 0);
  host->stop_all();

  constexpr int SESSIONS = 10, EVENTS = 1000;
  std::vector<std::string> ids;
  // Started before the sessions, so the total includes starting them; each gets its burst command
  // as it starts.
  auto t0 = Clock::now();
  for (int i = 0; i < SESSIONS; ++i) {
    auto s = host->start_session(repo.string(), "!burst " + std::to_string(EVENTS), {}, "local");
    if (!s.ok()) return 1;
    ids.push_back(*s);
  }
  bool all = true, ordered = true;
  {
    // Held through the order check as well, since the poster may still be appending to these
    // vectors.
    std::unique_lock lock(rec.mu);
    all = rec.cv.wait_for(lock, std::chrono::seconds(120), [&] {
      for (const auto& s : ids)
        if (rec.by_session[s].size() < EVENTS) return false;
      return true;
    });
    for (const auto& s : ids) {
      const auto& got = rec.by_session[s];
      // Results must count up from 1, so a gap or duplicate shows at its position: after 1, 2, 4,
      // index 2 expects "3" and finds "4". A session cut short still passes here; the wait's
      // result covers that.
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i].value("result", "") != std::to_string(i + 1)) ordered = false;
    }
  }
  double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("%d sessions x %d events: %s, %s per session, %.0f ms in all (%.0f events/s); dropped %llu\n", SESSIONS,
              EVENTS, all ? "all arrived" : "SOME MISSING", ordered ? "in order" : "OUT OF ORDER", took,
              SESSIONS * EVENTS / (took / 1000), static_cast<unsigned long long>(host->uplink->dropped()));
  host->stop_all();
  std::error_code ec;
  // The error_code form does not throw on a filesystem error, so a failed cleanup cannot change
  // the exit status.
  fs::remove_all(dir, ec);
  // Only arrival and order decide the exit status; the latency figures are just printed.
  return all && ordered ? 0 : 1;
}
