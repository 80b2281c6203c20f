// The language tables, from the rows of lang/languages.def.
#include "lang/table.hpp"

#include <algorithm>

namespace lang::table {

namespace {

struct Row {
  Lang lang;
  bool source;
  std::string_view extensions, by_content, names;
};

// source_extensions indexes this array by ordinal, so the rows must stand in the order of Lang.
constexpr Row ROWS[] = {
#define QV_LANG(e, wire, entry, query, source, exts, content, names) {Lang::e, source, exts, content, names},
#include "lang/languages.def"
#undef QV_LANG
};

// Appends every blank-separated word of `words` to `out`.
template <class Entry>
void add_words(std::string_view words, Lang lang, std::vector<Entry>& out) {
  size_t i = 0;
  while (i < words.size()) {
    // Traced on "ts tsx": the words are [0,2) and [3,6). Two blanks in a row make end equal i, and
    // the empty word is skipped. The stored views point into the row's text and own nothing.
    size_t end = words.find(' ', i);
    if (end == std::string_view::npos) end = words.size();
    if (end > i) out.push_back({words.substr(i, end - i), lang});
    i = end + 1;
  }
}

// The member pointer picks which text column of Row to split, so one function fills all three
// lists.
template <class Entry>
std::vector<Entry> collect(std::string_view Row::*column) {
  std::vector<Entry> out;
  for (const Row& r : ROWS) add_words(r.*column, r.lang, out);
  return out;
}

}  // namespace

const LangInfo LANGS[LANG_COUNT] = {
#define QV_LANG(e, wire, entry, ...) {wire, entry},
#include "lang/languages.def"
#undef QV_LANG
};

const std::vector<ExtEntry>& extensions() {
  static const std::vector<ExtEntry> v = collect<ExtEntry>(&Row::extensions);
  return v;
}

const std::vector<ExtEntry>& content_extensions() {
  static const std::vector<ExtEntry> v = collect<ExtEntry>(&Row::by_content);
  return v;
}

const std::vector<NameEntry>& exact_names() {
  static const std::vector<NameEntry> v = collect<NameEntry>(&Row::names);
  return v;
}

}  // namespace lang::table

namespace lang {

// Built once, on first use. Extensions decided by content are added whatever their row's source
// flag says.
const std::vector<std::string_view>& source_extensions() {
  static const std::vector<std::string_view> v = [] {
    std::vector<std::string_view> out;
    for (const auto& e : table::extensions())
      if (table::ROWS[ordinal(e.lang)].source) out.push_back(e.ext);
    for (const auto& e : table::content_extensions()) out.push_back(e.ext);
    // unique drops only neighbouring duplicates, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return v;
}

}  // namespace lang
