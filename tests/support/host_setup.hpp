#pragma once
// The Setup of a remote-session Host for tests and benchmarks: files under `home`, the switch
// on, the given registered folders, no Claude Code program, syncs and the switch-off ignored.
// Header-only, for the programs that link the remote-session library.

#include <filesystem>
#include <string>
#include <vector>

#include "bin/quorvane-sync/remote/host.hpp"

namespace qvtest {

inline remote::host::Setup host_setup(const std::filesystem::path& home, std::string base,
                                      std::vector<std::filesystem::path> registered = {}) {
  remote::host::Setup s;
  s.base = std::move(base);
  s.machine_id = "m-1";
  s.host_instance = "hi-1";
  s.agent_home = home;
  s.mcp_dir = home / ".quorvane" / "remote-mcp";
  s.remembered_path = home / ".quorvane" / "remote-sessions.json";
  s.hooks.enabled = [] { return true; };
  s.hooks.registered_repos = [registered = std::move(registered)] { return registered; };
  s.hooks.find_claude = [] { return std::optional<std::filesystem::path>(); };
  s.hooks.sync_repos = [](const std::vector<std::filesystem::path>&) {};
  s.hooks.turn_off = []() -> qv::Result<void> { return {}; };
  return s;
}

}  // namespace qvtest
