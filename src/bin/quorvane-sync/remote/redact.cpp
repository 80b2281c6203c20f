#include "bin/quorvane-sync/remote/redact.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <tuple>

#include "bin/quorvane-sync/auth/keys.hpp"
#include "bin/quorvane-sync/config/machine_creds.hpp"
#include "bin/quorvane-sync/remote/claude.hpp"
#include "util/guarded.hpp"

namespace remote::transcripts {
namespace {

constexpr std::string_view BEGIN_MARKER = "-----BEGIN ";
// PEM labels end in "PRIVATE KEY-----"; OpenPGP's armour says "PRIVATE KEY BLOCK-----".
constexpr std::string_view PEM_LABEL = "PRIVATE KEY-----";
constexpr std::string_view PGP_LABEL = "PRIVATE KEY BLOCK-----";
constexpr std::string_view END_MARKER = "-----END ";
constexpr std::string_view CLOSING_RUN = "-----";

struct TokenShape {
  std::string_view prefix;
  size_t more;  // token characters the credential has at least after its prefix
};

// Tried in order: the longer vendor prefixes that share "sk-" come before the generic row.
constexpr std::array<TokenShape, 10> TOKEN_SHAPES{{
    {"sk-ant-", 20},
    {"sk-proj-", 20},
    {"sk-", 32},
    {keys::API_KEY_PREFIX, 16},
    {"ghp_", 20},
    {"gho_", 20},
    {"github_pat_", 20},
    {"xoxb-", 16},
    {"xoxp-", 16},
    {"AKIA", 16},
}};
constexpr size_t BEARER_MIN = 16;

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// JSON Web Tokens carry full stops; base64 credentials carry "+", "/" and "=".
bool is_bearer_char(char c) { return is_token_char(c) || c == '.' || c == '+' || c == '/' || c == '='; }

// The first characters with which any shape or "bearer " can begin, to skip most bytes at once.
bool may_start_credential(char c) {
  switch (c) {
    case 's': case 'q': case 'g': case 'x': case 'A': case 'b': case 'B':
      return true;
    default:
      return false;
  }
}

bool starts_bearer(std::string_view rest) {
  static constexpr std::string_view WORD = "bearer ";
  if (rest.size() < WORD.size()) return false;
  for (size_t i = 0; i < WORD.size(); ++i) {
    char c = rest[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != WORD[i]) return false;
  }
  return true;
}

// Each pass copies the text once into a new string: replacing in place would move the rest of
// the text at every hit, which a text of many hits turns into minutes.
void replace_known(std::string& text, const std::vector<std::string>& known) {
  for (const auto& secret : known) {
    if (secret.size() < MIN_KNOWN_SECRET) continue;
    size_t hit = text.find(secret);
    if (hit == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (; hit != std::string::npos; hit = text.find(secret, from)) {
      out.append(text, from, hit - from).append(REDACTED);
      from = hit + secret.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
}

void replace_private_keys(std::string& text) {
  size_t pos = text.find(BEGIN_MARKER);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text before this is in `out`
  for (; pos != std::string::npos; pos = text.find(BEGIN_MARKER, pos)) {
    size_t eol = text.find('\n', pos);
    size_t header_end = eol == std::string::npos ? text.size() : eol;
    std::string_view header(text.data() + pos, header_end - pos);
    if (header.find(PEM_LABEL) == std::string_view::npos &&
        header.find(PGP_LABEL) == std::string_view::npos) {
      pos = header_end;
      continue;
    }
    size_t block_end = text.size();
    size_t end = text.find(END_MARKER, pos);
    if (end != std::string::npos) {
      size_t run = text.find(CLOSING_RUN, end + END_MARKER.size());
      if (run != std::string::npos) block_end = run + CLOSING_RUN.size();
    }
    out.append(text, copied, pos - copied).append(REDACTED_KEY);
    copied = pos = block_end;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// Credentials are looked for at every position, also right after a letter, digit, "_" or "-":
// a pasted "KEY_" prefix or a literal "\n" escape must not hide the token behind it.
std::string replace_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (!may_start_credential(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view rest = text.substr(i);
    bool replaced = false;
    for (const auto& shape : TOKEN_SHAPES) {
      if (!rest.starts_with(shape.prefix)) continue;
      size_t run = 0;
      while (run < rest.size() && is_token_char(rest[run])) ++run;
      if (run >= shape.prefix.size() + shape.more) {
        out.append(REDACTED);
        i += run;
        replaced = true;
      }
      break;
    }
    if (replaced) continue;
    if (starts_bearer(rest)) {
      size_t run = 0;
      while (7 + run < rest.size() && is_bearer_char(rest[7 + run])) ++run;
      if (run >= BEARER_MIN) {
        out.append(rest.substr(0, 7));
        out.append(REDACTED);
        i += 7 + run;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace

std::string redact_text(std::string_view text, const std::vector<std::string>& known) {
  std::string work(text);
  replace_known(work, known);
  replace_private_keys(work);
  return replace_tokens(work);
}

qv::Json redact_value(const qv::Json& value, const std::vector<std::string>& known) {
  switch (value.type()) {
    case qv::Json::value_t::string:
      return redact_text(value.get_ref<const std::string&>(), known);
    case qv::Json::value_t::array: {
      qv::Json out = qv::Json::array();
      for (const auto& item : value) out.push_back(redact_value(item, known));
      return out;
    }
    case qv::Json::value_t::object: {
      qv::Json out = qv::Json::object();
      for (const auto& [key, item] : value.items()) out[key] = redact_value(item, known);
      return out;
    }
    default:
      return value;
  }
}

std::vector<std::string> secrets_of_credentials(const qv::Json& credentials) {
  std::vector<std::string> out;
  if (!credentials.is_object()) return out;
  for (const char* key : {"auth_token", "refresh_token", "api_key"}) {
    if (auto v = json::get_string(credentials, key)) out.push_back(*v);
  }
  auto keys = credentials.find("api_keys");
  if (keys != credentials.end() && keys->is_object()) {
    for (const auto& [_, key] : keys->items()) {
      if (key.is_string()) out.push_back(key.get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> machine_secrets() {
  // Every tool input an adapter shows and every relay pass asks: the file is read again only when
  // its stat changes (a refresh writes a new file in its place), not on every call.
  using Stamp = std::tuple<int64_t, int64_t, uint64_t, uint64_t>;
  struct Cache {
    std::optional<Stamp> stamp;
    std::vector<std::string> secrets;
  };
  static qv::Guarded<Cache> cache;
  struct stat st {};
  std::optional<Stamp> stamp;
  if (::stat(config::credentials_path().c_str(), &st) == 0)
    stamp = Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<uint64_t>(st.st_size), st.st_ino};
  auto c = cache.lock();
  if (!stamp) {
    c->stamp.reset();
    c->secrets.clear();
  } else if (stamp != c->stamp) {
    auto store = keys::read_store();
    c->secrets = store ? secrets_of_credentials(*store) : std::vector<std::string>{};
    c->stamp = stamp;
  }
  return c->secrets;
}

qv::Json shown_input(const qv::Json& input) {
  // Redacting before the cut keeps a credential that straddles it from showing its first part.
  return claude::clip(redact_value(input, machine_secrets()), claude::CLIP_TEXT);
}

}  // namespace remote::transcripts
