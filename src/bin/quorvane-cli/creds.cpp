/*
 * Reads the machine's credentials record and works out the scope a client runs in. load_optional
 * reads the file under a size limit and passes valid UTF-8 to parse, whose detailed errors it
 * turns into an empty result. ScopeContext::detect fills each field separately, so a missing one
 * does not stop the rest.
 */
#include "bin/quorvane-cli/creds.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "identity/repo_key.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/safe_read.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace creds {

qv::Result<MachineCreds> parse(std::string_view text) {
  std::vector<std::string> dups;
  auto doc = QV_TRY(json::parse_object_noting_duplicates(text, &dups));
  // Only a repeat of a key read below is refused; other duplicates pass.
  for (const auto& d : dups)
    if (d == "gateway_url" || d == "api_key" || d == "auth_token") return qv::fail("\"" + d + "\" is given twice");
  MachineCreds c;
  auto gw = doc.find("gateway_url");
  if (gw == doc.end()) return qv::fail("\"gateway_url\" is missing");
  if (!gw->is_string()) return qv::fail("\"gateway_url\" is not a text");
  c.gateway_url = gw->get<std::string>();
  if (!json::read_opt_text(doc, "api_key", c.api_key)) return qv::fail("\"api_key\" is not a text");
  if (!json::read_opt_text(doc, "auth_token", c.auth_token)) return qv::fail("\"auth_token\" is not a text");
  return c;
}

std::optional<MachineCreds> load_optional() {
  auto text = safe_read::regular(repo_key::credentials_path(), FILE_LIMIT);
  if (!text || !utf8::valid(*text)) return std::nullopt;
  auto record = parse(*text);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

// The API key comes before the auth token, and absent or empty ones are left out.
std::vector<std::string> credentials_to_try(const MachineCreds& record) {
  std::vector<std::string> out;
  for (const auto* c : {&record.api_key, &record.auth_token})
    if (*c && !(*c)->empty()) out.push_back(**c);
  return out;
}

// Only trailing slashes are forgiven; letter case still counts.
bool same_gateway(std::string_view a, std::string_view b) {
  return text::trim_trailing_slashes(a) == text::trim_trailing_slashes(b);
}

}  // namespace creds

ScopeContext ScopeContext::detect() {
  ScopeContext s;
  if (auto root = env::get("QUORVANE_SCOPE_ROOT")) {
    std::string_view trimmed = text::trim_unicode(*root);
    if (!trimmed.empty()) s.scope_root = std::string(trimmed);
  }
  // getcwd with a growing buffer: a deep working folder is longer than any fixed one.
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      s.cwd = utf8::lossy(buf.c_str());
      break;
    }
    // Only ERANGE means the buffer is too short. It doubles from 256 bytes, with 2 MiB the last
    // size tried; any other error leaves cwd unset.
    if (errno != ERANGE || buf.size() > (size_t{1} << 20)) break;
    buf.resize(buf.size() * 2);
  }
  s.machine_id = repo_key::machine_id();
  return s;
}
