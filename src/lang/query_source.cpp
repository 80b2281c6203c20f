/*
 * Looks up a language's query text by ordinal in an array of pointers with one entry per
 * languages.def row; the rows must therefore follow the Lang ordinals, pass-through languages
 * last.
 */
#include "lang/query_source.hpp"

#include <cstdio>
#include <cstdlib>

namespace lang {

namespace query_text {
const std::string_view NONE;
}  // namespace query_text

namespace {
const std::string_view* const QUERIES[LANG_COUNT] = {
#define QV_LANG(e, wire, entry, query, ...) &query_text::query,
#include "lang/languages.def"
#undef QV_LANG
};
}  // namespace

std::string_view query_source(Lang l) {
  if (ordinal(l) < FIRST_PASSTHROUGH) return *QUERIES[ordinal(l)];
  std::fprintf(stderr, "passthrough lang %s has no .scm query\n", name(l));
  std::abort();
}

}  // namespace lang
