#pragma once
// Where the user's home folder is, the machine's stable id, and the keys by which a repository
// is known on this machine.

#include <filesystem>
#include <string>
#include <string_view>

namespace repo_key {

// HOME, else USERPROFILE, else ".". An empty or non-UTF-8 value counts as unset.
std::filesystem::path home_dir();
// home_dir()/.quorvane
std::filesystem::path state_home();
// The machine's id from .quorvane/machine-id, created as a UUID v4 when missing or blank.
std::string machine_id();
// The repository's real path (symbolic links resolved) as lossy UTF-8, or the path as given.
std::string canonical_key(const std::filesystem::path& path);
// First 16 hex digits of the BLAKE3 hash of the canonical key.
std::string dir_key(const std::filesystem::path& path);
// The same for a canonical key already resolved.
std::string dir_key_of(std::string_view canonical);
// home/.quorvane/repos/<dir key>/state. Creates nothing.
std::filesystem::path repo_state_root(const std::filesystem::path& path);
// The same for a directory key already computed.
std::filesystem::path state_root_of(std::string_view dir_key);
// home/.quorvane/sync-repos.json. Creates nothing.
std::filesystem::path repos_registry_path();
// home/.quorvane/credentials.json, the machine's sign-in that both programs read.
std::filesystem::path credentials_path();

}  // namespace repo_key
