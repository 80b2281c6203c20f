/*
 * Builds the path of a repository's state folder in dependent steps: the canonical key gives the
 * directory key, one registry reading gives the bucket, and both form the path.
 */
#include "bin/quorvane-sync/config/repo_identity.hpp"

#include "extract/manifest.hpp"
#include "identity/repo_key.hpp"

namespace config {

RepoIdentity RepoIdentity::resolve(const std::filesystem::path& root) {
  RepoIdentity id;
  id.root = root;
  id.canonical = repo_key::canonical_key(root);
  RepoEntry read = read_repo_entry(root);
  id.entry = std::move(read.raw);
  id.config = std::move(read.settings);
  id.dir_key = repo_key::dir_key_of(id.canonical);
  id.bucket = manifest::UNREGISTERED;
  if (id.entry) {
    if (auto bucket_id = bucket_id_of(*id.entry)) {
      // Adoption takes the raw bucket id, the path the sanitised one; without an id the fallback
      // bucket stays.
      manifest::adopt_legacy_state(root, *bucket_id);
      id.bucket = manifest::sanitize_bucket(*bucket_id);
    }
  }
  id.state_dir = repo_key::state_root_of(id.dir_key) / id.bucket;
  return id;
}

}  // namespace config
