#pragma once
// One file's graph elements: its file node, line-window chunks, documentation sections, and
// the symbols of its grammar.

#include <string>
#include <string_view>
#include <vector>

#include "extract/symbols.hpp"
#include "lang/lang.hpp"
#include "model/model.hpp"

namespace extract {

// The file's elements in their fixed order: file node, chunks, sections, symbols. `digest` is the
// 64 hex digits of the file's BLAKE3 hash. Never fails.
FileExtraction extract_file(lang::Lang lang, std::string_view bytes, std::string_view repo_id,
                            std::string_view rel_path, std::string_view digest);

// The file's text split into lines (line feeds and a carriage return before one removed; a
// final line feed starts no line). `text` must outlive the result.
std::vector<std::string_view> split_lines(std::string_view text);

// Chunk nodes over windows of `window` lines that share `overlap` lines, each followed by its
// DEFINES edge from the file.
void emit_chunks(const std::vector<std::string_view>& lines, std::string_view file_id,
                 std::string_view rel_path, const char* lang_name, uint64_t window, uint64_t overlap,
                 std::vector<model::Element>& out);

}  // namespace extract
