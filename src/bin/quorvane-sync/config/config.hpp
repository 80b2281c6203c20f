#pragma once
// The repository registry ~/.quorvane/sync-repos.json: which folders this machine syncs and with
// which settings, plus the service base URL and the local daemon address.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace config {

// One repository's registry entry.
struct SyncConfig {
  std::string repo_id;
  std::optional<std::string> org_id;
  std::string api_url;
  std::optional<std::string> auth_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> oauth_client_id;
  bool sync_git_state = false;
  bool include_ignored = false;
  bool sync_disabled = false;

  // The entry under the repository's canonical key, or "repo not registered for sync (<path>)".
  static qv::Result<SyncConfig> load(const std::filesystem::path& repo);
  // Reads one entry object; an absent "api_url" becomes default_api_url(). Unknown members are
  // ignored; a wrong type or a missing "repo_id" is an error naming the member.
  static qv::Result<SyncConfig> from_json(const qv::Json& entry);
  // The entry as a JSON object; absent optional texts are left out.
  qv::Json to_json() const;

  bool operator==(const SyncConfig&) const = default;
};

// Canonical repository path -> entry, in byte order of the keys.
using RepoMap = std::map<std::string, SyncConfig>;

// Every entry of the registry; empty when the file is missing, unreadable or invalid (one bad
// entry invalidates all; that case is reported once per process on standard error).
RepoMap load_repo_map();
// The registry's keys as paths, disabled repositories included.
std::vector<std::filesystem::path> registered_repos();

// A repository's registry entry, raw and as settings, from one reading of the registry.
struct RepoEntry {
  std::optional<qv::Json> raw;      // as registry_entry gives it
  qv::Result<SyncConfig> settings;  // as SyncConfig::load gives it
};
RepoEntry read_repo_entry(const std::filesystem::path& repo);

// QUORVANE_API_URL when set (even empty), else the hosted service.
std::string default_api_url();
// QUORVANE_DAEMON_ADDR (even empty) or "127.0.0.1:7077", read once per process.
std::string daemon_addr();

// The raw entry object stored under the repository's canonical key, members that SyncConfig does
// not know included; none when the registry cannot be read or parsed or holds no such object.
// Read afresh on every call.
std::optional<qv::Json> registry_entry(const std::filesystem::path& repo);
// The identifier that names the repository's state bucket: the entry's "connector_id" when it is
// a non-empty text, else its "repo_id" when that is; none otherwise (the bucket is then
// "_unregistered"). Not sanitised.
std::optional<std::string> state_bucket_id(const std::filesystem::path& repo);
// The same for an entry already read.
std::optional<std::string> bucket_id_of(const qv::Json& entry);

// The whole registry document for editing: an empty object when the file does not exist; errors
// "read the repo registry" / "parse the repo registry" otherwise, so a writer never replaces a
// registry it could not understand.
qv::Result<qv::Json> read_registry_json();
// Puts `entry` under `key`, replacing any previous entry whole; every other entry, with members
// this program does not know in the order they stand, stays as it was. The new entry's members
// are written in SyncConfig's order, the entries in byte order of their keys. A registry that
// cannot be read or parsed is refused, never replaced. Runs under the registry lock.
qv::Result<void> put_repo_entry(const std::string& key, const SyncConfig& entry);

// Exclusive use of the registry for one read-modify-write, between the threads of this process
// (a mutex) and between processes (flock on the registry's folder).
// Every writer of the registry takes it, so a registration made meanwhile is never lost.
class RegistryLock {
 public:
  static qv::Result<RegistryLock> acquire();
  RegistryLock(RegistryLock&& other) noexcept;
  RegistryLock& operator=(RegistryLock&&) = delete;
  RegistryLock(const RegistryLock&) = delete;
  ~RegistryLock();

 private:
  explicit RegistryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Reads the registry, lets `edit` change the document, and writes it back, all under the lock;
// nothing is written when reading, parsing or `edit` fails. Entries the edit leaves as they were
// keep their text byte for byte.
qv::Result<void> edit_registry(const std::function<qv::Result<void>(qv::Json& doc)>& edit);
// The same for the one entry object under `key`, keeping every member `edit` does not touch;
// "repo not registered for sync (<key>)" when there is no such object.
qv::Result<void> edit_repo_entry(const std::string& key, const std::function<qv::Result<void>(qv::Json& entry)>& edit);

}  // namespace config
