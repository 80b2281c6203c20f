#pragma once
// The local interface's routes under /remote/: the switch's effect on the Host, its status, a
// local session start and stop, and the permission asks and activity of local agent chats.

#include <string_view>

#include "bin/quorvane-sync/daemon/router.hpp"

namespace sync_daemon {

// Answers a request whose target begins with "/remote/"; 404 {"error": "unknown route"} for
// anything else under it.
Reply remote_route(std::string_view method, std::string_view target, std::string_view body);

// Whether a POST to a /remote/ route must be refused for its content type: a body that comes
// with a Content-Type other than application/json (a cross-site form or text/plain request).
bool refused_remote_content_type(std::string_view method, std::string_view target, std::string_view body,
                                 const std::optional<std::string>& content_type);

}  // namespace sync_daemon
