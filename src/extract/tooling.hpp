#pragma once
// Parsing tools of symbol extraction. Each thread keeps its own parser per language (a parser
// holds the state of one parse) and one query cursor; the compiled queries are built once per
// process and shared, since a compiled query is only read while cursors run over it.

#include <tree_sitter/api.h>

#include <array>
#include <memory>

#include "extract/query.hpp"
#include "lang/lang.hpp"

namespace extract {

// The language's compiled query, built on the first call of any thread and shared by all; nullptr
// when the build has no grammar for the language. A text that does not compile stops the program.
const Query* shared_query(lang::Lang l);

// A parser of this thread set to the language's grammar, and the language's shared query (none
// for a language whose symbols come from a direct walk, extract/tree_walk.hpp).
struct Tools {
  TSParser* parser = nullptr;
  const Query* query = nullptr;

  Tools() = default;
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;
  ~Tools();
};

class Tooling {
 public:
  Tooling() = default;
  Tooling(const Tooling&) = delete;
  Tooling& operator=(const Tooling&) = delete;
  ~Tooling();

  // The language's tools, built on first use; nullptr when the build has no grammar for it.
  // A grammar whose ABI version lies outside 13..15 stops the program.
  Tools* get(lang::Lang l);
  // The query cursor this thread reuses for every file.
  TSQueryCursor* cursor();
  // How many languages have tools on this thread.
  size_t size() const;
  // Drops every parser and the cursor; they are made again on their next use.
  void clear();

 private:
  std::array<std::unique_ptr<Tools>, lang::FIRST_PASSTHROUGH> by_lang_;
  TSQueryCursor* cursor_ = nullptr;
};

// This thread's tool cache.
extern thread_local Tooling TOOLING;

// Drops the parsers and query cursor of every thread of the pool (see pool::on_each_thread): a
// parser keeps the buffers its largest file needed, scattered over its thread's heap, while it
// costs little to make again at the next pass.
void release_tools();

}  // namespace extract
