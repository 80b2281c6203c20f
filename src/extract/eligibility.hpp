#pragma once
// The one eligibility test both repository passes apply to every candidate file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "lang/lang.hpp"

namespace extract {

// Plain folders may not hold files larger than this.
inline constexpr uint64_t PLAIN_FOLDER_MAX_BYTES = 2097152;

// The language to extract the file with, or none when the file is not eligible.
std::optional<lang::Lang> ingestible(const std::filesystem::path& abs_path, std::string_view rel_path,
                                     bool plain_folder, bool include_ignored);

// The same test, with the choice that the first bytes of .h, .m and .pl files make left to the
// caller that reads the file (see lang::detect). With `content_known` the file is one that an
// earlier pass found eligible and that has not changed since (the stat cache says so): the path
// rules still apply, but the checks that look at the file (its size in a plain folder, the
// sniffing of a name no language claims, which then counts as text) are taken as passed.
std::optional<lang::Detection> eligible(const std::filesystem::path& abs_path, std::string_view rel_path,
                                        bool plain_folder, bool include_ignored, bool content_known = false);
// The same for a path as text (a walk's entry), parsed into a std::filesystem::path only when the
// file must be looked into.
std::optional<lang::Detection> eligible(const std::string& abs_path, std::string_view rel_path,
                                        bool plain_folder, bool include_ignored, bool content_known = false);

}  // namespace extract
