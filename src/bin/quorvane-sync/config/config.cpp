#include "bin/quorvane-sync/config/config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <set>

#include "identity/repo_key.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace config {

namespace fs = std::filesystem;

namespace {

constexpr const char* BUILT_IN_API_URL = "https://api.quorvane.com";
constexpr const char* DEFAULT_DAEMON_ADDR = "127.0.0.1:7077";

// A registry document together with, per entry, the member that occurs twice in it (the JSON
// reader keeps only the later value, so this is seen during parsing). Its own reader: a repeated
// entry wins whole, a rule the sign-in file's and the history's readers do not have.
struct ParsedRegistry {
  qv::Json doc;
  std::map<std::string, std::string> repeated_member;
};

qv::Result<ParsedRegistry> parse_registry(std::string_view text) {
  ParsedRegistry out;
  std::string entry;  // the top-level member being read
  std::set<std::string> members;
  // Depths as the reader reports them: top-level keys at 1, an entry's object starts at 1 and
  // its own keys are at 2.
  auto watch = [&](int depth, qv::Json::parse_event_t event, qv::Json& parsed) {
    if (event == qv::Json::parse_event_t::key) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (depth == 1) {
        entry = key;
        out.repeated_member.erase(entry);  // a later occurrence of the entry wins whole
      } else if (depth == 2 && !members.insert(key).second) {
        out.repeated_member.emplace(entry, key);
      }
    } else if (event == qv::Json::parse_event_t::object_start && depth == 1) {
      members.clear();
    }
    return true;
  };
  try {
    out.doc = qv::Json::parse(text.begin(), text.end(), watch);
  } catch (const qv::Json::exception& e) {
    return qv::fail(e.what());
  }
  if (!out.doc.is_object()) return qv::fail("not a JSON object");
  return out;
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

std::optional<qv::Json> read_registry_doc() {
  auto text = files::read_file(repo_key::repos_registry_path());
  if (!text.ok()) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  return std::move(doc).value();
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

qv::Json SyncConfig::to_json() const {
  qv::Json j = qv::Json::object();
  j["repo_id"] = repo_id;
  if (org_id) j["org_id"] = *org_id;
  j["api_url"] = api_url;
  if (auth_token) j["auth_token"] = *auth_token;
  if (refresh_token) j["refresh_token"] = *refresh_token;
  if (oauth_client_id) j["oauth_client_id"] = *oauth_client_id;
  j["sync_git_state"] = sync_git_state;
  j["include_ignored"] = include_ignored;
  j["sync_disabled"] = sync_disabled;
  return j;
}

RepoMap load_repo_map() {
  const fs::path file = repo_key::repos_registry_path();
  auto text = files::read_file(file);
  if (!text.ok()) return {};
  auto parsed = parse_registry(*text);
  if (!parsed.ok()) return {};
  RepoMap out;
  for (const auto& [key, value] : parsed->doc.items()) {
    if (auto rep = parsed->repeated_member.find(key); rep != parsed->repeated_member.end()) {
      warn_unusable(file, key, "\"" + rep->second + "\" occurs twice");
      return {};
    }
    auto entry = SyncConfig::from_json(value);
    if (!entry.ok()) {
      warn_unusable(file, key, entry.error().to_string());
      return {};
    }
    out.emplace(key, std::move(entry).value());
  }
  return out;
}

std::vector<fs::path> registered_repos() {
  std::vector<fs::path> out;
  for (const auto& [key, entry] : load_repo_map()) out.emplace_back(key);
  return out;
}

qv::Result<SyncConfig> SyncConfig::load(const fs::path& repo) {
  const std::string key = registry_key(repo);
  RepoMap map = load_repo_map();
  auto it = map.find(key);
  if (it == map.end()) return qv::fail("repo not registered for sync (" + key + ")");
  return std::move(it->second);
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
  auto doc = read_registry_doc();
  if (!doc) return std::nullopt;
  auto it = doc->find(registry_key(repo));
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  return std::move(*it);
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
  const fs::path file = repo_key::repos_registry_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return qv::Json::object();
  auto text = files::read_file(file);
  if (!text.ok()) return std::move(text).error().context("read the repo registry");
  auto doc = json::parse(*text);
  if (!doc.ok()) return std::move(doc).error().context("parse the repo registry");
  if (!doc->is_object()) return qv::fail("not a JSON object").context("parse the repo registry");
  return std::move(doc).value();
}

qv::Result<void> write_registry_json(const qv::Json& doc) {
  const fs::path file = repo_key::repos_registry_path();
  QV_TRY(files::create_dirs(file.parent_path()));
  return files::write_atomic(file, json::pretty(doc), 0600);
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
  qv::Json doc = QV_TRY(read_registry_json());
  QV_TRY(edit(doc));
  return write_registry_json(doc);
}

namespace {

// The registry as written: entries in byte order of their keys, each entry's members in the
// order they were read, so that rewriting one entry leaves every other byte for byte.
using OrderedJson = nlohmann::ordered_json;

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

qv::Result<std::map<std::string, OrderedJson>> read_registry_entries() {
  const fs::path file = repo_key::repos_registry_path();
  std::map<std::string, OrderedJson> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return out;
  auto text = files::read_file(file);
  if (!text.ok()) return std::move(text).error().context("read the repo registry");
  OrderedJson doc;
  try {
    doc = OrderedJson::parse(*text);
  } catch (const OrderedJson::exception& e) {
    return qv::Error(e.what()).context("parse the repo registry");
  }
  if (!doc.is_object()) return qv::Error("not a JSON object").context("parse the repo registry");
  for (auto& [k, v] : doc.items()) out[k] = std::move(v);
  return out;
}

}  // namespace

qv::Result<void> put_repo_entry(const std::string& key, const SyncConfig& entry) {
  auto lock = QV_TRY(RegistryLock::acquire());
  auto entries = QV_TRY(read_registry_entries());
  entries[key] = ordered_entry(entry);
  OrderedJson doc = OrderedJson::object();
  for (auto& [k, v] : entries) doc[k] = std::move(v);
  const fs::path file = repo_key::repos_registry_path();
  QV_TRY(files::create_dirs(file.parent_path()));
  return files::write_atomic(file, doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace), 0600);
}

qv::Result<void> edit_repo_entry(const std::string& key, const std::function<qv::Result<void>(qv::Json& entry)>& edit) {
  return edit_registry([&](qv::Json& doc) -> qv::Result<void> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) return qv::fail("repo not registered for sync (" + key + ")");
    return edit(*it);
  });
}

}  // namespace config
