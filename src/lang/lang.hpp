#pragma once
// The languages the extractor knows, their wire names and grammars, and detection from a path
// and, for a few ambiguous extensions, from the file's first bytes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lang {

// Fixed ordinals: they index the per-language tables and never change. The rows of
// lang/languages.def, in their order.
enum class Lang : uint8_t {
#define QV_LANG(e, ...) e,
#include "lang/languages.def"
#undef QV_LANG
};

inline constexpr int LANG_COUNT = static_cast<int>(Lang::Text) + 1;
// Values below this one are parsed with a grammar; the rest pass through.
inline constexpr int FIRST_PASSTHROUGH = static_cast<int>(Lang::Markdown);

inline constexpr int ordinal(Lang l) { return static_cast<int>(l); }

// The wire name stored in the `lang` property.
const char* name(Lang l);

// The symbol of the language's grammar entry point ("tree_sitter_bash" for shell), or nullptr for
// a pass-through language. Verilog and SystemVerilog share one.
const char* entry_point(Lang l);

// The language of a file by its name and, for .h, .m, .pl and .d, by its first bytes.
std::optional<Lang> from_path(const std::filesystem::path& path);

// A language found as from_path finds it, except that for .h, .m and .pl (always some language)
// the choice that the first bytes make is left open: `lang` is then the name's default (C,
// MATLAB, Perl) and `by_content` is set. A caller that reads the whole file anyway decides it
// from those bytes instead of reading the file twice.
struct Detection {
  Lang lang;
  bool by_content = false;
};
std::optional<Detection> detect(const std::filesystem::path& path);
// The same for the file at `path` whose last component is `name`, for a caller that has both as
// text: the path is parsed only for the few names whose content decides.
std::optional<Detection> detect_named(std::string_view name, std::string_view path);

// The language of a detection: decided by the file's first bytes when it is still open (only the
// first 8192 bytes of `bytes` count, so the whole file will do).
Lang resolve(const Detection& d, std::string_view bytes);
// The same, reading the first bytes of the file at `path` when they are needed.
Lang resolve_file(const Detection& d, const std::filesystem::path& path);

// The extensions by which the upload indexes universe paths: those of every row marked as
// source and every extension decided by content; lower-case, without the dot, sorted in byte order.
const std::vector<std::string_view>& source_extensions();

// "d" when the file looks like D source, else none.
std::optional<Lang> sniff_dot_d(const std::filesystem::path& path);

// "text" for small, NUL-free UTF-8 files whose names are not media, machine output or secrets.
std::optional<Lang> sniff_text(const std::filesystem::path& path);

// The first (at most 8192) bytes of a regular file as lossy UTF-8; none when it cannot be read.
// Never opens anything but a regular file (a FIFO would block the caller for ever).
std::optional<std::string> peek(const std::filesystem::path& path);

}  // namespace lang
