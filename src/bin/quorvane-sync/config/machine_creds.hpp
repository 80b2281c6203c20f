#pragma once
// The machine's sign-in in ~/.quorvane/credentials.json, written first by the editor extension
// and updated here (refreshed tokens, per-workspace API keys). Two views of one file: the sign-in
// (`MachineCreds`) and the workspace with its API keys (`MachineSession`). Rewrites keep every
// member this program does not know, and the file is only ever owner-readable. Nothing here
// prints or logs a secret.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "bin/quorvane-sync/config/config.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace config {

// home/.quorvane/credentials.json
std::filesystem::path credentials_path();
// The name of that file in the state folder.
inline constexpr const char* CREDENTIALS_FILE = "credentials.json";

// The one reading of the credentials file: a regular file (the last link followed) of at most
// 16 MiB, never blocking on a FIFO or device, parsed as one JSON object; `duplicates`, when given,
// receives the top-level members that occur more than once. None when the file is missing,
// unreadable or not one object.
std::optional<qv::Json> read_credentials(std::vector<std::string>* duplicates = nullptr);

// The sign-in.
struct MachineCreds {
  std::string gateway_url;
  std::optional<std::string> auth_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> oauth_client_id;
  std::optional<std::string> api_key;

  // None when the file is missing, unreadable or not this view: "gateway_url" missing, not a
  // text or given twice, or a known member of the wrong type (null counts as absent).
  static std::optional<MachineCreds> load();
  // Reads the view from a parsed document (duplicate members are not visible here).
  static std::optional<MachineCreds> from_json(const qv::Json& doc);
  // Writes the five members (absent ones removed from the file), keeps every other member of
  // the existing object, mode 0600, through a unique temporary and a rename.
  static qv::Result<void> store(const MachineCreds& creds);

  bool operator==(const MachineCreds&) const = default;
};

// The signed-in workspace and the API keys by workspace.
struct MachineSession {
  std::optional<std::string> org_id;
  std::map<std::string, std::string> api_keys;  // empty when "api_keys" is absent

  // None when the file is missing, unreadable, or "org_id"/"api_keys" has the wrong type
  // ("api_keys" null included) or is given twice.
  static std::optional<MachineSession> load();
};

// Both views of one reading of credentials.json, so that one decision sees one version of the
// file (and reads it once).
struct CredsFile {
  std::optional<MachineCreds> creds;
  std::optional<MachineSession> session;

  // Each view as its own `load` gives it; both none when the file is missing or unreadable.
  static CredsFile load();
};

// The sign-in, only when it belongs to the repository's service (both URLs compared with every
// trailing "/" removed, byte for byte).
std::optional<MachineCreds> machine_creds(const SyncConfig& cfg);

using json::parse_object_noting_duplicates;

}  // namespace config
