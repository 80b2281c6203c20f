#include "extract/tree_walk.hpp"

#include <cstring>
#include <vector>

#include "lang/grammars.hpp"

namespace extract {

namespace {

// Nodes visited between two ticks of the meter: about as often as the query cursor reports.
constexpr uint32_t NODES_PER_TICK = 256;

// A visible ancestor of the walk's current node.
struct Ancestor {
  TSNode node;
  TSSymbol symbol;
  TSFieldId field;  // its field in its own parent; only for the kinds a walk asks about
};

// The ids of the node kinds and fields of one grammar that a walk looks at.
TSSymbol kind_id(const TSLanguage* g, const char* name) {
  return ts_language_symbol_for_name(g, name, static_cast<uint32_t>(std::strlen(name)), true);
}
TSFieldId field_id(const TSLanguage* g, const char* name) {
  return ts_language_field_id_for_name(g, name, static_cast<uint32_t>(std::strlen(name)));
}

// Go: functions, methods, type declarations, imports and calls.
struct GoKinds {
  TSSymbol identifier, field_identifier, type_identifier, interpreted_string_literal, raw_string_literal;
  TSSymbol function_declaration, method_declaration, type_spec, type_declaration, import_spec,
      call_expression, selector_expression;
  TSFieldId name, path, function, field;

  explicit GoKinds(const TSLanguage* g)
      : identifier(kind_id(g, "identifier")),
        field_identifier(kind_id(g, "field_identifier")),
        type_identifier(kind_id(g, "type_identifier")),
        interpreted_string_literal(kind_id(g, "interpreted_string_literal")),
        raw_string_literal(kind_id(g, "raw_string_literal")),
        function_declaration(kind_id(g, "function_declaration")),
        method_declaration(kind_id(g, "method_declaration")),
        type_spec(kind_id(g, "type_spec")),
        type_declaration(kind_id(g, "type_declaration")),
        import_spec(kind_id(g, "import_spec")),
        call_expression(kind_id(g, "call_expression")),
        selector_expression(kind_id(g, "selector_expression")),
        name(field_id(g, "name")),
        path(field_id(g, "path")),
        function(field_id(g, "function")),
        field(field_id(g, "field")) {}

  // Whether the walk needs to know the field of an ancestor of this kind.
  bool keeps_field(TSSymbol s) const { return s == selector_expression; }
  // Whether a node of this kind can hold a match: a string holds only its pieces and escapes.
  bool descends(TSSymbol s) const { return s != interpreted_string_literal && s != raw_string_literal; }

  // The match that ends at the current node, if any. `up` holds its visible ancestors, the
  // parent last.
  bool visit(TSTreeCursor& c, TSNode n, TSSymbol s, const std::vector<Ancestor>& up,
             RoleMatch& m) const {
    if (up.empty()) return false;
    const Ancestor& parent = up.back();
    if (s == identifier) {
      TSFieldId f = ts_tree_cursor_current_field_id(&c);
      if (f == name && parent.symbol == function_declaration) {
        m.set(Role::FuncName, n);
        m.set(Role::FuncDef, parent.node);
        return true;
      }
      if (f == function && parent.symbol == call_expression) {
        m.set(Role::CallName, n);
        return true;
      }
    } else if (s == field_identifier) {
      TSFieldId f = ts_tree_cursor_current_field_id(&c);
      if (f == name && parent.symbol == method_declaration) {
        m.set(Role::FuncName, n);
        m.set(Role::FuncDef, parent.node);
        return true;
      }
      if (f == field && parent.symbol == selector_expression && parent.field == function &&
          up.size() >= 2 && up[up.size() - 2].symbol == call_expression) {
        m.set(Role::CallName, n);
        return true;
      }
    } else if (s == type_identifier) {
      if (parent.symbol == type_spec && up.size() >= 2 &&
          up[up.size() - 2].symbol == type_declaration && ts_tree_cursor_current_field_id(&c) == name) {
        m.set(Role::ClassName, n);
        m.set(Role::ClassDef, up[up.size() - 2].node);
        return true;
      }
    } else if (s == interpreted_string_literal) {
      if (parent.symbol == import_spec && ts_tree_cursor_current_field_id(&c) == path) {
        m.set(Role::ImportName, n);
        return true;
      }
    }
    return false;
  }
};

// Visits every node below `root` in document order (each before its children), as the query
// cursor does, and hands each match to `on_match` as soon as its last node is reached.
template <typename Kinds>
void walk_all(const Kinds& k, TSNode root, budget::Meter& meter,
              const std::function<void(const RoleMatch&)>& on_match) {
  TSTreeCursor c = ts_tree_cursor_new(root);
  std::vector<Ancestor> up;
  uint32_t until_tick = NODES_PER_TICK;
  for (;;) {
    if (--until_tick == 0) {
      until_tick = NODES_PER_TICK;
      if (meter.tick()) break;
    }
    TSNode n = ts_tree_cursor_current_node(&c);
    TSSymbol s = ts_node_symbol(n);
    RoleMatch m;
    if (k.visit(c, n, s, up, m)) on_match(m);
    const TSFieldId f = k.keeps_field(s) ? ts_tree_cursor_current_field_id(&c) : TSFieldId{0};
    if (k.descends(s) && ts_tree_cursor_goto_first_child(&c)) {
      up.push_back(Ancestor{n, s, f});
      continue;
    }
    // The next node in document order: a later sibling of this node or of an ancestor.
    while (!up.empty() && !ts_tree_cursor_goto_next_sibling(&c)) {
      ts_tree_cursor_goto_parent(&c);
      up.pop_back();
    }
    if (up.empty()) break;
  }
  ts_tree_cursor_delete(&c);
}

}  // namespace

bool has_tree_walk(lang::Lang l) { return l == lang::Lang::Go; }

void tree_walk(lang::Lang l, TSNode root, budget::Meter& meter,
               const std::function<void(const RoleMatch&)>& on_match) {
  if (l == lang::Lang::Go) {
    static const GoKinds kinds(lang::language(lang::Lang::Go));
    walk_all(kinds, root, meter, on_match);
  }
}

}  // namespace extract
