/*
 * Settles whether a candidate file is extracted and as what language, running the tests in order
 * of cost. Name and path rules come first, then a `stat` for size in plain folders, then detection
 * by name, and sniffing the content only when no language claims the name. The first failed test
 * ends the run with no result. `ingestible` adds the final step of turning a detection into one
 * language.
 */
#include "extract/eligibility.hpp"

#include <sys/stat.h>

#include <string>

#include "filters/filters.hpp"
#include "util/utf8.hpp"

namespace extract {

namespace fs = std::filesystem;

namespace {

bool is_hidden(std::string_view segment) { return !segment.empty() && segment.front() == '.'; }

// Hidden names anywhere on the path, and dependency or build folders in plain folders.
bool path_excluded(std::string_view rel_path, bool plain_folder) {
  // Only segments followed by a separator are tested as folders: the last one is the file's own
  // name, so just the hidden test applies to it. Empty segments, as in "a//b", pass both tests.
  size_t start = 0;
  for (;;) {
    const size_t sep = rel_path.find_first_of("/\\", start);
    const bool last = sep == std::string_view::npos;
    const std::string_view segment = rel_path.substr(start, last ? std::string_view::npos : sep - start);
    if (is_hidden(segment)) return true;
    if (last) return false;
    if (plain_folder && filters::is_skipped_dir(segment)) return true;
    start = sep + 1;
  }
}

}  // namespace

std::optional<lang::Lang> ingestible(const fs::path& abs_path, std::string_view rel_path,
                                     bool plain_folder, bool include_ignored) {
  auto d = eligible(abs_path, rel_path, plain_folder, include_ignored);
  if (!d) return std::nullopt;
  return lang::resolve_file(*d, abs_path);
}

std::optional<lang::Detection> eligible(const fs::path& abs_path, std::string_view rel_path,
                                        bool plain_folder, bool include_ignored, bool content_known) {
  return eligible(abs_path.native(), rel_path, plain_folder, include_ignored, content_known);
}

std::optional<lang::Detection> eligible(const std::string& abs_path, std::string_view rel_path,
                                        bool plain_folder, bool include_ignored, bool content_known) {
  // The last component, as std::filesystem::path::filename() gives it.
  const size_t slash = abs_path.rfind('/');
  // A path ending in "/" gives an empty name here, which is rejected below.
  const std::string_view name = slash == std::string::npos ? std::string_view(abs_path)
                                                           : std::string_view(abs_path).substr(slash + 1);
  // No file on disk has an interior NUL in its path; the system calls would look at the file
  // named by the part before it instead.
  if (abs_path.find('\0') != std::string::npos) return std::nullopt;
  if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) return std::nullopt;
  if (filters::is_secret_file(name)) return std::nullopt;
  if (filters::is_machine_output(name)) return std::nullopt;
  if (!include_ignored && path_excluded(rel_path, plain_folder)) return std::nullopt;
  if (plain_folder && !content_known) {
    struct stat st {};
    // A file that cannot be looked up is not eligible; one of exactly 2097152 bytes still is.
    if (::stat(abs_path.c_str(), &st) != 0) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) > PLAIN_FOLDER_MAX_BYTES) return std::nullopt;
  }
  if (auto d = lang::detect_named(name, abs_path)) return d;
  if (content_known) {
    // No sniffing happens on this branch, so the name alone must rule out binary files.
    if (filters::is_media_or_binary(name)) return std::nullopt;
    return lang::Detection{lang::Lang::Text};
  }
  if (auto l = lang::sniff_text(fs::path(abs_path))) return lang::Detection{*l};
  return std::nullopt;
}

}  // namespace extract
