#include "upload_world.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "bin/quorvane-sync/upload/pacer.hpp"
#include "identity/repo_key.hpp"

namespace qvtest {

struct UploadWorld::Clock {
  std::mutex mu;
  // Starts at the real time, then moves only when a hook sleeps.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> slept;
};

UploadWorld::UploadWorld() : clock_(std::make_shared<Clock>()) {
  ingest::BODY_BUDGET.store(ingest::INITIAL_BODY_BUDGET);
  keys::reset_process_state();
  // The hooks hold the shared clock and not `this`, so a copy of a hook keeps the clock alive.
  auto c = clock_;
  auto sleep = [c](std::chrono::milliseconds d) {
    std::lock_guard lock(c->mu);
    c->now += d;
    c->slept.push_back(d);
  };
  ingest::set_pacer({[c] {
                       std::lock_guard lock(c->mu);
                       return c->now;
                     },
                     sleep});
  // The sign-in's own retry pauses are recorded with the upload's waits.
  auth::set_pause_hook(sleep);
  token_ = make_jwt({{"sub", "user-1"}});
  write_credentials(token_);
}

UploadWorld::~UploadWorld() {
  ingest::set_pacer({});
  auth::set_pause_hook({});
  ingest::BODY_BUDGET.store(ingest::INITIAL_BODY_BUDGET);
  keys::reset_process_state();
}

void UploadWorld::write_credentials(const std::string& access_token) {
  qv::Json creds = {{"gateway_url", svc_.url()},
                    {"auth_token", access_token},
                    {"refresh_token", "refresh-1"},
                    {"oauth_client_id", "client-1"},
                    {"user_id", "user-1"}};
  write_file(home() / ".quorvane" / "credentials.json", json::pretty(creds));
}

config::SyncConfig UploadWorld::register_repo(const std::filesystem::path& repo, const std::string& repo_id) {
  config::SyncConfig cfg;
  cfg.repo_id = repo_id;
  cfg.api_url = svc_.url() + "/";
  auto put = config::put_repo_entry(repo_key::canonical_key(repo), cfg);
  // A failed registration fails the test without stopping it, and the entry is returned either
  // way.
  EXPECT_TRUE(put.ok()) << (put.ok() ? "" : put.error().to_string());
  return cfg;
}

std::vector<int64_t> UploadWorld::sleeps_ms() const {
  std::lock_guard lock(clock_->mu);
  std::vector<int64_t> out;
  for (auto d : clock_->slept) out.push_back(d.count());
  return out;
}

void UploadWorld::clear_sleeps() {
  std::lock_guard lock(clock_->mu);
  // Only the record is emptied; the clock keeps the time it has reached.
  clock_->slept.clear();
}

}  // namespace qvtest
