#pragma once
// Per-thread parsing tools of symbol extraction: one parser and one compiled query per language,
// built the first time the thread extracts a file of that language and kept for the thread's
// life, never shared with another thread.

#include <tree_sitter/api.h>

#include <array>
#include <memory>

#include "lang/lang.hpp"
#include "symbols/query.hpp"

namespace extract {

// A parser set to the language's grammar and the language's compiled query.
struct Tools {
  TSParser* parser = nullptr;
  std::unique_ptr<Query> query;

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

 private:
  std::array<std::unique_ptr<Tools>, lang::FIRST_PASSTHROUGH> by_lang_;
  TSQueryCursor* cursor_ = nullptr;
};

// This thread's tool cache.
extern thread_local Tooling TOOLING;

}  // namespace extract
