#pragma once
// The graph client's read-only view of the machine's sign-in in ~/.quorvane/credentials.json
// (written by the editor extension, kept fresh by quorvane-sync), and the facts about the calling
// process that every request to the gateway carries. Nothing here writes a file, except the
// machine id on first use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace creds {

// The sign-in record: every other member of the file is ignored.
struct MachineCreds {
  std::string gateway_url;
  std::optional<std::string> api_key;     // JSON null counts as absent
  std::optional<std::string> auth_token;  // JSON null counts as absent

  bool operator==(const MachineCreds&) const = default;
};

// The most of credentials.json that is read: a sign-in is a few hundred bytes, and the bound
// keeps a stray large file (or a device) out of memory.
inline constexpr size_t FILE_LIMIT = size_t{1} << 20;

// The message of the bridge's failure when no credential is available.
inline constexpr const char* NOT_SIGNED_IN =
    "Not signed in to Quorvane on this machine. Sign in from the Quorvane extension (or `quorvane login`); "
    "this agent picks it up without a restart.";

// Parses the file's text as a record: an object with a text "gateway_url" and optional texts
// "api_key" and "auth_token", none of the three given twice.
qv::Result<MachineCreds> parse(std::string_view text);

// The record in the credentials file, read afresh on every call; none when the file is missing,
// unreadable, not UTF-8 or not a valid record.
std::optional<MachineCreds> load_optional();

// The record's credentials in the order they are tried: api_key, then auth_token, each only
// when present and not empty (taken as they stand, without trimming).
std::vector<std::string> credentials_to_try(const MachineCreds& record);

// Both gateway texts with every trailing "/" removed, compared byte for byte.
bool same_gateway(std::string_view a, std::string_view b);

}  // namespace creds

// Where the calling process stands: sent as headers with every request so that the gateway can
// scope its answers to the folder the agent works in. Built once per process.
struct ScopeContext {
  std::optional<std::string> scope_root;  // QUORVANE_SCOPE_ROOT, trimmed, absent when blank
  std::optional<std::string> cwd;         // the working folder, lossy UTF-8
  std::string machine_id;

  static ScopeContext detect();
};
