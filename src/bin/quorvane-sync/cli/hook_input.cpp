#include "bin/quorvane-sync/cli/hook_input.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "bin/quorvane-sync/cli/wake.hpp"
#include "bin/quorvane-sync/client/daemon_client.hpp"
#include "bin/quorvane-sync/config/config.hpp"
#include "bin/quorvane-sync/git/gitstate.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace hook_input {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> PATCH_MARKERS = {
    "*** Update File: ", "*** Add File: ", "*** Delete File: ",
    "*** Update File:",  "*** Add File:",  "*** Delete File:",
};

std::optional<std::string> text_at(const qv::Json& event, const char* pointer) {
  const qv::Json::json_pointer ptr(pointer);
  if (!event.contains(ptr)) return std::nullopt;
  const qv::Json& v = event.at(ptr);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string absolute_from(const fs::path& cwd, const std::string& p) {
  const fs::path path(p);
  if (path.is_absolute() || cwd.empty()) return p;
  return (cwd / path).lexically_normal().native();
}

}  // namespace

std::vector<std::string> event_paths(const qv::Json& event, const fs::path& cwd) {
  std::vector<std::string> found;
  if (!event.is_object()) return found;
  for (const char* ptr : {"/tool_input/file_path", "/tool_input/notebook_path", "/tool_input/path"}) {
    auto v = text_at(event, ptr);
    if (v && !v->empty()) found.push_back(std::move(*v));
  }
  if (auto command = text_at(event, "/tool_input/command")) {
    for (std::string_view line : text::split(*command, '\n')) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      for (std::string_view marker : PATCH_MARKERS) {
        if (line.substr(0, marker.size()) != marker) continue;
        std::string_view rest = text::trim(line.substr(marker.size()));
        if (!rest.empty()) found.emplace_back(rest);
      }
    }
  }
  // An agent may name files relative to the folder it runs in; the repository look-up and the
  // daemon both need them whole.
  for (auto& p : found) p = absolute_from(cwd, p);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::optional<qv::Json> wake_body(std::string_view input, const std::optional<fs::path>& cwd) {
  if (!utf8::valid(input)) return std::nullopt;
  auto event = json::parse(input);
  if (!event.ok()) return std::nullopt;
  const std::vector<std::string> paths = event_paths(*event, cwd.value_or(fs::path()));
  if (!paths.empty()) {
    auto repo = wake::find_synced_repo_for_path(paths.front());
    if (!repo) return std::nullopt;
    return qv::Json{{"paths", paths}, {"repo", utf8::lossy(repo->native())}};
  }
  if (!cwd) return std::nullopt;
  std::optional<fs::path> repo = wake::find_synced_repo_for_path(*cwd);
  if (!repo) {
    // Second chance: the top of the working copy as git names it.
    auto top = gitstate::git(*cwd, {"rev-parse", "--show-toplevel"});
    if (top && config::SyncConfig::load(*top).ok()) repo = fs::path(*top);
  }
  if (!repo) return std::nullopt;
  return qv::Json{{"paths", qv::Json::array()}, {"repo", utf8::lossy(repo->native())}};
}

void run() {
  std::string input;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    input.append(buf, static_cast<size_t>(n));
  }
  std::error_code ec;
  std::optional<fs::path> cwd = fs::current_path(ec);
  if (ec) cwd.reset();
  if (auto body = wake_body(input, cwd)) (void)daemon_client::post_daemon("/notify", *body);
}

}  // namespace hook_input
