#pragma once
// A language's compiled symbol query: the tree-sitter query, the text predicates of each pattern
// prepared for evaluation (regular expressions compiled with RE2), and the role of each capture.

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lang/lang.hpp"
#include "util/result.hpp"

namespace re2 {
class RE2;
}

namespace extract {

// What a capture feeds in symbol extraction; captures of any other name feed nothing.
enum class Role : uint8_t {
  None,
  FuncName, FuncDef,
  ClassName, ClassDef,
  ImportName,
  ConstName, ConstDef, ConstValue,
  DfltName, DfltValue, DfltRecv, DfltMethod,
  CallName,
};
inline constexpr int ROLE_COUNT = 14;

// The role of a capture name ("func.name" -> FuncName, "_x" -> None).
Role role_of(std::string_view capture_name);

// One text predicate of a pattern (#eq?, #match?, #any-of? and their negated and any- forms).
struct TextPredicate {
  enum class Kind : uint8_t { EqString, EqCapture, Match, AnyOf };
  Kind kind = Kind::EqString;
  bool positive = true;   // false for the not- forms
  bool all_nodes = true;  // false for the any- forms: one node of a quantified capture suffices
  uint32_t capture = 0;
  uint32_t other_capture = 0;        // EqCapture
  std::string text;                  // EqString
  std::vector<std::string> values;   // AnyOf
  std::shared_ptr<const re2::RE2> re;  // Match
};

class Query {
 public:
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  // Compiles `source` for `language`; the error describes the first fault of the text.
  static qv::Result<std::unique_ptr<Query>> compile(const TSLanguage* language,
                                                    std::string_view source);

  const TSQuery* ts() const { return query_; }
  Role role(uint32_t capture_index) const { return roles_[capture_index]; }
  uint32_t pattern_count() const;
  uint32_t capture_count() const { return static_cast<uint32_t>(roles_.size()); }

  // True when the match passes every text predicate of its pattern over `source`.
  bool satisfies(const TSQueryMatch& match, std::string_view source) const;

 private:
  Query() = default;

  TSQuery* query_ = nullptr;
  std::vector<Role> roles_;                             // by capture index
  std::vector<std::vector<TextPredicate>> predicates_;  // by pattern index
};

// The language's compiled query. A text that does not compile stops the program with
// "invalid query for {wire name}: {description}".
std::unique_ptr<Query> query(lang::Lang l);

}  // namespace extract
