/*
 * Reads and writes the machine's credentials document, whose members fall into a sign-in group and
 * a session group. CredsFile::load reads the file once and checks each group by itself, so a bad
 * or repeated member in one leaves the other usable; MachineCreds::load and MachineSession::load
 * each return one half of that. Storing replaces the sign-in group and carries other members over.
 */
#include "bin/quorvane-sync/config/machine_creds.hpp"

#include "identity/repo_key.hpp"
#include "util/files.hpp"
#include "util/safe_read.hpp"
#include "util/text.hpp"

namespace config {

namespace {

// The list serves two ends: a repeat of one of these voids the sign-in, and store does not carry
// them over from the old file. A new sign-in member has to be added here as well as in from_json
// and store.
constexpr const char* SIGN_IN_KEYS[] = {"gateway_url", "auth_token", "refresh_token", "oauth_client_id", "api_key"};
constexpr const char* SESSION_KEYS[] = {"org_id", "api_keys"};


template <size_t N>
bool any_of(const std::vector<std::string>& v, const char* const (&names)[N]) {
  for (const auto& d : v)
    for (const char* n : names)
      if (d == n) return true;
  return false;
}


std::optional<qv::Json> read_doc(std::vector<std::string>* dups) { return read_credentials(dups); }

std::optional<MachineSession> session_view(const qv::Json& doc, const std::vector<std::string>& dups) {
  if (any_of(dups, SESSION_KEYS)) return std::nullopt;
  MachineSession s;
  if (!json::read_opt_text(doc, "org_id", s.org_id)) return std::nullopt;
  // An absent "api_keys" is accepted, but a null, another non-object or a single non-text value
  // rejects the whole session, org_id included.
  auto keys = doc.find("api_keys");
  if (keys != doc.end()) {
    if (!keys->is_object()) return std::nullopt;
    for (auto it = keys->begin(); it != keys->end(); ++it) {
      if (!it->is_string()) return std::nullopt;
      s.api_keys[it.key()] = it->get<std::string>();
    }
  }
  return s;
}

}  // namespace

std::filesystem::path credentials_path() { return repo_key::credentials_path(); }

// A file that cannot be read and one that does not parse give the same empty result, so callers
// cannot tell them apart.
std::optional<qv::Json> read_credentials(std::vector<std::string>* duplicates) {
  constexpr size_t CREDENTIALS_LIMIT = size_t{16} << 20;
  auto text = safe_read::regular(credentials_path(), CREDENTIALS_LIMIT);
  if (!text) return std::nullopt;
  auto doc = json::parse_object_noting_duplicates(*text, duplicates);
  if (!doc) return std::nullopt;
  return std::move(doc).value();
}

std::optional<MachineCreds> MachineCreds::from_json(const qv::Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto gw = doc.find("gateway_url");
  // This is the one mandatory member; without it the tokens have no service to belong to.
  if (gw == doc.end() || !gw->is_string()) return std::nullopt;
  MachineCreds c;
  c.gateway_url = gw->get<std::string>();
  if (!json::read_opt_text(doc, "auth_token", c.auth_token) || !json::read_opt_text(doc, "refresh_token", c.refresh_token) ||
      !json::read_opt_text(doc, "oauth_client_id", c.oauth_client_id) || !json::read_opt_text(doc, "api_key", c.api_key))
    return std::nullopt;
  return c;
}

std::optional<MachineCreds> MachineCreds::load() { return CredsFile::load().creds; }

qv::Result<void> MachineCreds::store(const MachineCreds& c) {
  QV_TRY(files::create_dirs(repo_key::state_home()));
  qv::Json out = qv::Json::object();
  out["gateway_url"] = c.gateway_url;
  if (c.auth_token) out["auth_token"] = *c.auth_token;
  if (c.refresh_token) out["refresh_token"] = *c.refresh_token;
  if (c.oauth_client_id) out["oauth_client_id"] = *c.oauth_client_id;
  if (c.api_key) out["api_key"] = *c.api_key;
  // Sign-in members are skipped here, so a token absent from `c` disappears from the file. With
  // auth_token and org_id on disk and no auth_token in `c`, only org_id is carried over.
  if (auto existing = read_doc(nullptr)) {
    for (auto it = existing->begin(); it != existing->end(); ++it) {
      bool known = false;
      for (const char* k : SIGN_IN_KEYS) known = known || it.key() == k;
      if (!known) out[it.key()] = it.value();
    }
  }
  return files::write_atomic(credentials_path(), json::pretty(out), 0600);
}

std::optional<MachineSession> MachineSession::load() { return CredsFile::load().session; }

CredsFile CredsFile::load() {
  std::vector<std::string> dups;
  auto doc = read_doc(&dups);
  if (!doc) return {};
  CredsFile file;
  if (!any_of(dups, SIGN_IN_KEYS)) file.creds = MachineCreds::from_json(*doc);
  file.session = session_view(*doc, dups);
  return file;
}

std::optional<MachineCreds> machine_creds(const SyncConfig& cfg) {
  auto c = MachineCreds::load();
  if (!c) return std::nullopt;
  // Keeps a sign-in for one service from being used for a repository on another. Trailing slashes
  // do not count, so "host/" matches "host"; any other difference gives none.
  if (text::trim_trailing_slashes(c->gateway_url) != text::trim_trailing_slashes(cfg.api_url)) return std::nullopt;
  return c;
}

}  // namespace config
