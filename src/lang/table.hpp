#pragma once
// The data behind language detection (internal to module lang), built from lang/languages.def.

#include <cstddef>
#include <string_view>
#include <vector>

#include "lang/lang.hpp"

namespace lang::table {

struct LangInfo {
  const char* name;         // wire name
  const char* entry_point;  // grammar symbol, nullptr for pass-through languages
};

struct ExtEntry {
  std::string_view ext;  // lower-case, without the dot
  Lang lang;
};

struct NameEntry {
  std::string_view name;
  Lang lang;
};

extern const LangInfo LANGS[LANG_COUNT];
// In row order; the extensions decided by content are not among them.
const std::vector<ExtEntry>& extensions();
// The extensions decided by content, each with the language it defaults to.
const std::vector<ExtEntry>& content_extensions();
const std::vector<NameEntry>& exact_names();

}  // namespace lang::table
