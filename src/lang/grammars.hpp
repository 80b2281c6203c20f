#pragma once
// The tree-sitter grammars compiled into this build, by language.

#include "lang/lang.hpp"

struct TSLanguage;

namespace lang {

// The grammar of the language, or nullptr when no grammar for it is compiled into this build.
// Asking for a pass-through language (markdown, json, yaml, text) is a programming error that
// ends the process.
const TSLanguage* language(Lang l);

// True when a grammar for the language is compiled into this build.
bool has_grammar(Lang l);

}  // namespace lang
