// Session start, agent launch and the idle watch.

#include "bin/quorvane-sync/remote/host.hpp"

namespace remote::host {

qv::Result<std::string> Host::start_session(const std::string&, const std::optional<std::string>&,
                                            const StartOptions&, const std::string&) {
  return qv::fail("session start is not built into this version yet");
}

qv::Result<std::string> Host::launch(const std::string&, const fs::path&, bool, const std::optional<std::string>&,
                                     const std::string&, const Extras&) {
  return qv::fail("agent launch is not built into this version yet");
}

void Host::watch_idle(const std::shared_ptr<Session>&) {}

bool remote_control_disabled_by_policy(const Host&) { return false; }

}  // namespace remote::host
