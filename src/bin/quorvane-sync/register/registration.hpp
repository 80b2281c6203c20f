#pragma once
// Registering a repository folder with the graph service: one POST /api/v1/repos that returns
// the id the service knows the repository by. Around that request: the choice of credential, a
// refresh of a refused sign-in, bounded waits for an unreachable sign-in service and one fall
// back to the machine's API key. Used by the command line's registration and by the daemon when
// the service no longer knows a repository.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace registration {

// What the service answered: the repository id (possibly empty) and the organisation, when it
// named a non-empty one.
struct Registered {
  std::string repo_id;
  std::optional<std::string> org_id;
  bool operator==(const Registered&) const = default;
};

// Waits between attempts while the sign-in service cannot be reached; tests record them.
using SleepFn = std::function<void(std::chrono::seconds)>;

// The request body for `folder`: default branch, display name, machine id, normalised origin
// address and registry key (keys in byte order, nulls where git or the path has no answer).
qv::Json request_body(const std::filesystem::path& folder);

// The text of a refused request: "error: description" from a JSON body, else the trimmed body
// cut to 200 characters, else "the server sent no error body".
std::string refusal_message(std::string_view body);

// Asks the service at `api_url` (no trailing "/") for `folder`'s id. Errors begin with the
// request they concern ("POST /api/v1/repos: HTTP 403 - ..."), or say why no credential could
// be sent. `sleep` (real sleeping when empty) serves the 2, 4 and 8 s waits.
qv::Result<Registered> register_repo(std::string_view api_url, const std::filesystem::path& folder,
                                     const SleepFn& sleep = {});

}  // namespace registration
