#include "bin/quorvane-sync/config/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <cstdio>

#include "identity/repo_key.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace config {

namespace fs = std::filesystem;

namespace {

constexpr const char* BUILT_IN_API_URL = "https://api.quorvane.com";
constexpr const char* DEFAULT_DAEMON_ADDR = "127.0.0.1:7077";

using OrderedJson = nlohmann::ordered_json;

// The registry as read: the document (an empty object when there is no file), the same with its
// entries' members in the order they stand, and per entry the member that occurs twice in it. A
// repeated entry wins whole: its later occurrence forgets the repeats of the earlier one.
struct Registry {
  qv::Json doc = qv::Json::object();
  OrderedJson ordered = OrderedJson::object();
  std::map<std::string, std::string> repeated_member;
};

// The one reader of the registry file: "read the repo registry" or "parse the repo registry"
// when it exists but cannot be read or is not one JSON object.
qv::Result<Registry> read_registry() {
  const fs::path file = repo_key::repos_registry_path();
  Registry out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return out;
  auto text = files::read_file(file);
  if (!text.ok()) return std::move(text).error().context("read the repo registry");
  auto noted = json::parse_noting_repeats(*text);
  if (!noted.ok()) return std::move(noted).error().context("parse the repo registry");
  if (!noted->doc.is_object()) return qv::Error("not a JSON object").context("parse the repo registry");
  out.doc = std::move(noted->doc);
  for (const json::Repeat& r : noted->repeats) {
    if (r.at.empty()) out.repeated_member.erase(r.key);
    else if (r.at.size() == 1) out.repeated_member.emplace(r.at[0], r.key);
  }
  try {
    out.ordered = OrderedJson::parse(*text);
  } catch (const OrderedJson::exception& e) {
    return qv::Error(e.what()).context("parse the repo registry");
  }
  return out;
}

// The one writer: entries in byte order of their keys, each with its members in the order given,
// pretty-printed, through a unique temporary and a rename, owner-only (entries may hold tokens).
qv::Result<void> write_registry(const std::map<std::string, OrderedJson>& entries) {
  OrderedJson doc = OrderedJson::object();
  for (const auto& [k, v] : entries) doc[k] = v;
  const fs::path file = repo_key::repos_registry_path();
  QV_TRY(files::create_dirs(file.parent_path()));
  return files::write_atomic(file, doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace), 0600);
}

// Says once per process why the registry is not used, so that a single bad entry does not
// silently stop every repository from syncing.
void warn_unusable(const fs::path& file, const std::string& entry, const std::string& reason) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  std::fprintf(stderr,
               "quorvane-sync: ignoring the repository registry %s: its entry \"%s\" is malformed "
               "(%s); no repository is synced until it is fixed\n",
               file.c_str(), entry.c_str(), reason.c_str());
}


// Resolves the repository folder the way registration keyed it.
std::string registry_key(const fs::path& repo) { return repo_key::canonical_key(repo); }

qv::Result<std::optional<std::string>> optional_text(const qv::Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return qv::fail(std::string("\"") + key + "\" is not a text or null");
  return std::optional<std::string>(it->get<std::string>());
}

qv::Result<bool> flag(const qv::Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return false;
  if (!it->is_boolean()) return qv::fail(std::string("\"") + key + "\" is not a boolean");
  return it->get<bool>();
}

// The entry's members in the order the registry writes them.
OrderedJson ordered_entry(const SyncConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["repo_id"] = c.repo_id;
  if (c.org_id) j["org_id"] = *c.org_id;
  j["api_url"] = c.api_url;
  if (c.auth_token) j["auth_token"] = *c.auth_token;
  if (c.refresh_token) j["refresh_token"] = *c.refresh_token;
  if (c.oauth_client_id) j["oauth_client_id"] = *c.oauth_client_id;
  j["sync_git_state"] = c.sync_git_state;
  j["include_ignored"] = c.include_ignored;
  j["sync_disabled"] = c.sync_disabled;
  return j;
}

}  // namespace

qv::Result<SyncConfig> SyncConfig::from_json(const qv::Json& entry) {
  if (!entry.is_object()) return qv::fail("not a JSON object");
  SyncConfig c;
  auto id = entry.find("repo_id");
  if (id == entry.end()) return qv::fail("missing \"repo_id\"");
  if (!id->is_string()) return qv::fail("\"repo_id\" is not a text");
  c.repo_id = id->get<std::string>();
  c.org_id = QV_TRY(optional_text(entry, "org_id"));
  if (auto url = entry.find("api_url"); url == entry.end()) {
    c.api_url = default_api_url();
  } else if (url->is_string()) {
    c.api_url = url->get<std::string>();
  } else {
    return qv::fail("\"api_url\" is not a text");
  }
  c.auth_token = QV_TRY(optional_text(entry, "auth_token"));
  c.refresh_token = QV_TRY(optional_text(entry, "refresh_token"));
  c.oauth_client_id = QV_TRY(optional_text(entry, "oauth_client_id"));
  c.sync_git_state = QV_TRY(flag(entry, "sync_git_state"));
  c.include_ignored = QV_TRY(flag(entry, "include_ignored"));
  c.sync_disabled = QV_TRY(flag(entry, "sync_disabled"));
  return c;
}

qv::Json SyncConfig::to_json() const { return qv::Json(ordered_entry(*this)); }

