#pragma once
// What a remote session holds of its running agent, and where the agent's events go.

#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace remote {

// The session's event callback: an event kind and its payload object; callable from any thread.
using EventSink = std::function<void(const std::string& kind, qv::Json payload)>;

// A running agent, shared between threads. Error texts pass unchanged to the web application.
class AgentProc {
 public:
  virtual ~AgentProc() = default;
  virtual qv::Result<void> send_user(const std::string& text) = 0;
  virtual qv::Result<void> decide(const std::string& request_id, bool allow,
                                  const std::optional<std::string>& message,
                                  const std::optional<qv::Json>& answers) = 0;
  virtual qv::Result<void> interrupt() = 0;
  // Starts ending the agent and returns at once.
  virtual void stop() = 0;
  // True once the agent is being stopped or has ended: it takes no more messages, and a new
  // message continues the chat with a new agent instead.
  virtual bool stopping() const { return false; }
};

}  // namespace remote
