// Sends one request through the process's agent factory and prints the outcome as JSON, so that
// tests can vary the environment read once per process (proxy variables, extra roots).
//
//   qv_net_probe URL [--timeout MS] [--stream CONNECT_MS READ_MS] [--post BODY]
//
// Output: {"status": N, "body": "...", "headers": [[k, v], ...]} or {"error": "..."}.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/agent.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string url = argv[1];
  long timeout = 10000, connect_ms = 0, read_ms = 0;
  bool stream = false;
  std::optional<std::string> post;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--timeout") && i + 1 < argc) timeout = std::atol(argv[++i]);
    else if (!std::strcmp(argv[i], "--stream") && i + 2 < argc) {
      stream = true;
      connect_ms = std::atol(argv[++i]);
      read_ms = std::atol(argv[++i]);
    } else if (!std::strcmp(argv[i], "--post") && i + 1 < argc) {
      post = argv[++i];
    }
  }
  auto agent = stream ? net::stream_agent_for(url, std::chrono::milliseconds(connect_ms), std::chrono::milliseconds(read_ms))
                      : net::agent_for(url, std::chrono::milliseconds(timeout));
  qv::Json out;
  if (!agent) {
    out["error"] = agent.error().to_string();
  } else {
    net::Request req;
    req.url = url;
    if (post) {
      req.method = "POST";
      req.body = *post;
      req.headers.emplace_back("Content-Type", "application/json");
    }
    std::string body;
    auto r = stream ? agent->stream(req, [](const net::Response&) { return true; },
                                    [&](std::string_view data) {
                                      body.append(data);
                                      return true;
                                    })
                    : agent->send(req);
    if (!r) {
      out["error"] = r.error().to_string();
      out["partial"] = body;
    } else {
      out["status"] = r->status;
      out["body"] = stream ? body : r->body;
      qv::Json h = qv::Json::array();
      for (const auto& [k, v] : r->headers) h.push_back({k, v});
      out["headers"] = h;
    }
  }
  std::printf("%s\n", json::compact(out).c_str());
  return 0;
}
