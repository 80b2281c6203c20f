#pragma once
// A stand-in for the graph service's MCP gateway on 127.0.0.1 (ephemeral port): POST /mcp with
// sessions in the Mcp-Session-Id header (404 for one it does not know), 202 for notifications,
// 401 for a credential it does not accept, tools/list, and tools/call answered from scripts per
// tool (an echo of the call by default). One-time raw replies pushed with `push_raw` come before
// all of that. Every request is recorded.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace qvtest {

class McpGateway {
 public:
  McpGateway();

  std::string url() const { return svc_.url(); }
  FakeService& svc() { return svc_; }

  // Credentials (the bearer token's text) that the gateway accepts.
  void accept(const std::string& credential);
  void refuse(const std::string& credential);
  // Every session is forgotten: their next request is answered 404.
  void forget_sessions();
  // The next tools/call of `tool` is answered with this JSON-RPC result, or this raw reply.
  void answer(const std::string& tool, const qv::Json& result);
  void answer_raw(const std::string& tool, Reply reply);
  // A one-time reply to the next POST /mcp, whatever it holds.
  void push_raw(Reply reply);

  // Every POST /mcp so far.
  std::vector<Recorded> requests() const { return svc_.requests("POST", "/mcp"); }
  // The JSON-RPC methods of those requests, in order ("-" for a body that is not an object).
  std::vector<std::string> methods() const;
  size_t sessions_opened() const;

 private:
  Reply handle(const Recorded& req);

  FakeService svc_;
  mutable std::mutex mu_;
  std::set<std::string> accepted_;
  std::set<std::string> sessions_;
  size_t opened_ = 0;
  std::map<std::string, std::vector<Reply>> answers_;
};

}  // namespace qvtest
