#pragma once
// The service's token revocation for tests: POST /oauth/revoke on a FakeService answers a status
// chosen per token (200 for any other), or never answers at all, and records the tokens sent.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace qvtest {

class RevokeRoute {
 public:
  // Serves the route on `svc` (which must outlive this object's use).
  explicit RevokeRoute(FakeService& svc);

  // The status answered for this token.
  void set_status(const std::string& token, int status);
  // On: every revocation request is held without a reply until the service stops.
  void set_never_answer(bool on);
  // The `token` fields received, in order (also those never answered).
  std::vector<std::string> tokens() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, int> status;
    bool never_answer = false;
    std::vector<std::string> tokens;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qvtest
