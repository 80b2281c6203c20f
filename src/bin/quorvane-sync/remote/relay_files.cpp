// The relay's view of the file system: the scan for transcripts, where a new one is relayed
// from, and the offsets file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "bin/quorvane-sync/remote/relay.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace remote::transcripts {

namespace {

using std::chrono::system_clock;

system_clock::time_point mtime_of(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since));
}

}  // namespace

std::optional<size_t> pread_full(int fd, char* buf, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

namespace {

constexpr char HEX[] = "0123456789abcdef";

}  // namespace

std::vector<Candidate> scan(const fs::path& agent_home, system_clock::time_point now) {
  std::vector<Candidate> out;
  std::error_code ec;
  fs::directory_iterator projects(agent_home / ".claude" / "projects", ec);
  if (ec) return out;
  for (; projects != fs::directory_iterator(); projects.increment(ec)) {
    if (ec) break;
    std::error_code inner_ec;
    fs::directory_iterator files(projects->path(), inner_ec);
    if (inner_ec) continue;
    for (; files != fs::directory_iterator(); files.increment(inner_ec)) {
      if (inner_ec) break;
      const fs::path& path = files->path();
      if (path.extension() != ".jsonl") continue;
      if (!session_id_of(path)) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      const auto mtime = mtime_of(st);
      const auto age = mtime > now ? system_clock::duration::zero() : now - mtime;
      if (age > MAX_AGE) continue;
      out.push_back({path, mtime, static_cast<uint64_t>(st.st_size)});
    }
  }
  return out;
}

void sort_candidates(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
}

uint64_t start_position(const fs::path& path, uint64_t size) {
  if (size <= TAIL_BYTES) return 0;
  const uint64_t from = size - TAIL_BYTES;
  int fd = open_regular(path);
  if (fd < 0) return from;
  std::string block(65536, '\0');
  uint64_t at = from;
  for (;;) {
    auto got = pread_full(fd, block.data(), block.size(), at);
    if (!got || *got == 0) break;
    const auto nl = std::string_view(block.data(), *got).find('\n');
    if (nl != std::string_view::npos) {
      at += nl + 1;
      break;
    }
    at += *got;
  }
  ::close(fd);
  return at;
}

std::string offsets_key(const fs::path& path) {
  const std::string& bytes = path.native();
  if (utf8::valid(bytes) && bytes.find('\0') == std::string::npos) return bytes;
  std::string key(1, '\0');
  for (unsigned char c : bytes) {
    key.push_back(HEX[c >> 4]);
    key.push_back(HEX[c & 15]);
  }
  return key;
}

fs::path path_of_offsets_key(std::string_view key) {
  if (key.empty() || key[0] != '\0' || key.size() % 2 == 0) return fs::path(std::string(key));
  std::string bytes;
  for (size_t i = 1; i + 1 < key.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(key.data() + i, key.data() + i + 2, v, 16);
    if (ec != std::errc() || p != key.data() + i + 2) return fs::path(std::string(key));
    bytes.push_back(static_cast<char>(v));
  }
  return fs::path(bytes);
}

std::string offsets_text(const Files& files) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, state] : files) {
    if (!state.offset) continue;
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, offsets_key(path));
    out.push_back(':');
    out += std::to_string(*state.offset);
  }
  out.push_back('}');
  return out;
}

Files offsets_from_text(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->is_object()) return {};
  Files files;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_number_unsigned()) return {};
    files[path_of_offsets_key(key)].offset = value.get<uint64_t>();
  }
  return files;
}

Files load_offsets(const fs::path& state_path) {
  auto text = files::read_file(state_path);
  return text.ok() ? offsets_from_text(*text) : Files{};
}

bool save_offsets(const fs::path& state_path, const Files& files) {
  std::error_code ec;
  fs::create_directories(state_path.parent_path(), ec);
  fs::path tmp = state_path;
  tmp += ".tmp";
  const std::string text = offsets_text(files);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = files::write_all(fd, text).ok();
  // Flushed before the rename, so that a crash leaves the old offsets or the new ones, never an
  // empty file that would send the last part of every transcript again.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return false;
  return ::rename(tmp.c_str(), state_path.c_str()) == 0;
}

}  // namespace remote::transcripts