namespace {

// The entries of a registry reading; empty when it failed or one entry is unusable.
RepoMap repo_map_of(const qv::Result<Registry>& parsed) {
  if (!parsed.ok()) return {};
  RepoMap out;
  for (const auto& [key, value] : parsed->doc.items()) {
    if (auto rep = parsed->repeated_member.find(key); rep != parsed->repeated_member.end()) {
      warn_unusable(repo_key::repos_registry_path(), key, "\"" + rep->second + "\" occurs twice");
      return {};
    }
    auto entry = SyncConfig::from_json(value);
    if (!entry.ok()) {
      warn_unusable(repo_key::repos_registry_path(), key, entry.error().to_string());
      return {};
    }
    out.emplace(key, std::move(entry).value());
  }
  return out;
}

qv::Result<SyncConfig> settings_in(RepoMap map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return qv::fail("repo not registered for sync (" + key + ")");
  return std::move(it->second);
}

std::optional<qv::Json> raw_entry_in(const qv::Result<Registry>& parsed, const std::string& key) {
  if (!parsed.ok()) return std::nullopt;
  auto it = parsed->doc.find(key);
  if (it == parsed->doc.end() || !it->is_object()) return std::nullopt;
  return *it;
}

}  // namespace

RepoMap load_repo_map() { return repo_map_of(read_registry()); }

std::vector<fs::path> registered_repos() {
  std::vector<fs::path> out;
  for (const auto& [key, entry] : load_repo_map()) out.emplace_back(key);
  return out;
}

qv::Result<SyncConfig> SyncConfig::load(const fs::path& repo) {
  return settings_in(load_repo_map(), registry_key(repo));
}

RepoEntry read_repo_entry(const fs::path& repo) {
  const std::string key = registry_key(repo);
  const qv::Result<Registry> parsed = read_registry();
  return RepoEntry{raw_entry_in(parsed, key), settings_in(repo_map_of(parsed), key)};
}

std::string default_api_url() {
  if (auto v = env::get("QUORVANE_API_URL")) return *v;
  return BUILT_IN_API_URL;
}

std::string daemon_addr() {
  static const std::string addr = env::get("QUORVANE_DAEMON_ADDR").value_or(DEFAULT_DAEMON_ADDR);
  return addr;
}

std::optional<qv::Json> registry_entry(const fs::path& repo) {
  return raw_entry_in(read_registry(), registry_key(repo));
}

std::optional<std::string> bucket_id_of(const qv::Json& entry) {
  for (const char* key : {"connector_id", "repo_id"}) {
    auto id = json::get_string(entry, key);
    if (id && !id->empty()) return id;
  }
  return std::nullopt;
}

std::optional<std::string> state_bucket_id(const fs::path& repo) {
  auto entry = registry_entry(repo);
  if (!entry) return std::nullopt;
  return bucket_id_of(*entry);
}

qv::Result<qv::Json> read_registry_json() {
  auto parsed = QV_TRY(read_registry());
  return std::move(parsed.doc);
}

namespace {
std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

qv::Result<RegistryLock> RegistryLock::acquire() {
  const fs::path file = repo_key::repos_registry_path();
  QV_TRY(files::create_dirs(file.parent_path()));
  registry_mutex().lock();
  // The lock is taken on the registry's folder: the registry itself is replaced by a rename on
  // every write, and a separate lock file could not be removed without a race.
  const int fd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    registry_mutex().unlock();
    return qv::fail(std::strerror(e)).context("lock the repo registry");
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    registry_mutex().unlock();
    return qv::fail(std::strerror(e)).context("lock the repo registry");
  }
  return RegistryLock(fd);
}

RegistryLock::RegistryLock(RegistryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RegistryLock::~RegistryLock() {
  if (fd_ < 0) return;
  ::close(fd_);  // releases the flock
  registry_mutex().unlock();
}

qv::Result<void> edit_registry(const std::function<qv::Result<void>(qv::Json& doc)>& edit) {
  auto lock = QV_TRY(RegistryLock::acquire());
  Registry before = QV_TRY(read_registry());
  qv::Json doc = before.doc;
  QV_TRY(edit(doc));
  if (!doc.is_object()) return qv::fail("the edited registry is not a JSON object");
  // Entries the edit left as they were keep their text; changed and new ones are written as the
  // edit made them.
  std::map<std::string, OrderedJson> entries;
  for (const auto& [key, value] : doc.items()) {
    auto old = before.ordered.find(key);
    if (old != before.ordered.end() && qv::Json(*old) == value) entries[key] = *old;
    else entries[key] = OrderedJson(value);
  }
  return write_registry(entries);
}


qv::Result<void> put_repo_entry(const std::string& key, const SyncConfig& entry) {
  auto lock = QV_TRY(RegistryLock::acquire());
  Registry before = QV_TRY(read_registry());
  std::map<std::string, OrderedJson> entries;
  for (auto& [k, v] : before.ordered.items()) entries[k] = std::move(v);
  entries[key] = ordered_entry(entry);
  return write_registry(entries);
}

qv::Result<void> edit_repo_entry(const std::string& key, const std::function<qv::Result<void>(qv::Json& entry)>& edit) {
  return edit_registry([&](qv::Json& doc) -> qv::Result<void> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) return qv::fail("repo not registered for sync (" + key + ")");
    return edit(*it);
  });
}

}  // namespace config
