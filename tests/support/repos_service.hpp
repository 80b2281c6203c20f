#pragma once
// The graph service's registration side for tests, built on FakeService: POST /api/v1/repos
// answers {"repo_id": "id-<display name>", "org_id": "org-1"} unless replies are queued, and
// POST /oauth/token plays queued sign-in refresh replies (then 503, which the refresh treats as
// an unreachable sign-in service).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace qvtest {

class ReposService {
 public:
  // A stand-in of its own.
  ReposService();
  // The routes added to another stand-in (such as the upload side's), which must outlive this.
  explicit ReposService(FakeService& svc);

  FakeService& service() { return *svc_; }
  std::string url() const { return svc_->url(); }

  // Plays `r` for the next registration request.
  void push_register(Reply r);
  // Plays `r` for the next token refresh request.
  void push_token(Reply r);
  // A refresh reply carrying a new access token (and refresh token when given).
  static Reply token(const std::string& access, std::optional<std::string> refresh = std::nullopt);

  // Every registration request, in order.
  std::vector<Recorded> registrations() const;
  // The bearer credential of each registration request, in order.
  std::vector<std::string> bearers() const;
  size_t refreshes() const;

 private:
  void add_routes();
  std::unique_ptr<FakeService> own_;
  FakeService* svc_;
};

// Writes ~/.quorvane/credentials.json with these members (compact, any of them may be left out).
void write_sign_in(const qv::Json& members);

}  // namespace qvtest
