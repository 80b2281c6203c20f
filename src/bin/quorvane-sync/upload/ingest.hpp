#pragma once
// One chunk's upload to POST /api/v1/ingest: bearer credential, retries after network failures
// with the early-rejection probe, refresh and rotation of a refused credential, waits the service
// asks for, and the size refusal that lets the upload shrink its chunks. Also the wire forms of
// the service's replies and its failures, typed by kind so that the daemon never reads their words.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/auth/tokens.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/upload/ingest_plan.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace ingest {

inline constexpr std::chrono::seconds CHUNK_DEADLINE{2100};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{60};
inline constexpr std::string_view DEFAULT_MIGRATION_TEXT = "Your graph is moving to your new plan's hardware.";
inline constexpr std::string_view NOT_SIGNED_IN =
    "not signed in — run `quorvane-sync init` or sign in from the editor extension";

// A successful reply to an upload request.
struct Accepted {
  std::string job_id;
  // Fails with "Failed to read JSON: ..." when the text is not an object with a text "job_id".
  static qv::Result<Accepted> parse(std::string_view body);
};

// The reply of an upload job poll.
struct JobStatus {
  std::string status;  // "done", "failed", anything else: still running
  uint64_t nodes_written = 0;
  uint64_t relationships_written = 0;
  std::optional<std::string> error;
  // Fails with "Failed to read JSON: ..." for a reply that is not such an object.
  static qv::Result<JobStatus> parse(std::string_view body);
};

// The job id of the accepted chunk, the service's size refusal, or any other failure.
using SubmitOutcome = std::variant<std::string, BodyTooLarge, qv::Error>;

// Delivers one chunk (its body's compact JSON text) and returns the id of the job the service
// queued for it. Blocks through retries and waits (at most CHUNK_DEADLINE in all); `tokens`
// changes in place when the credential is refreshed or replaced.
SubmitOutcome submit_chunk(const config::SyncConfig& cfg, std::string_view base_url, auth::Tokens& tokens,
                           std::string_view body, std::string_view run_id, uint64_t chunk_index);

// The failure for a refused chunk: "ingest failed (S) E: D | body: B", "ingest failed (S) E |
// body: B" or "ingest failed (S): B", B the first 4,000 characters of the body.
qv::Error status_failure(int status, std::string_view body);

// The top-level member of a reply body that is a JSON object.
std::optional<qv::Json> field(std::string_view body, std::string_view name);

// After a refused credential: the next one, unless QUORVANE_TOKEN pins the credential or none is
// left ("ingest denied (401): the sign-in on this machine has ended ...").
qv::Result<std::string> next_credential(const config::SyncConfig& cfg, std::string_view base_url,
                                        const std::string& refused, keys::TriedSet& tried);

// The "Authorization" header carrying a bearer credential. A credential holding CR, LF or NUL is
// refused: it would end the header line early and send the rest as headers of its own.
qv::Result<std::pair<std::string, std::string>> authorization(std::string_view token);

// Back-off after the n-th transport failure: 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds backoff(uint64_t attempt);

// The wait for a 429 or 503 from its "Retry-After" value: 5 s when absent or unreadable, 1 to
// 120 s otherwise.
uint64_t retry_after_secs(const std::optional<std::string>& header);

// What a request does after the service refused its access token (401).
enum class After401 { Retry, SignInUnreachable };
// Moves to the next credential when a refresh was tried already or the token is an API key,
// else refreshes the sign-in once (`refreshed` records that); SignInUnreachable when the sign-in
// service could not be asked (the caller waits as its loop does), the failure when no
// credential is left.
qv::Result<After401> after_401(const config::SyncConfig& cfg, std::string_view base_url, auth::Tokens& tokens,
                               bool& refreshed, keys::TriedSet& tried);

// Writes "quorvane-sync: {line}" to standard error: the upload's progress notes.
void say(const std::string& line);

}  // namespace ingest
