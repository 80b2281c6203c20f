#pragma once
// The embedded symbol query text of every language with a grammar.

#include <string_view>

#include "lang/lang.hpp"

namespace lang {

// The language's query text ("typescript" and "tsx" share one, as do "verilog" and
// "systemverilog"). Asking for a pass-through language (markdown, json, yaml, text) stops the
// program with "passthrough lang {} has no .scm query".
std::string_view query_source(Lang l);

// The texts themselves, one per grammar family, defined in the data files under lang/queries/
// (NONE, the empty text, for the pass-through rows).
namespace query_text {
#define QV_LANG(e, wire, entry, query, ...) extern const std::string_view query;
#include "lang/languages.def"
#undef QV_LANG
}  // namespace query_text

}  // namespace lang
