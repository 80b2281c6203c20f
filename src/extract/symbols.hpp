#pragma once
// What extracting one file yields, and the symbol-extraction step that fills it.

#include <tree_sitter/api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extract/budget.hpp"
#include "lang/lang.hpp"
#include "model/model.hpp"

namespace extract {

// One function definition found in a file.
struct FuncDef {
  std::string name;
  std::string id;
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;  // exclusive
};

// One call expression: the called name and where its name node starts.
struct CallSite {
  std::string name;
  uint64_t start_byte = 0;
};

// Everything one file's extraction yields.
struct FileExtraction {
  std::vector<model::Element> elements;
  std::vector<FuncDef> funcs;
  std::vector<CallSite> calls;
  std::string file_id;
};

// What the `source` snippets of one file's symbols may carry together, per byte of the file: a
// file of nested functions would otherwise repeat most of itself once per function. Snippets past
// the allowance are cut (to nothing once it is spent), in the order the elements are emitted.
inline constexpr uint64_t SOURCE_BYTES_PER_BYTE = 4;

// The parse that symbol extraction makes of a file: a Go file without the interiors of its data
// tables (extract/data_tables.hpp), parsed whole again when that parse has errors. Null when the
// budget ran out or the parse failed, as budget::parse.
TSTree* parse_for_symbols(lang::Lang lang, TSParser* parser, std::string_view bytes, budget::Meter& meter);

// Parses `bytes` with the language's grammar and appends the function, class, constant, default
// and import elements, function definitions and call sites. Does nothing for a language without
// a compiled grammar. Uses this thread's own parser and the shared compiled query, or the
// language's direct walk of the tree where it has one. When the file's parse budget
// (extract/budget.hpp) runs out it appends nothing, logs one line naming the file and returns
// false.
bool extract_symbols(lang::Lang lang, std::string_view bytes, std::string_view repo_id,
                     std::string_view rel_path, std::string_view file_id,
                     std::vector<model::Element>& elements, std::vector<FuncDef>& funcs,
                     std::vector<CallSite>& calls);

}  // namespace extract
