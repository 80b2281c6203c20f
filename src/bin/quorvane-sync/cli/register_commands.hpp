#pragma once
// The registration commands: `init` for one folder, `init --parent` for every checkout directly
// inside a folder, and `add-remote`, a shallow clone into ~/.quorvane/repos/<owner>/<name> that
// is then registered.

#include <filesystem>
#include <optional>
#include <string>

#include "bin/quorvane-sync/cli/enroll.hpp"
#include "util/result.hpp"

namespace register_commands {

// Registers the folder `repo` under its canonical path ("repo path" when it cannot be resolved).
qv::Result<void> init(const std::filesystem::path& repo, const enroll::InitOneOpts& opts);

// Registers every checkout (a folder holding ".git") directly inside `parent`, skipping hidden
// folders, node_modules and checkouts already registered, and prints one summary line. A
// non-empty repo id is refused when more than one checkout is found (they would share one graph).
// Fails when the folder cannot be resolved or listed, and when any registration failed.
qv::Result<void> init_parent(const std::filesystem::path& parent, const enroll::InitOneOpts& opts);

// What `add-remote` takes from its command line.
struct AddRemoteOpts {
  std::string url;
  std::optional<std::string> branch;
  std::optional<std::string> api_url;
  std::optional<std::string> token;
};

// The managed clone folder of a clone URL: ~/.quorvane/repos/<owner>/<name>, or the error "could
// not derive owner/name from the clone URL" when the URL does not name both as plain folder names.
qv::Result<std::filesystem::path> clone_target(std::string_view url);

// The URL without user information ("https://user:secret@host/x" shows as "https://host/x").
std::string redact_url(std::string_view url);

// Clones `url` shallowly (reusing an earlier clone) and registers the clone without hooks.
qv::Result<void> add_remote(const AddRemoteOpts& opts);

}  // namespace register_commands
