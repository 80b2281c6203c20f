// Per-thread parsers and the process-wide compiled queries, one of each per language.

#include "extract/tooling.hpp"
#include "extract/tree_walk.hpp"
#include "extract/pool.hpp"
#include "lang/grammars.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace extract {

thread_local Tooling TOOLING;

namespace {
// The grammar ABI versions this program accepts, whatever else the runtime could load.
constexpr uint32_t MIN_ABI = 13;
constexpr uint32_t MAX_ABI = 15;
}  // namespace

const Query* shared_query(lang::Lang l) {
  // Kept to the end of the process: a worker thread may still be finishing a file while static
  // objects are destroyed at exit.
  static std::array<std::once_flag, lang::FIRST_PASSTHROUGH> once;
  static std::array<const Query*, lang::FIRST_PASSTHROUGH> compiled{};
  int i = lang::ordinal(l);
  if (i >= lang::FIRST_PASSTHROUGH || !lang::language(l)) return nullptr;
  std::call_once(once[i], [&] { compiled[i] = query(l).release(); });
  return compiled[i];
}

Tools::~Tools() {
  if (parser) ts_parser_delete(parser);
}

Tooling::~Tooling() { clear(); }

void Tooling::clear() {
  for (auto& t : by_lang_) t.reset();
  if (cursor_) ts_query_cursor_delete(cursor_);
  cursor_ = nullptr;
}

void release_tools() {
  pool::on_each_thread([] { TOOLING.clear(); }, std::chrono::milliseconds(200));
}

Tools* Tooling::get(lang::Lang l) {
  int i = lang::ordinal(l);
  if (i >= lang::FIRST_PASSTHROUGH) return nullptr;
  if (by_lang_[i]) return by_lang_[i].get();
  const TSLanguage* grammar = lang::language(l);
  if (!grammar) return nullptr;
  uint32_t abi = ts_language_abi_version(grammar);
  auto tools = std::make_unique<Tools>();
  tools->parser = ts_parser_new();
  if (abi < MIN_ABI || abi > MAX_ABI ||
      !ts_parser_set_language(tools->parser, grammar)) {
    std::fprintf(stderr, "grammar/version mismatch\n");
    std::abort();
  }
  // A language read by a direct walk never runs its query: compiling it would only cost time.
  if (!has_tree_walk(l)) tools->query = shared_query(l);
  by_lang_[i] = std::move(tools);
  return by_lang_[i].get();
}

TSQueryCursor* Tooling::cursor() {
  if (!cursor_) cursor_ = ts_query_cursor_new();
  return cursor_;
}

size_t Tooling::size() const {
  size_t n = 0;
  for (const auto& t : by_lang_) n += t != nullptr;
  return n;
}

}  // namespace extract
