/*
 * Adds registration and token routes to a FakeService, either owned or borrowed, and reads its
 * request log back in terms of registrations and bearers. Both constructors set `svc_` before
 * calling `add_routes`, and the other methods go through that pointer.
 */
#include "support/repos_service.hpp"

#include <cstdlib>

#include "support/temp_home.hpp"

namespace qvtest {

// `own_` is declared before `svc_`, so it is already built when its pointer is taken.
ReposService::ReposService() : own_(std::make_unique<FakeService>()), svc_(own_.get()) { add_routes(); }

ReposService::ReposService(FakeService& svc) : svc_(&svc) { add_routes(); }

void ReposService::add_routes() {
  svc_->handle("POST", "/api/v1/repos", [](const Recorded& rec) {
    const qv::Json body = rec.json();
    std::string name = "unnamed";
    // A display name "web" gives "id-web"; a missing or non-string one gives "id-unnamed".
    if (body.is_object() && body.contains("display_name") && body["display_name"].is_string())
      name = body["display_name"].get<std::string>();
    return Reply::json(200, {{"org_id", "org-1"}, {"repo_id", "id-" + name}});
  });
  svc_->set_default("POST", "/oauth/token", Reply::text(503, "sign-in down"));
}

void ReposService::push_register(Reply r) { svc_->push("POST", "/api/v1/repos", std::move(r)); }
void ReposService::push_token(Reply r) { svc_->push("POST", "/oauth/token", std::move(r)); }

Reply ReposService::token(const std::string& access, std::optional<std::string> refresh) {
  qv::Json body = {{"access_token", access}, {"token_type", "Bearer"}};
  if (refresh) body["refresh_token"] = *refresh;
  return Reply::json(200, body);
}

std::vector<Recorded> ReposService::registrations() const { return svc_->requests("POST", "/api/v1/repos"); }

std::vector<std::string> ReposService::bearers() const {
  std::vector<std::string> out;
  for (const auto& r : registrations()) {
    std::string h = r.header("Authorization").value_or("");
    // Keeps one entry per registration: "Bearer abc" gives "abc", a missing header "<>", and
    // another scheme stays whole within the brackets.
    out.push_back(h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "<" + h + ">");
  }
  return out;
}

size_t ReposService::refreshes() const { return svc_->count("POST", "/oauth/token"); }

void write_sign_in(const qv::Json& members) {
  // HOME is read at each call, so a temporary home must be set up first.
  const char* home = std::getenv("HOME");
  write_file(std::filesystem::path(home ? home : ".") / ".quorvane" / "credentials.json", members.dump());
}

}  // namespace qvtest
