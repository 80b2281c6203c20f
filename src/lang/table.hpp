#pragma once
// The data behind language detection (internal to module lang).

#include <cstddef>
#include <string_view>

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
extern const ExtEntry EXTENSIONS[];
extern const size_t EXTENSION_COUNT;
extern const NameEntry EXACT_NAMES[];
extern const size_t EXACT_NAME_COUNT;

}  // namespace lang::table
