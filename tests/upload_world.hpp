#pragma once
// The setting of upload tests: a temporary HOME with the machine's sign-in for the stand-in
// service, a registered repository, no proxies, a fresh body budget, and a virtual clock whose
// sleeps only record their length.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bin/quorvane-sync/config/config.hpp"
#include "support/ingest_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace qvtest {

class UploadWorld {
 public:
  UploadWorld();
  ~UploadWorld();

  IngestService& svc() { return svc_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // The sign-in stored in credentials.json (a JWT without expiry).
  const std::string& sign_in_token() const { return token_; }
  // Writes credentials.json for the stand-in: gateway, access and refresh token, client id.
  void write_credentials(const std::string& access_token);
  // Registers `repo` for the stand-in under `repo_id` and returns its entry.
  config::SyncConfig register_repo(const std::filesystem::path& repo, const std::string& repo_id = "r1");

  // The waits that uploads and sign-in refreshes slept, in milliseconds and in order (virtual:
  // nothing really sleeps).
  std::vector<int64_t> sleeps_ms() const;
  void clear_sleeps();

 private:
  TempHome home_;
  ScopedEnv no_token_{"QUORVANE_TOKEN", std::nullopt};
  ScopedEnv no_proxy_[6] = {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                            {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                            {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}};
  IngestService svc_;
  std::string token_;
  struct Clock;
  std::shared_ptr<Clock> clock_;
};

}  // namespace qvtest
