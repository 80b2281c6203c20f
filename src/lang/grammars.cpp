// Which grammar entry points this build links. The list is generated at configure time from the
// grammars that the pinned packages provide; languages missing from it have no grammar here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lang/grammars.hpp"
#include "qv_grammar_entries.h"

extern "C" {
#define QV_DECLARE_ENTRY(sym) const TSLanguage* sym(void);
QV_GRAMMAR_ENTRIES(QV_DECLARE_ENTRY)
#undef QV_DECLARE_ENTRY
}

namespace lang {

namespace {

using EntryFn = const TSLanguage* (*)(void);

struct Entry {
  const char* symbol;
  EntryFn fn;
};

#define QV_ENTRY_ROW(sym) {#sym, &sym},
// The trailing sentinel keeps the array non-empty when no grammar is linked.
const Entry ENTRIES[] = {QV_GRAMMAR_ENTRIES(QV_ENTRY_ROW){nullptr, nullptr}};
#undef QV_ENTRY_ROW

EntryFn find_entry(const char* symbol) {
  if (!symbol) return nullptr;
  for (const auto& e : ENTRIES)
    if (e.symbol && std::strcmp(e.symbol, symbol) == 0) return e.fn;
  return nullptr;
}

struct Resolved {
  const TSLanguage* langs[FIRST_PASSTHROUGH] = {};
  Resolved() {
    for (int i = 0; i < FIRST_PASSTHROUGH; ++i)
      if (EntryFn fn = find_entry(entry_point(static_cast<Lang>(i)))) langs[i] = fn();
  }
};

const Resolved& resolved() {
  static const Resolved r;
  return r;
}

}  // namespace

const TSLanguage* language(Lang l) {
  int i = ordinal(l);
  if (i >= FIRST_PASSTHROUGH) {
    std::fprintf(stderr, "passthrough lang %s has no tree-sitter grammar\n", name(l));
    std::abort();
  }
  return resolved().langs[i];
}

bool has_grammar(Lang l) {
  int i = ordinal(l);
  return i < FIRST_PASSTHROUGH && resolved().langs[i] != nullptr;
}

}  // namespace lang
