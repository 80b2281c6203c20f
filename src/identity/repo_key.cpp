#include "identity/repo_key.hpp"

#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace repo_key {

namespace fs = std::filesystem;

namespace {

// An empty value would put every state file relative to the working directory, so it counts
// as unset like a missing one.
std::optional<std::string> usable_env(const char* name) {
  auto v = env::get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string new_uuid_v4() {
  uint8_t b[16];
  fsutil::secure_random(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = text::hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::optional<std::string> read_id(const fs::path& file) {
  auto content = fsutil::read_file(file);
  if (!content.ok() || !utf8::valid(*content)) return std::nullopt;
  const std::string_view id = text::trim(*content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace

fs::path home_dir() {
  if (auto h = usable_env("HOME")) return fs::path(*h);
  if (auto h = usable_env("USERPROFILE")) return fs::path(*h);
  return fs::path(".");
}

fs::path state_home() { return home_dir() / ".quorvane"; }

std::string machine_id() {
  const fs::path file = state_home() / "machine-id";
  if (auto id = read_id(file)) return *id;

  const std::string fresh = new_uuid_v4();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // A temporary unique to this writer, renamed into place: concurrent creators never
  // interleave their bytes, and the re-read below makes every one of them agree on the
  // id whose rename landed last.
  if (!fsutil::write_atomic(file, fresh).ok()) return fresh;
  if (auto id = read_id(file)) return *id;
  return fresh;
}

std::string canonical_key(const fs::path& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (real) return utf8::lossy(real.get());
  return utf8::lossy(path.native());
}

std::string dir_key(const fs::path& path) { return text::blake3_hex(canonical_key(path)).substr(0, 16); }

fs::path repo_state_root(const fs::path& path) { return state_home() / "repos" / dir_key(path) / "state"; }

fs::path repos_registry_path() { return state_home() / "sync-repos.json"; }

}  // namespace repo_key
