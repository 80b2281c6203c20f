/*
 * Classifies bare file and folder names by comparing them with fixed tables of lower-case strings.
 * The three file checks fold the name to ASCII lower case before the lookup, while the folder
 * check compares it as given. Most checks are a single lookup, but the secret check is a chain of
 * rules in which the first match decides, so their order matters. The checks share only the
 * constant tables and can be called in any order.
 */
#include "filters/filters.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "util/text.hpp"

namespace filters {

namespace {

using std::string_view_literals::operator""sv;

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

template <size_t N>
bool ends_with_any(std::string_view s, const std::array<std::string_view, N>& table) {
  return std::any_of(table.begin(), table.end(), [&](std::string_view t) { return s.ends_with(t); });
}

template <size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& table) {
  return std::any_of(table.begin(), table.end(), [&](std::string_view t) { return s.starts_with(t); });
}

// Templates and samples are checked in on purpose and hold placeholders, not secrets.
constexpr std::array NEVER_SECRET_ENDINGS{".example"sv, ".sample"sv, ".template"sv, ".dist"sv};
constexpr std::array KEY_ENDINGS{".pem"sv, ".key"sv,  ".p12"sv,  ".pfx"sv, ".jks"sv,
                                 ".keystore"sv, ".ppk"sv, ".kdbx"sv, ".gpg"sv, ".asc"sv};
constexpr std::array KEY_PAIR_PREFIXES{"id_rsa"sv, "id_dsa"sv, "id_ecdsa"sv, "id_ed25519"sv};
// Whole names only. The dotted ones must be listed, because a tail such as "netrc" is not in
// CONFIG_TAILS and would end the later stem check with false.
constexpr std::array SECRET_NAMES{".netrc"sv, ".npmrc"sv, ".pypirc"sv, ".pgpass"sv, ".htpasswd"sv,
                                  "credentials"sv};
// Found anywhere in the stem, so "credential" also covers "credentials" and "my-credentials". The
// match is literal, hence one entry for each spelling of the service account word.
constexpr std::array SECRET_STEM_WORDS{"credential"sv, "secret"sv, "service-account"sv,
                                       "service_account"sv, "serviceaccount"sv};
// A secret word in the stem only counts for configuration-like files, not for source code
// (secret.go, secrets_test.py).
constexpr std::array CONFIG_TAILS{"yml"sv, "yaml"sv, "json"sv, "toml"sv, "ini"sv,
                                  "txt"sv, "cfg"sv,  "xml"sv,  "conf"sv, "properties"sv};

constexpr std::array SKIPPED_DIRS{"out"sv,      "dist"sv,        "venv"sv,         "build"sv,
                                  "target"sv,   "vendor"sv,      "coverage"sv,     "__pycache__"sv,
                                  "node_modules"sv, "bower_components"sv, ".venv"sv};

constexpr std::array MACHINE_OUTPUT_NAMES{"go.sum"sv,        "yarn.lock"sv,         "bun.lockb"sv,
                                          "cargo.lock"sv,    "poetry.lock"sv,       "gemfile.lock"sv,
                                          "pipfile.lock"sv,  "composer.lock"sv,     "pnpm-lock.yaml"sv,
                                          "package-lock.json"sv, "npm-shrinkwrap.json"sv};

constexpr std::array MEDIA_EXTENSIONS{
    // images
    "png"sv, "jpg"sv, "jpeg"sv, "gif"sv, "bmp"sv, "tif"sv, "tiff"sv, "webp"sv, "ico"sv, "icns"sv,
    "svg"sv, "heic"sv, "heif"sv, "psd"sv, "ai"sv, "eps"sv, "raw"sv, "cr2"sv, "nef"sv, "avif"sv,
    // audio
    "mp3"sv, "wav"sv, "flac"sv, "aac"sv, "ogg"sv, "oga"sv, "m4a"sv, "wma"sv, "aiff"sv, "opus"sv,
    "mid"sv, "midi"sv,
    // video
    "mp4"sv, "mov"sv, "avi"sv, "mkv"sv, "webm"sv, "wmv"sv, "flv"sv, "m4v"sv, "mpg"sv, "mpeg"sv,
    "3gp"sv,
    // documents
    "pdf"sv, "doc"sv, "docx"sv, "xls"sv, "xlsx"sv, "ppt"sv, "pptx"sv, "odt"sv, "ods"sv, "odp"sv,
    "key"sv, "numbers"sv, "pages"sv, "rtf"sv,
    // archives and disk images
    "zip"sv, "tar"sv, "gz"sv, "tgz"sv, "bz2"sv, "xz"sv, "7z"sv, "rar"sv, "zst"sv, "iso"sv, "dmg"sv,
    // executables, libraries and compiled code
    "exe"sv, "dll"sv, "so"sv, "dylib"sv, "a"sv, "o"sv, "obj"sv, "class"sv, "jar"sv, "pyc"sv,
    "wasm"sv,
    // fonts
    "ttf"sv, "otf"sv, "woff"sv, "woff2"sv,
    // databases
    "sqlite"sv,
};
// The array sizes are deduced from the lists, so adding or removing an entry must change the
// number here too or the build stops.
static_assert(MEDIA_EXTENSIONS.size() == 84);
static_assert(SKIPPED_DIRS.size() == 11);
static_assert(MACHINE_OUTPUT_NAMES.size() == 11);

}  // namespace

bool is_secret_file(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  const std::string_view n = lower;
  // Must stay ahead of the other rules: ".env.example" also starts with ".env." and would count as
  // secret below.
  if (ends_with_any(n, NEVER_SECRET_ENDINGS)) return false;
  if (n == ".env" || n.starts_with(".env.") || n.ends_with(".env")) return true;
  if (ends_with_any(n, KEY_ENDINGS)) return true;
  if (starts_with_any(n, KEY_PAIR_PREFIXES)) return true;
  if (one_of(n, SECRET_NAMES)) return true;

  const size_t last_dot = n.rfind('.');
  // The tail runs from the last dot and the stem ends at the first: "client_secret.prod.json" has
  // tail "json" and stem "client_secret", so it is secret, while "secret.go" stops here. A name
  // with no dot, or with nothing after its last one, goes straight to the stem check.
  if (last_dot != std::string_view::npos) {
    const std::string_view tail = n.substr(last_dot + 1);
    if (!tail.empty() && !one_of(tail, CONFIG_TAILS)) return false;
  }
  const std::string_view stem = n.substr(0, n.find('.'));
  return std::any_of(SECRET_STEM_WORDS.begin(), SECRET_STEM_WORDS.end(),
                     [&](std::string_view w) { return stem.find(w) != std::string_view::npos; });
}

bool is_skipped_dir(std::string_view name) { return one_of(name, SKIPPED_DIRS); }

bool is_machine_output(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  const std::string_view n = lower;
  // The ".lock" ending already covers names such as "yarn.lock"; the table is needed for the likes
  // of "go.sum", "bun.lockb" and "package-lock.json".
  return one_of(n, MACHINE_OUTPUT_NAMES) || n.ends_with(".lock") || n.ends_with(".map");
}

bool is_media_or_binary(std::string_view name) {
  const size_t dot = name.rfind('.');
  // Without this return, npos + 1 would wrap to 0 and the whole name would be taken as the
  // extension, so a file called just "key" would match.
  if (dot == std::string_view::npos) return false;
  return one_of(std::string_view(text::ascii_lower(name.substr(dot + 1))), MEDIA_EXTENSIONS);
}

}  // namespace filters
