#pragma once
// Name filters for extraction: secret-looking names, machine output, media and binary files, and
// the dependency and build folders of plain folders. They read nothing from disk.

#include <string_view>

namespace filters {

bool is_secret_file(std::string_view name);
bool is_skipped_dir(std::string_view name);
bool is_machine_output(std::string_view name);
bool is_media_or_binary(std::string_view name);

}  // namespace filters
