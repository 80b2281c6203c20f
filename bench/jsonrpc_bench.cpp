// Per-message cost of the JSON-RPC module: N calls, one after the other, each written, answered
// by a child that replies at once and matched to its waiting caller, beside the floor of the same
// N line writes and reads through a plain pipe to a child that echoes each line unparsed. Both
// children are this program run again (--answer, --echo), so process start-up is outside both.

#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "rpc/jsonrpc.hpp"
#include "util/proc.hpp"

using Clock = std::chrono::steady_clock;
using jsonrpc::Json;

namespace {

// The peer: every request line gets its reply at once.
int answer() {
  jsonrpc::LineReader in(0);
  jsonrpc::LineWriter out(::dup(1), "closed");
  std::string line;
  while (in.next(line) == jsonrpc::LineReader::Status::Line) {
    auto m = json::parse(line);
    if (!m || jsonrpc::classify(*m) != jsonrpc::Kind::Request) continue;
    if (!out.write(jsonrpc::result_reply((*m)["id"], {{"ok", true}}))) return 1;
  }
  return 0;
}

// The floor: every line goes back as it came.
int echo() {
  jsonrpc::LineReader in(0, {.buffer = 8192, .strip_cr = false, .require_utf8 = false});
  std::string line;
  while (in.next(line) == jsonrpc::LineReader::Status::Line) {
    line += '\n';
    if (!proc::write_all(1, line)) return 1;
  }
  return 0;
}

struct Peer {
  std::shared_ptr<proc::Process> process;
  int in, out;
};

Peer start(const std::string& self, const char* mode) {
  auto p = proc::spawn_piped({self, mode});
  if (!p) {
    std::fprintf(stderr, "jsonrpc-bench: %s\n", p.error().to_string().c_str());
    std::exit(1);
  }
  return {p->process, p->in.release(), p->out.release()};
}

void end(Peer& p) {
  ::close(p.out);
  (void)proc::wait_exit(*p.process, std::chrono::seconds(10), std::chrono::milliseconds(1));
}

double rpc_run(const std::string& self, int calls) {
  Peer p = start(self, "--answer");
  jsonrpc::Endpoint ep(std::make_unique<jsonrpc::LineWriter>(p.in, "closed"));
  std::thread reader([&] {
    jsonrpc::LineReader in(p.out);
    std::string line;
    while (in.next(line) == jsonrpc::LineReader::Status::Line)
      if (auto m = json::parse(line)) ep.accept_reply(*m);
    ep.output_ended();
  });
  Json params = {{"sessionId", "chat-1"}, {"prompt", Json::array({{{"type", "text"}, {"text", "hello"}}})}};
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto r = ep.call("session/prompt", params, std::chrono::milliseconds(10000));
    if (!r || r->status != jsonrpc::Outcome::Status::Result) {
      std::fprintf(stderr, "jsonrpc-bench: call %d failed\n", i);
      std::exit(1);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ep.close_output();
  reader.join();
  end(p);
  return secs;
}

double pipe_run(const std::string& self, int calls) {
  Peer p = start(self, "--echo");
  std::string line =
      json::compact(jsonrpc::request(1, "session/prompt",
                                     {{"sessionId", "chat-1"},
                                      {"prompt", Json::array({{{"type", "text"}, {"text", "hello"}}})}})) +
      "\n";
  jsonrpc::LineReader in(p.out, {.buffer = 8192, .strip_cr = false, .require_utf8 = false});
  std::string got;
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!proc::write_all(p.in, line) || in.next(got) != jsonrpc::LineReader::Status::Line) {
      std::fprintf(stderr, "jsonrpc-bench: echo %d failed\n", i);
      std::exit(1);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(p.in);
  end(p);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--answer") return answer();
  if (argc == 2 && std::string(argv[1]) == "--echo") return echo();
  CLI::App app{"JSON-RPC round trips beside plain pipe round trips"};
  int calls = 10000;
  int repeat = 3;
  app.add_option("--calls", calls, "round trips per run");
  app.add_option("--repeat", repeat, "runs of each, best kept");
  CLI11_PARSE(app, argc, argv);
  std::string self = "/proc/self/exe";
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) self.assign(buf, static_cast<size_t>(n));

  double best_rpc = 1e9, best_pipe = 1e9;
  for (int r = 0; r < repeat; ++r) {
    best_pipe = std::min(best_pipe, pipe_run(self, calls));
    best_rpc = std::min(best_rpc, rpc_run(self, calls));
  }
  std::printf("plain pipe round trips:   %d in %.3f s, %.1f us each\n", calls, best_pipe, best_pipe * 1e6 / calls);
  std::printf("JSON-RPC call round trips: %d in %.3f s, %.1f us each\n", calls, best_rpc, best_rpc * 1e6 / calls);
  std::printf("ratio JSON-RPC / pipe: %.2f (best of %d runs each)\n", best_rpc / best_pipe, repeat);
  return 0;
}
