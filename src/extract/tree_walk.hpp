#pragma once
// Direct walks of a syntax tree that stand in for a language's symbol query. The query cursor
// keeps every pattern's state at every node; for a language whose symbols come from a handful
// of node kinds, one pass of a tree cursor that looks only at those kinds finds the same matches
// for a fraction of the work. A walk yields the matches of the query it replaces, with the same
// nodes in the same roles and in the order the query cursor gives them.

#include <tree_sitter/api.h>

#include <cstdint>
#include <functional>

#include "extract/budget.hpp"
#include "extract/query.hpp"
#include "lang/lang.hpp"

namespace extract {

// One match: its nodes by role.
struct RoleMatch {
  TSNode slot[ROLE_COUNT];
  uint32_t present = 0;

  void set(Role r, TSNode n) {
    slot[static_cast<int>(r)] = n;
    present |= 1u << static_cast<int>(r);
  }
  bool has(Role r) const { return (present >> static_cast<int>(r)) & 1u; }
  TSNode node(Role r) const { return slot[static_cast<int>(r)]; }
};

// True when the language's matches come from a direct walk rather than its query.
bool has_tree_walk(lang::Lang l);

// Runs the language's walk over the tree below `root`, calling `on_match` for every match. The
// meter is ticked as the walk goes; the walk stops once it runs out. Only for languages for
// which has_tree_walk holds.
void tree_walk(lang::Lang l, TSNode root, budget::Meter& meter,
               const std::function<void(const RoleMatch&)>& on_match);

}  // namespace extract
