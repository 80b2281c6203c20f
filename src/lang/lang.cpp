#include "lang/lang.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string_view>

#include "filters/filters.hpp"
#include "lang/table.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace lang {

namespace {

constexpr size_t PEEK_BYTES = 8192;
constexpr uint64_t TEXT_MAX_BYTES = 524288;

// The last component of a path as raw bytes, or none when it is not a normal name (a root, ".",
// ".."). A trailing separator or "." refers to the component before it.
std::optional<std::string> file_name(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (int guard = 0; guard < 64; ++guard) {
    std::string name = p.filename().native();
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") return name;
    if (!p.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
  return std::nullopt;
}

// Reads at most `max` bytes of a regular file with one read call (retried only on EINTR).
// Anything but a regular file is never opened: a FIFO or a device named like a source file
// would block the caller or have side effects. O_NONBLOCK guards the window between the stat
// and the open, and the fstat afterwards catches a swap in that window.
std::optional<std::string> read_head(const std::string& native, size_t max,
                                     uint64_t min_size = 0, uint64_t max_size = UINT64_MAX) {
  if (native.find('\0') != std::string::npos) return std::nullopt;
  struct stat st;
  if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto size = static_cast<uint64_t>(st.st_size);
  if (size < min_size || size > max_size) return std::nullopt;
  int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat fst;
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string buf(max, '\0');
  ssize_t n;
  do {
    n = ::read(fd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

std::optional<Lang> by_extension(std::string_view ext) {
  std::string lower = text::ascii_lower(ext);
  for (const auto& e : table::extensions()) {
    if (e.ext == lower) return e.lang;
  }
  return std::nullopt;
}

// What the first bytes of a .h file say: Objective-C, C++ or else C.
Lang header_lang(std::string_view head) {
  if (contains_any(head, {"@interface", "@implementation", "@protocol", "#import"})) return Lang::Objectivec;
  if (contains_any(head, {"template<", "template <", "namespace ", "class ", "public:", "private:",
                          "protected:", "::", "std::", "constexpr", "nullptr"}))
    return Lang::Cpp;
  return Lang::C;
}

// .m: Objective-C or else MATLAB.
Lang dot_m_lang(std::string_view head) {
  if (contains_any(head, {"#import", "@interface", "@implementation", "@end", "#include"})) return Lang::Objectivec;
  return Lang::Matlab;
}

// .pl: Prolog or else Perl.
Lang dot_pl_lang(std::string_view head) {
  return head.find(":-") != std::string_view::npos ? Lang::Prolog : Lang::Perl;
}

}  // namespace

const char* name(Lang l) { return table::LANGS[ordinal(l)].name; }

const char* entry_point(Lang l) { return table::LANGS[ordinal(l)].entry_point; }

std::optional<Lang> from_path(const std::filesystem::path& path) {
  auto d = detect(path);
  if (!d) return std::nullopt;
  return resolve_file(*d, path);
}

Lang resolve(const Detection& d, std::string_view bytes) {
  if (!d.by_content) return d.lang;
  // The markers are ASCII, so raw bytes and their lossy decoding give the same answer.
  const std::string_view head = bytes.substr(0, PEEK_BYTES);
  switch (d.lang) {
    case Lang::C: return header_lang(head);
    case Lang::Matlab: return dot_m_lang(head);
    case Lang::Perl: return dot_pl_lang(head);
    default: return d.lang;
  }
}

Lang resolve_file(const Detection& d, const std::filesystem::path& path) {
  if (!d.by_content) return d.lang;
  // A file that cannot be read keeps the name's default.
  auto head = read_head(path.native(), PEEK_BYTES);
  return resolve(d, head ? std::string_view(*head) : std::string_view());
}

std::optional<Detection> detect(const std::filesystem::path& path) {
  auto fname = file_name(path);
  if (!fname) return std::nullopt;
  return detect_named(*fname, path.native());
}

std::optional<Detection> detect_named(std::string_view name, std::string_view path) {
  if (utf8::valid(name)) {
    for (const auto& e : table::exact_names())
      if (e.name == name) return Detection{e.lang};
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !utf8::valid(ext)) return std::nullopt;
  if (ext.size() <= 2) {
    std::string lower = text::ascii_lower(ext);
    for (const auto& e : table::content_extensions()) {
      if (e.ext != lower) continue;
      // A .d file is D or nothing; the others are always some language.
      if (e.lang != Lang::D) return Detection{e.lang, true};
      if (auto d = sniff_dot_d(std::filesystem::path(path))) return Detection{*d};
      return std::nullopt;
    }
  }
  if (auto l = by_extension(ext)) return Detection{*l};
  return std::nullopt;
}

std::optional<Lang> sniff_dot_d(const std::filesystem::path& path) {
  auto text = peek(path);
  if (!text) return std::nullopt;
  for (auto line : text::split(*text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim_unicode(line).empty()) continue;
    if (text::trim_start_unicode(line).starts_with('#')) return std::nullopt;
    break;
  }
  if (contains_any(*text, {"module ", "import ", "void main", "unittest", "@safe", "@nogc",
                           "pragma(", "alias ", "struct ", "class ", "template "}))
    return Lang::D;
  return std::nullopt;
}

std::optional<std::string> peek(const std::filesystem::path& path) {
  auto bytes = read_head(path.native(), PEEK_BYTES);
  if (!bytes) return std::nullopt;
  return utf8::lossy(*bytes);
}

std::optional<Lang> sniff_text(const std::filesystem::path& path) {
  auto fname = file_name(path);
  if (!fname || !utf8::valid(*fname)) return std::nullopt;
  if (filters::is_media_or_binary(*fname) || filters::is_machine_output(*fname) ||
      filters::is_secret_file(*fname))
    return std::nullopt;
  auto bytes = read_head(path.native(), PEEK_BYTES, 1, TEXT_MAX_BYTES);
  if (!bytes) return std::nullopt;
  std::string_view sample = *bytes;
  if (sample.find('\0') != std::string_view::npos) return std::nullopt;
  // The sample may end in the middle of a character of a longer file.
  if (utf8::valid(sample) || utf8::cut_at_end(sample)) return Lang::Text;
  return std::nullopt;
}

}  // namespace lang
