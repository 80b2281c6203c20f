#pragma once
// Redaction of what the web application is shown of local agents: private-key blocks,
// credentials recognised by their published prefixes, Bearer credentials, and the exact values of
// this machine's own sign-in secrets are replaced by fixed markers in every string of a JSON value.

#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace remote::transcripts {

// Replacement of a private-key block.
inline constexpr std::string_view REDACTED_KEY = "[redacted private key]";
// Replacement of a credential (after "Bearer " the word itself stays).
inline constexpr std::string_view REDACTED = "[redacted]";
// Known secrets shorter than this are never searched for: too many false hits, too little value.
inline constexpr size_t MIN_KNOWN_SECRET = 8;

// A copy of `value` whose strings (never its keys) are redacted; null, booleans and numbers are
// copied unchanged. `known` are secret values to replace wherever they stand (this machine's
// access, refresh and API keys); shorter ones than MIN_KNOWN_SECRET are ignored.
qv::Json redact_value(const qv::Json& value, const std::vector<std::string>& known = {});

// The redacted form of one text.
std::string redact_text(std::string_view text, const std::vector<std::string>& known = {});

// The secret values held in a parsed credentials document: the access and refresh tokens, the
// machine's API key and each workspace key; anything else (or another type) is skipped.
std::vector<std::string> secrets_of_credentials(const qv::Json& credentials);

// The secrets of this machine's credentials file as it is now (read again whenever the file's
// stat changes, so a refreshed token counts at once); none when the file is missing or unreadable.
std::vector<std::string> machine_secrets();

// A tool's input as the web application is shown it, by every agent adapter and local ask:
// redacted with this machine's secrets, then clipped to the bound of tool inputs. The raw input
// stays with whoever sends it back to the agent or compares it.
qv::Json shown_input(const qv::Json& input);

}  // namespace remote::transcripts
