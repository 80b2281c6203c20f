/*
 * Answers revocations from a `State` that the route handler and the test share under one mutex.
 */
#include "support/revoke_route.hpp"

namespace qvtest {

RevokeRoute::RevokeRoute(FakeService& svc) {
  // The handler holds its own reference to the state, so it stays valid even after this object is
  // gone.
  svc.handle("POST", "/oauth/revoke", [st = state_](const Recorded& rec) {
    const auto form = rec.form();
    const auto token = form.count("token") ? form.at("token") : std::string();
    std::lock_guard lock(st->mu);
    // Recorded before the status is chosen, so held requests are listed too; a missing field
    // counts as an empty token.
    st->tokens.push_back(token);
    // An hour is "never" for a test; the wait ends early when the service stops.
    if (st->never_answer) return Reply::json(200, qv::Json::object()).after(std::chrono::hours(1));
    auto it = st->status.find(token);
    return Reply::json(it == st->status.end() ? 200 : it->second, qv::Json::object());
  });
}

void RevokeRoute::set_status(const std::string& token, int status) {
  std::lock_guard lock(state_->mu);
  state_->status[token] = status;
}

void RevokeRoute::set_never_answer(bool on) {
  std::lock_guard lock(state_->mu);
  state_->never_answer = on;
}

std::vector<std::string> RevokeRoute::tokens() const {
  std::lock_guard lock(state_->mu);
  return state_->tokens;
}

}  // namespace qvtest
