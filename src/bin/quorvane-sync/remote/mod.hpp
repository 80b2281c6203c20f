#pragma once
// Remote sessions: the machine's on/off switch (~/.quorvane/remote.json), the service base URL
// and bearer credential of the remote-session transport, the status object the daemon serves,
// the process's one Host cell and the daemon's sync hook. Every read here looks at the files and
// the environment anew; nothing is cached.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace remote {

namespace host {
class Host;
}
using host::Host;

// The switch file.
struct RemoteSettings {
  bool enabled = false;

  // Writes {"enabled": …} pretty-printed with a final newline to "remote.json.tmp" beside the
  // file, then renames it over ~/.quorvane/remote.json (creating the folder first).
  static qv::Result<void> store(bool enabled);
};

// ~/.quorvane/remote.json
std::filesystem::path settings_path();
// Whether the switch file reads on: a JSON object whose "enabled" is true, with no repeated key
// and nothing but white space after it. Every problem reads as off.
bool enabled();
// Strict reading of the switch file's text (the rule of `enabled`).
bool enabled_in(std::string_view text);

// The service base URL: QUORVANE_API_URL when not empty, else the machine sign-in's gateway,
// else the configured default; every trailing "/" removed.
std::string api_base();
// The bearer credential for requests to `api`: QUORVANE_TOKEN when not empty, else the machine
// sign-in's token or API key when it belongs to that server; none otherwise.
std::optional<std::string> credential(std::string_view api);
// A replacement after the service answered 401 to `rejected`: a refreshed sign-in token (not
// for API keys), else the stored API key when it differs from the rejected one; none otherwise.
std::optional<std::string> credential_after_401(std::string_view api, std::string_view rejected);
// The bearer token and machine id go only to https, or to http on a loopback address; any other
// URL is refused with the reason.
qv::Result<void> check_transport_url(std::string_view url);

// {"connected", "enabled", "machine_id"?, "running", "server", "sessions"?}, keys in byte order.
// Never builds the Host.
qv::Json status_json();

// The Host of this process when one has been built, else null. Never builds one.
std::shared_ptr<Host> current_host();
// The switch on: the process's Host, built on first use (one per process, even with concurrent
// callers). The switch off: the Host built earlier in this process, or null.
std::shared_ptr<Host> start_if_enabled();

// The daemon's sync callback for a folder whose session ended a turn.
using SyncHook = std::function<void(const std::filesystem::path& folder)>;
// Installs the daemon's sync hook; the first installation wins (before the first
// `start_if_enabled`).
void install_sync_hook(SyncHook hook);
// Calls the installed sync hook once per folder, in order, on the calling thread; nothing when
// no hook is installed.
void sync_repos(const std::vector<std::filesystem::path>& folders);

// Parses JSON text strictly: a key repeated in any object, invalid JSON or text after the value
// fail with the reason.
qv::Result<qv::Json> parse_strict(std::string_view text);
// A required text member of a parsed request or command: "missing field `key`" when absent,
// "`key` must be a string" for any other type.
qv::Result<std::string> required_text(const qv::Json& doc, std::string_view key);
// A text member that may be absent or null: "`key` must be a string or null" for any other type.
qv::Result<std::optional<std::string>> nullable_text(const qv::Json& doc, std::string_view key);

// Diagnostic lines of remote sessions go to standard error prefixed "quorvane-sync remote: ".
void say(const std::string& line);

}  // namespace remote
