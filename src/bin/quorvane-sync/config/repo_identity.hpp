#pragma once
// A repository as this machine knows it, resolved once per operation: its canonical path, its
// registry entry, its directory key, and the bucket and folder that hold its state files.
// Everything that reads or writes per-repository state takes this value, so that one operation
// reads the registry once and sees one bucket throughout.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bin/quorvane-sync/config/config.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace config {

struct RepoIdentity {
  std::filesystem::path root;       // the folder as given
  std::string canonical;            // repo_key::canonical_key: the registry key
  std::optional<qv::Json> entry;    // the raw registry entry; none when absent or unreadable
  // The entry's settings as SyncConfig::load gives them, from the same reading: a job takes them
  // from here instead of reading the registry again.
  qv::Result<SyncConfig> config = qv::fail("repository identity not resolved");
  std::string dir_key;              // repo_key::dir_key
  std::string bucket;               // the entry's sanitised bucket id, else "_unregistered"
  std::filesystem::path state_dir;  // state root / bucket; created by the first writer

  // Reads the registry once. When the entry names a bucket, an earlier "_unregistered" state
  // folder is moved to it first (manifest::adopt_legacy_state). Never fails.
  static RepoIdentity resolve(const std::filesystem::path& root);

  // The state file `name` in the state folder.
  std::filesystem::path state_file(std::string_view name) const { return state_dir / std::string(name); }
};

}  // namespace config
