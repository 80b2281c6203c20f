// graph-client-bench [--runs N] [--calls N]: the graph client's costs against the MCP gateway
// stand-in on loopback, each beside its floor in the same run:
//   1. `quorvane-cli search` from process start to exit, beside the same two requests
//      (initialize, tools/call) made in this process on a warm connection, and made by curl;
//   2. tool calls through `quorvane-cli mcp-stdio` from the official MCP SDK's stdio client,
//      beside the same calls made directly over HTTP by the same client process.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "net/agent.hpp"
#include "support/mcp_gateway.hpp"
#include "support/temp_home.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double median_ms = 0, p99_ms = 0;
};

// Sorts its own copy and picks index q * n, capped at the last element. For 50 samples the median
// is index 25 and p99 is index 49, the slowest run. ms must not be empty, or the cap would wrap
// around; the check on --runs guarantees one sample.
Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  return {at(0.5), at(0.99)};
}

double since_ms(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Opens an MCP session; the Mcp-Session-Id header of its reply has to go along with CALL.
const qv::Json INIT = {{"id", 1},
                       {"jsonrpc", "2.0"},
                       {"method", "initialize"},
                       {"params",
                        {{"capabilities", qv::Json::object()},
                         {"clientInfo", {{"name", "bench"}, {"version", "1"}}},
                         {"protocolVersion", "2025-06-18"}}}};
// Asks for the same word, "needle", as the command line search it is compared with.
const qv::Json CALL = {{"id", 2},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"arguments", {{"query", "needle"}}}, {"name", "search-code"}}}};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quorvane-cli against the MCP gateway stand-in"};
  int runs = 50, calls = 1000;
  app.add_option("--runs", runs, "End-to-end runs of each kind")->check(CLI::PositiveNumber);
  app.add_option("--calls", calls, "Tool calls through the bridge and directly")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  // Resolved from the running executable, so the benchmark works from any current directory. Two
  // levels up from the binary is the build root under which the CLI and the SDK client are looked
  // up.
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const std::string cli = (bin / "src/bin/quorvane-cli/quorvane-cli").string();
  const std::string client = (bin / "peers/mcp/client.mjs").string();
  qvtest::TempHome home;
  qvtest::McpGateway gw;
  // The same key appears in the credentials file, the auth headers, the curl arguments and the SDK
  // client's arguments; all have to match it.
  gw.accept("bench-key");
  // The search command below is given neither key nor address, so both are put here for it.
  qvtest::write_file(home.path() / ".quorvane/credentials.json",
                     qv::Json{{"api_key", "bench-key"}, {"gateway_url", gw.url()}}.dump());
  const std::string endpoint = gw.url() + "/mcp";
  const net::Headers auth{{"Authorization", "Bearer bench-key"}, {"Accept", "application/json"}};

  std::vector<double> e2e, inproc, curl;
  // Made once, outside the loop, so that later iterations can reuse its connection.
  auto agent = net::agent_for(gw.url(), std::chrono::seconds(30));
  if (!agent) {
    std::fprintf(stderr, "agent: %s\n", agent.error().to_string().c_str());
    return 1;
  }
  // The three kinds take turns within each iteration, so a slow spell of the machine affects them
  // alike. A detected failure ends the run at once instead of leaving a bad sample in the figures.
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto out = proc::run({cli, "search", "needle"});
    e2e.push_back(since_ms(t));
    if (!out || out->exit_code != 0) {
      std::fprintf(stderr, "quorvane-cli failed: %s\n", out ? out->err.c_str() : out.error().to_string().c_str());
      return 1;
    }

    t = Clock::now();
    auto init = agent->post_json(endpoint, INIT, auth);
    auto headers = auth;
    // The session id is new for each iteration, so it goes into a copy of auth. If initialize
    // failed, the second request is still sent, and the check after the clock stops reports it.
    if (init) headers.emplace_back("Mcp-Session-Id", init->header("Mcp-Session-Id").value_or(""));
    auto call = agent->post_json(endpoint, CALL, headers);
    inproc.push_back(since_ms(t));
    if (!init || !call || call->status != 200) {
      std::fprintf(stderr, "in-process round trip failed\n");
      return 1;
    }

    t = Clock::now();
    // The headers are dumped to standard output and the body is discarded, so c1->out holds just
    // the headers searched below for the session id.
    auto c1 = proc::run({"curl", "-s", "-D", "-", "-o", "/dev/null", "-H", "Authorization: Bearer bench-key", "-H",
                         "Content-Type: application/json", "-H", "Accept: application/json", "--data", INIT.dump(),
                         endpoint});
    std::string sid;
    if (c1) {
      // The prefix "mcp-session-id:" is 15 characters long. Header names ignore case, hence the
      // lowering, and trim drops the carriage return that splitting at the newline leaves behind.
      for (auto line : text::split(c1->out, '\n'))
        if (text::ascii_lower(line.substr(0, 15)) == "mcp-session-id:") sid = std::string(text::trim(line.substr(15)));
    }
    auto c2 = proc::run({"curl", "-s", "-o", "/dev/null", "-H", "Authorization: Bearer bench-key", "-H",
                         "Content-Type: application/json", "-H", "Accept: application/json", "-H",
                         "Mcp-Session-Id: " + sid, "--data", CALL.dump(), endpoint});
    curl.push_back(since_ms(t));
    // Without its fail option curl exits with 0 even on an HTTP error status, so an empty sid is
    // what reveals that initialize returned no session.
    if (!c1 || !c2 || c1->exit_code != 0 || c2->exit_code != 0 || sid.empty()) {
      std::fprintf(stderr, "curl failed (is curl installed?)\n");
      return 1;
    }
  }
  const Stats a = stats_of(e2e), b = stats_of(inproc), c = stats_of(curl);
  std::printf("search end to end, %d runs (median / p99 ms):\n", runs);
  std::printf("  quorvane-cli search          %8.2f / %8.2f\n", a.median_ms, a.p99_ms);
  std::printf("  same 2 requests in-process   %8.2f / %8.2f   (cli %.1fx)\n", b.median_ms, b.p99_ms, a.median_ms / b.median_ms);
  std::printf("  same 2 requests with curl    %8.2f / %8.2f   (cli %.2fx)\n", c.median_ms, c.p99_ms, a.median_ms / c.median_ms);

  proc::Options slow;
  // One client process makes all the calls both ways, through the bridge and directly, so a large
  // --calls needs this long limit.
  slow.timeout = std::chrono::minutes(10);
  auto bridged = proc::run({"node", client, cli, "bench", std::to_string(calls), gw.url(), "bench-key"}, slow);
  if (!bridged || bridged->exit_code != 0) {
    std::fprintf(stderr, "SDK client failed: %s\n", bridged ? bridged->err.c_str() : bridged.error().to_string().c_str());
    return 1;
  }
  const qv::Json r = qv::Json::parse(bridged->out);
  // The client reports microseconds, and dividing by 1000 gives milliseconds: 1500 becomes 1.5.
  const double bm = r["bridge"]["median_us"].get<double>() / 1000, bp = r["bridge"]["p99_us"].get<double>() / 1000;
  const double dm = r["direct"]["median_us"].get<double>() / 1000, dp = r["direct"]["p99_us"].get<double>() / 1000;
  std::printf("tool calls from the MCP SDK client, %d calls (median / p99 ms per call):\n", calls);
  // The ratios set bridge against direct, median to median and p99 to p99, so they show what the
  // extra process adds to a call.
  std::printf("  through quorvane-cli mcp-stdio %8.3f / %8.3f   (%.2fx / %.2fx)\n", bm, bp, bm / dm, bp / dp);
  std::printf("  directly over HTTP (fetch)     %8.3f / %8.3f\n", dm, dp);
  return 0;
}
