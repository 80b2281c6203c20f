#pragma once
// Call resolution across the files of one pass.

#include <vector>

#include "model/model.hpp"
#include "symbols/symbols.hpp"

namespace extract {

// CALLS edges for call sites whose name has exactly one definition among the files of the pass.
std::vector<model::Element> resolve_calls(const std::vector<FileExtraction>& files);

}  // namespace extract
