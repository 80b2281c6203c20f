#include "bin/quorvane-sync/remote/transcript_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "bin/quorvane-sync/remote/transcripts.hpp"
#include "util/json.hpp"

namespace remote::transcripts {
namespace {

static_assert(sizeof(size_t) == sizeof(uint64_t), "block and item positions are 64-bit");

constexpr std::string_view NOT_A_REF = "not an image reference";
constexpr std::string_view GONE = "the image is no longer in this chat's transcript";
constexpr std::string_view NOT_SHOWABLE = "this kind of image cannot be shown on the web";
constexpr std::string_view TOO_LARGE = "the image is too large to show on the web";

// One field's number: ASCII digits, optionally after one "+", that fit 64 bits.
std::optional<uint64_t> field_number(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The open file closes on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes from `offset` to the first "\n" (kept) or the end of the file. None when the file
// cannot be read there, or when the line runs past `limit`.
std::optional<std::string> read_line_at(const std::filesystem::path& path, uint64_t offset, size_t limit) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
  Fd f{open_regular(path)};
  if (f.fd < 0) return std::nullopt;
  std::string line;
  char buf[8192];
  off_t at = static_cast<off_t>(offset);
  // One byte past the limit tells a line that ends there from one that goes on.
  while (line.size() <= limit) {
    const size_t want = std::min(sizeof buf, limit + 1 - line.size());
    ssize_t n = ::pread(f.fd, buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return line;
    std::string_view got(buf, static_cast<size_t>(n));
    if (size_t eol = got.find('\n'); eol != std::string_view::npos) {
      if (line.size() + eol + 1 > limit) return std::nullopt;
      line.append(got.substr(0, eol + 1));
      return line;
    }
    line.append(got);
    at += n;
  }
  return std::nullopt;
}

// Member `key` of an object, or nothing.
const qv::Json* member_of(const qv::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Position `pos` of an array, or the member of an object named by it in decimal, as a JSON
// pointer step reads it.
const qv::Json* step(const qv::Json* value, uint64_t pos) {
  if (!value) return nullptr;
  if (value->is_array()) return pos < value->size() ? &(*value)[static_cast<size_t>(pos)] : nullptr;
  return member_of(*value, std::to_string(pos));
}

}  // namespace

std::optional<ImageRef> parse_image_ref(std::string_view ref) {
  const size_t tilde = ref.find('~');
  if (tilde == std::string_view::npos || tilde == 0) return std::nullopt;
  ImageRef out;
  out.line_key = std::string(ref.substr(0, tilde));
  std::optional<uint64_t> offset, block;
  std::string_view rest = ref.substr(tilde + 1);
  while (true) {
    const size_t next = rest.find('~');
    const std::string_view field = rest.substr(0, next);
    if (field.empty()) return std::nullopt;
    auto number = field_number(field.substr(1));
    if (!number) return std::nullopt;
    switch (field.front()) {
      case 'o': offset = number; break;
      case 'b': block = number; break;
      case 'c': out.item = number; break;
      default: return std::nullopt;
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  if (!offset || !block) return std::nullopt;
  out.offset = *offset;
  out.block = *block;
  return out;
}

qv::Result<Image> read_image(const std::filesystem::path& transcript, std::string_view ref_text,
                             const ImageLimits& limits) {
  auto ref = parse_image_ref(ref_text);
  if (!ref) return qv::fail(std::string(NOT_A_REF));
  auto text = read_line_at(transcript, ref->offset, limits.line);
  if (!text) return qv::fail(std::string(GONE));
  auto line = json::parse_bounded(*text);
  if (!line.ok()) return qv::fail(std::string(GONE));
  // Another line now at that offset (the transcript was rewritten) is not the one referred to.
  if (line_key(*line, ref->offset) != ref->line_key) return qv::fail(std::string(GONE));
  const qv::Json* message = member_of(*line, "message");
  const qv::Json* taken = step(message ? member_of(*message, "content") : nullptr, ref->block);
  if (taken && ref->item) {
    const qv::Json* inner = member_of(*taken, "content");
    taken = inner && inner->is_array() ? step(inner, *ref->item) : nullptr;
  }
  if (!taken) return qv::fail(std::string(GONE));
  const qv::Json* type = member_of(*taken, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "image") return qv::fail(std::string(GONE));
  auto descriptor = image_ref(ref->line_key, ref->offset, ref->block, ref->item, *taken);
  if (!descriptor) return qv::fail(std::string(NOT_SHOWABLE));
  Image image;
  const qv::Json* source = member_of(*taken, "source");
  const qv::Json* data = source ? member_of(*source, "data") : nullptr;
  if (data && data->is_string()) {
    if (data->get_ref<const std::string&>().size() > limits.data) return qv::fail(std::string(TOO_LARGE));
    image.data = data->get<std::string>();
  }
  if (auto media = json::get_string(*descriptor, "media_type")) image.media_type = *media;
  return image;
}

}  // namespace remote::transcripts
