#pragma once
// Eligibility of files for extraction: secret-looking names, machine output, media and binary
// files, dependency and build folders of plain folders, and the size cap.

#include <filesystem>
#include <optional>
#include <string_view>

#include "lang/lang.hpp"

namespace filters {

bool is_secret_file(std::string_view name);
bool is_skipped_dir(std::string_view name);
bool is_machine_output(std::string_view name);
bool is_media_or_binary(std::string_view name);

}  // namespace filters

namespace extract {

// Plain folders may not hold files larger than this.
inline constexpr uint64_t PLAIN_FOLDER_MAX_BYTES = 2097152;

// The language to extract the file with, or none when the file is not eligible.
std::optional<lang::Lang> ingestible(const std::filesystem::path& abs_path, std::string_view rel_path,
                                     bool plain_folder, bool include_ignored);

}  // namespace extract
