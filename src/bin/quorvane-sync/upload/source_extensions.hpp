#pragma once
// The file extensions by which the universe paths of an upload are indexed.

#include <string_view>
#include <vector>

namespace ingest {

// Lower-case extensions (without the dot) by which universe paths are indexed, sorted.
extern const std::vector<std::string_view> SOURCE_EXTENSIONS;

}  // namespace ingest
