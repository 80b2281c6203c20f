/*
 * Keeps the on/off switch of remote sessions, chooses the service address and sign-in, and owns
 * the process's single Host. The switch is a small JSON file read afresh by each query, and
 * doubtful content counts as off. start_if_enabled builds the Host and publishes it through an
 * atomic flag; current_host and status_json only look at it and never build one. credential
 * supplies the first sign-in, and credential_after_401 a replacement once that one is rejected.
 */
#include "bin/quorvane-sync/remote/mod.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <variant>

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/auth/refresh.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "bin/quorvane-sync/remote/host.hpp"
#include "identity/repo_key.hpp"
#include "util/env.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace remote {

namespace fs = std::filesystem;

namespace {

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> nonempty_env(const char* name) {
  auto v = env::get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

struct Cell {
  std::once_flag once;
  std::shared_ptr<Host> host;
  std::atomic<bool> built{false};
};
Cell& cell() {
  static Cell c;
  return c;
}

SyncHook& sync_hook() {
  static SyncHook hook;
  return hook;
}
std::once_flag& sync_hook_once() {
  static std::once_flag once;
  return once;
}

}  // namespace

fs::path settings_path() { return repo_key::state_home() / "remote.json"; }

qv::Result<void> RemoteSettings::store(bool on) {
  const fs::path path = settings_path();
  QV_TRY(files::create_dirs(path.parent_path()));
  const std::string text = std::string("{\n  \"enabled\": ") + (on ? "true" : "false") + "\n}\n";
  // The switch is no secret: readable like the user's other settings.
  return files::write_atomic(path, text, 0644);
}

// Repeats are refused rather than resolved: `{"enabled": false, "enabled": true}` fails here, so
// enabled_in reports off whichever value comes last.
qv::Result<qv::Json> parse_strict(std::string_view text) {
  auto noted = QV_TRY(json::parse_noting_repeats(text));
  if (!noted.repeats.empty()) return qv::fail("duplicate field `" + noted.repeats.front().key + "`");
  return std::move(noted.doc);
}

qv::Result<std::string> required_text(const qv::Json& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end()) return qv::fail("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return qv::fail("`" + std::string(key) + "` must be a string");
  return it->get<std::string>();
}

// Absent and null both succeed with an empty optional; a value of another type is an error, so
// callers can tell "not given" from "malformed".
qv::Result<std::optional<std::string>> nullable_text(const qv::Json& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return qv::fail("`" + std::string(key) + "` must be a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

bool enabled_in(std::string_view text) {
  if (!utf8::valid(text)) return false;
  auto doc = parse_strict(text);
  if (!doc.ok() || !doc->is_object()) return false;
  auto it = doc->find("enabled");
  if (it == doc->end()) return false;
  return it->is_boolean() && it->get<bool>();
}

bool enabled() {
  auto text = files::read_file(settings_path());
  return text.ok() && enabled_in(*text);
}

// The environment wins over the stored gateway, which wins over the default; an empty value at
// either of the first two counts as unset.
std::string api_base() {
  if (auto v = nonempty_env("QUORVANE_API_URL")) return trim_slashes(*v);
  if (auto creds = config::MachineCreds::load(); creds && !creds->gateway_url.empty())
    return trim_slashes(creds->gateway_url);
  return trim_slashes(config::default_api_url());
}

std::optional<std::string> credential(std::string_view api) {
  if (auto v = nonempty_env("QUORVANE_TOKEN")) return v;
  auto creds = config::MachineCreds::load();
  // A stored credential is returned only when its gateway is the server asked for, so it is not
  // offered to another one.
  if (!creds || !auth::same_server(creds->gateway_url, api)) return std::nullopt;
  if (creds->auth_token && !creds->auth_token->empty()) return creds->auth_token;
  if (creds->api_key && !creds->api_key->empty()) return creds->api_key;
  return std::nullopt;
}

std::optional<std::string> credential_after_401(std::string_view api, std::string_view rejected) {
  // Only a rejected session token is worth refreshing; an API key goes straight to the stored-key
  // check, where the comparison with `rejected` prevents a retry with the same key.
  if (!keys::is_api_key(rejected)) {
    auto fresh = auth::refresh_machine_session(api, rejected);
    if (auto* token = std::get_if<std::string>(&fresh)) return *token;
  }
  auto creds = config::MachineCreds::load();
  if (creds && auth::same_server(creds->gateway_url, api) && creds->api_key && !creds->api_key->empty() &&
      *creds->api_key != rejected)
    return creds->api_key;
  return std::nullopt;
}

qv::Result<void> check_transport_url(std::string_view url) {
  const std::string lower = text::ascii_lower(url);
  if (lower.starts_with("https://")) return {};
  if (lower.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string hostname;
    if (rest.starts_with("[")) {
      // In "[::1]:8080" the closing bracket is at index 4, so three characters give "::1". Without
      // a closing bracket the length is 0, and the empty name is refused below.
      hostname = std::string(rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1));
    } else {
      hostname = std::string(rest.substr(0, rest.find(':')));
    }
    hostname = text::ascii_lower(hostname);
    in_addr v4{};
    in6_addr v6{};
    bool loopback = hostname == "localhost";
    if (!loopback && ::inet_pton(AF_INET, hostname.c_str(), &v4) == 1) loopback = (ntohl(v4.s_addr) >> 24) == 127;
    if (!loopback && ::inet_pton(AF_INET6, hostname.c_str(), &v6) == 1) loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    if (loopback) return {};
  }
  return qv::fail("refusing to send the machine's sign-in to " + std::string(url) +
                  ": remote sessions talk to the service only over https (or plain http on this machine's "
                  "loopback address)");
}

qv::Json status_json() {
  // Read once so that "enabled" and "connected" agree; with the switch off, an existing Host still
  // shows as running but not connected.
  const bool on = enabled();
  qv::Json out = qv::Json::object();
  auto host = current_host();
  out["connected"] = on && host && host->connected.load();
  out["enabled"] = on;
  out["running"] = host != nullptr;
  out["server"] = api_base();
  if (host) {
    out["machine_id"] = host->machine_id;
    out["sessions"] = host->snapshot();
  }
  return out;
}

std::shared_ptr<Host> current_host() {
  auto& c = cell();
  // Pairs with the release store in start_if_enabled: a true flag means the assigned `host` is
  // visible. During construction the caller gets null instead of waiting.
  if (!c.built.load(std::memory_order_acquire)) return nullptr;
  return c.host;
}

std::shared_ptr<Host> start_if_enabled() {
  // With the switch off nothing is built, but a Host made earlier is still returned.
  if (!enabled()) return current_host();
  auto& c = cell();
  std::call_once(c.once, [&] {
    c.host = Host::new_host();
    c.built.store(true, std::memory_order_release);
  });
  return c.host;
}

void install_sync_hook(SyncHook hook) {
  // The first hook installed stays for the life of the process; later calls have no effect.
  std::call_once(sync_hook_once(), [&] { sync_hook() = std::move(hook); });
}

void sync_repos(const std::vector<fs::path>& folders) {
  const SyncHook& hook = sync_hook();
  if (!hook) return;
  for (const auto& f : folders) hook(f);
}

void say(const std::string& line) {
  const std::string text = "quorvane-sync remote: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace remote
