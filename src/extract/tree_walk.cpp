/*
 * Walks a syntax tree with one tree-sitter cursor and reports definitions, imports, calls and the
 * like as nodes filed under roles. tree_walk picks a kinds struct by language, walk_as builds it
 * once, and walk_all owns the cursor, the stack of visible ancestors and the countdown to the next
 * meter tick. At each node walk_all calls the struct's visit, which decides from the node's kind,
 * its field and its nearest one or two ancestors whether a match ends there. visit has to run
 * while the cursor still stands on the node, because it reads the node's field from the cursor.
 */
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
  // The final `true` asks for a named kind, so a keyword or operator token with the same spelling
  // is not found. An unknown name gives 0.
  return ts_language_symbol_for_name(g, name, static_cast<uint32_t>(std::strlen(name)), true);
}
// An unknown field name gives 0, which is also what the cursor reports for a node without a field.
// A name looked up here must therefore exist in the grammar before comparing against it means
// anything.
TSFieldId field_id(const TSLanguage* g, const char* name) {
  return ts_language_field_id_for_name(g, name, static_cast<uint32_t>(std::strlen(name)));
}

// For the grammars some of whose kinds a walk asks about may lack.
struct OptionalKinds {
  static constexpr TSSymbol NONE = 0xFFFF;  // a kind the grammar lacks: no node has it
  static TSSymbol known(TSSymbol s) { return s ? s : NONE; }
  static TSSymbol known(const TSLanguage* g, const char* name) { return known(kind_id(g, name)); }
};

// Go: functions, methods, type declarations, imports and calls.
struct GoKinds {
  // Kinds tested on the current node; the raw string is here only so that descends can skip it.
  TSSymbol identifier, field_identifier, type_identifier, interpreted_string_literal, raw_string_literal;
  // Kinds tested on the parent or grandparent of the current node.
  TSSymbol function_declaration, method_declaration, type_spec, type_declaration, import_spec,
      call_expression, selector_expression;
  TSFieldId name, path, function, field;

  // The language argument is unused, but walk_as constructs each kinds struct with the same two
  // arguments. The ids are stored as looked up, without the NONE mapping of OptionalKinds.
  GoKinds(const TSLanguage* g, lang::Lang)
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
    // The root is visited too, with an empty stack; a match needs at least a parent.
    if (up.empty()) return false;
    const Ancestor& parent = up.back();
    if (s == identifier) {
      TSFieldId f = ts_tree_cursor_current_field_id(&c);
      // For `func Run() {}` the node is Run: it becomes FuncName and the whole declaration
      // FuncDef.
      if (f == name && parent.symbol == function_declaration) {
        m.set(Role::FuncName, n);
        m.set(Role::FuncDef, parent.node);
        return true;
      }
      // The field tells the callee from other children of the call.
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
      // In `fmt.Println(x)` the node is Println, its parent is the selector, and the selector's
      // own field in the call is `function`. In `f(a.b)` the selector is an argument, so b is no
      // call. The size test must come before the grandparent is read.
      if (f == field && parent.symbol == selector_expression && parent.field == function &&
          up.size() >= 2 && up[up.size() - 2].symbol == call_expression) {
        m.set(Role::CallName, n);
        return true;
      }
    } else if (s == type_identifier) {
      // In `type A B` both names are type identifiers, and only the field tells A from B. ClassDef
      // is the outer declaration, so the specs of one `type ( ... )` group give separate matches
      // that share a ClassDef node.
      if (parent.symbol == type_spec && up.size() >= 2 &&
          up[up.size() - 2].symbol == type_declaration && ts_tree_cursor_current_field_id(&c) == name) {
        m.set(Role::ClassName, n);
        m.set(Role::ClassDef, up[up.size() - 2].node);
        return true;
      }
    } else if (s == interpreted_string_literal) {
      // ImportName is the literal node itself, so its text still has the quotes.
      if (parent.symbol == import_spec && ts_tree_cursor_current_field_id(&c) == path) {
        m.set(Role::ImportName, n);
        return true;
      }
    }
    return false;
  }
};

// JavaScript, TypeScript and TSX: functions and methods, classes (and in TypeScript interfaces
// and type aliases), imports, calls, constants and literal defaults.
struct ScriptKinds : OptionalKinds {
  // Set for TypeScript and TSX alike; it selects the kind that a class name has.
  bool typescript;
  TSSymbol identifier, property_identifier, type_identifier, string, number, true_, false_,
      shorthand_property_identifier_pattern, function_declaration, method_definition, class_declaration,
      interface_declaration, type_alias_declaration, import_statement, call_expression, member_expression,
      lexical_declaration, variable_declarator, binary_expression, object_assignment_pattern,
      assignment_pattern, required_parameter, optional_parameter, arguments, nullish;
  // `operator_` avoids the C++ keyword, and `arguments_f` keeps the field apart from the node kind
  // `arguments`.
  TSFieldId name, source, function, property, object, value, left, right, operator_, arguments_f, pattern;

  // Any language other than Javascript counts as TypeScript here.
  ScriptKinds(const TSLanguage* g, lang::Lang l) : ScriptKinds(g, l != lang::Lang::Javascript) {}
  // Kinds that belong to the other dialect's rules are set to NONE instead of being looked up:
  // assignment_pattern for TypeScript, and the typed parameters, interfaces, type aliases and type
  // identifiers for JavaScript.
  ScriptKinds(const TSLanguage* g, bool ts)
      : typescript(ts),
        identifier(known(g, "identifier")),
        property_identifier(known(g, "property_identifier")),
        type_identifier(ts ? known(g, "type_identifier") : NONE),
        string(known(g, "string")),
        number(known(g, "number")),
        true_(known(g, "true")),
        false_(known(g, "false")),
        shorthand_property_identifier_pattern(known(g, "shorthand_property_identifier_pattern")),
        function_declaration(known(g, "function_declaration")),
        method_definition(known(g, "method_definition")),
        class_declaration(known(g, "class_declaration")),
        interface_declaration(ts ? known(g, "interface_declaration") : NONE),
        type_alias_declaration(ts ? known(g, "type_alias_declaration") : NONE),
        import_statement(known(g, "import_statement")),
        call_expression(known(g, "call_expression")),
        member_expression(known(g, "member_expression")),
        lexical_declaration(known(g, "lexical_declaration")),
        variable_declarator(known(g, "variable_declarator")),
        binary_expression(known(g, "binary_expression")),
        object_assignment_pattern(known(g, "object_assignment_pattern")),
        assignment_pattern(ts ? NONE : known(g, "assignment_pattern")),
        required_parameter(ts ? known(g, "required_parameter") : NONE),
        optional_parameter(ts ? known(g, "optional_parameter") : NONE),
        arguments(known(g, "arguments")),
        nullish(known(ts_language_symbol_for_name(g, "??", 2, false))),
        name(field_id(g, "name")),
        source(field_id(g, "source")),
        function(field_id(g, "function")),
        property(field_id(g, "property")),
        object(field_id(g, "object")),
        value(field_id(g, "value")),
        left(field_id(g, "left")),
        right(field_id(g, "right")),
        operator_(field_id(g, "operator")),
        arguments_f(field_id(g, "arguments")),
        pattern(ts ? field_id(g, "pattern") : TSFieldId{0}) {}

  // A member expression matters as the callee of a call, and `arguments` as the argument list of
  // one; both tests need the ancestor's own field.
  bool keeps_field(TSSymbol s) const { return s == member_expression || s == arguments; }
  bool descends(TSSymbol s) const { return s != string; }

  // The value kinds accepted as a default. `-1` is not among them, since it parses as a unary
  // expression around a number.
  bool literal(TSSymbol s) const { return s == string || s == number || s == true_ || s == false_; }
  // The null test comes first because ts_node_symbol must not be given a null node, which is what
  // a lookup of an absent field returns.
  TSSymbol symbol_of(TSNode n) const { return ts_node_is_null(n) ? NONE : ts_node_symbol(n); }
  TSSymbol child_symbol(TSNode parent, TSFieldId f) const {
    return symbol_of(ts_node_child_by_field_id(parent, f));
  }

  // Branches on the parent's kind first, so at most one rule is tried for a node. Where a rule
  // needs several nodes, it fires on the last of them and fetches the earlier ones through the
  // parent.
  bool visit(TSTreeCursor& c, TSNode n, TSSymbol s, const std::vector<Ancestor>& up, RoleMatch& m) const {
    if (up.empty()) return false;
    const Ancestor& parent = up.back();
    const TSSymbol p = parent.symbol;
    // The TypeScript grammar gives a class name its own kind, while JavaScript uses a plain
    // identifier.
    const TSSymbol class_name = typescript ? type_identifier : identifier;
    // A lambda, so the cursor is asked for the field only after the cheaper kind tests have
    // passed.
    auto field = [&] { return ts_tree_cursor_current_field_id(&c); };
    // Null when the parent is the root of the walk, so callers test it before use.
    auto grand = [&]() -> const Ancestor* { return up.size() >= 2 ? &up[up.size() - 2] : nullptr; };
    auto define = [&](Role name_role, Role def_role, TSNode def) {
      m.set(name_role, n);
      m.set(def_role, def);
      return true;
    };
    // The current node is the value; the name comes before it in the source and is passed in by
    // the caller.
    auto dflt = [&](TSNode name_node) {
      m.set(Role::DfltName, name_node);
      m.set(Role::DfltValue, n);
      return true;
    };
    if (p == function_declaration) {
      if (s == identifier && field() == name) return define(Role::FuncName, Role::FuncDef, parent.node);
    } else if (p == method_definition) {
      if (s == property_identifier && field() == name) return define(Role::FuncName, Role::FuncDef, parent.node);
    } else if (p == class_declaration) {
      if (s == class_name && field() == name) return define(Role::ClassName, Role::ClassDef, parent.node);
    } else if (p == interface_declaration || p == type_alias_declaration) {
      if (s == type_identifier && field() == name) return define(Role::ClassName, Role::ClassDef, parent.node);
    } else if (p == import_statement) {
      if (s == string && field() == source) {
        m.set(Role::ImportName, n);
        return true;
      }
    } else if (p == call_expression) {
      if (s == identifier && field() == function) {
        m.set(Role::CallName, n);
        return true;
      }
    } else if (p == member_expression) {
      // In `a.b.c()` the outer member expression has the field `function`, so c is the call name.
      // The inner `a.b` has the field `object`, so b is passed over.
      const Ancestor* g = grand();
      if (s == property_identifier && parent.field == function && g && g->symbol == call_expression &&
          field() == property) {
        m.set(Role::CallName, n);
        return true;
      }
    } else if (p == variable_declarator) {
      // Fires on the initializer, so a declarator without one gives no match. The declaration
      // keyword is not tested: `let` matches as `const` does, while `var` parses to another kind.
      // `const a = 1, b = 2` gives two matches with the same ConstDef.
      const Ancestor* g = grand();
      if (g && g->symbol == lexical_declaration && ts_node_is_named(n) && field() == value) {
        TSNode name_node = ts_node_child_by_field_id(parent.node, name);
        // A destructuring pattern such as `{a}` has no single name and is left out.
        if (symbol_of(name_node) != identifier) return false;
        m.set(Role::ConstName, name_node);
        m.set(Role::ConstValue, n);
        m.set(Role::ConstDef, g->node);
        return true;
      }
    } else if (p == binary_expression) {
      if (literal(s) && field() == right && child_symbol(parent.node, operator_) == nullish) {
        TSNode l = ts_node_child_by_field_id(parent.node, left);
        TSSymbol ls = symbol_of(l);
        if (ls == identifier) return dflt(l);
        if (ls == member_expression) {
          TSNode prop = ts_node_child_by_field_id(l, property);
          if (symbol_of(prop) == property_identifier) return dflt(prop);
        }
      }
    } else if (p == object_assignment_pattern) {
      // The destructuring default, as in `function f({ port = 80 })`: DfltName is port and
      // DfltValue is 80.
      if (literal(s) && field() == right) {
        TSNode l = ts_node_child_by_field_id(parent.node, left);
        if (symbol_of(l) == shorthand_property_identifier_pattern) return dflt(l);
      }
    } else if (p == assignment_pattern) {
      // The JavaScript parameter default, as in `function f(n = 3)`. TypeScript puts the default
      // on the parameter node, which the next branch handles.
      if (literal(s) && field() == right) {
        TSNode l = ts_node_child_by_field_id(parent.node, left);
        if (symbol_of(l) == identifier) return dflt(l);
      }
    } else if (p == required_parameter || p == optional_parameter) {
      if (literal(s) && field() == value) {
        TSNode l = ts_node_child_by_field_id(parent.node, pattern);
        if (symbol_of(l) == identifier) return dflt(l);
      }
    } else if (p == arguments) {
      // The literal must be the call's only named argument.
      const Ancestor* g = grand();
      // For `z.number().default(5)` the node is 5: DfltRecv is `z.number()`, DfltMethod is
      // `default` and DfltValue is 5. The method's name is not tested here, so whoever receives
      // the match has to judge it. Comments are named nodes too, so one beside the literal raises
      // the count to 2 and prevents the match.
      if (literal(s) && parent.field == arguments_f && g && g->symbol == call_expression &&
          ts_node_named_child_count(parent.node) == 1) {
        TSNode callee = ts_node_child_by_field_id(g->node, function);
        // A plain `f(5)` has no receiver and is dropped.
        if (symbol_of(callee) != member_expression) return false;
        TSNode recv = ts_node_child_by_field_id(callee, object);
        TSNode method = ts_node_child_by_field_id(callee, property);
        if (ts_node_is_null(recv) || !ts_node_is_named(recv) || symbol_of(method) != property_identifier)
          return false;
        m.set(Role::DfltRecv, recv);
        m.set(Role::DfltMethod, method);
        m.set(Role::DfltValue, n);
        return true;
      }
    }
    return false;
  }
};

// C and C++: functions by their declarators, structs, unions, enums, typedefs (and in C++
// classes), includes (and using declarations), and calls.
struct CKinds : OptionalKinds {
  bool cpp;
  TSSymbol type_identifier, identifier, field_identifier, primitive_type, qualified_identifier, string_literal,
      system_lib_string, struct_specifier, union_specifier, declaration, function_declarator, type_definition,
      enum_specifier, class_specifier, preproc_include, using_declaration, call_expression, field_expression;
  TSFieldId name, body, type, declarator, path, function, field;

  // Runs inside the constructor's initializer list and reads `cpp`, so `cpp` must stay declared
  // before the kinds: members are initialized in declaration order.
  TSSymbol only_cpp(const TSLanguage* g, const char* n) const { return cpp ? known(g, n) : NONE; }

  CKinds(const TSLanguage* g, lang::Lang l) : CKinds(g, l == lang::Lang::Cpp) {}
  CKinds(const TSLanguage* g, bool is_cpp)
      : cpp(is_cpp),
        type_identifier(known(g, "type_identifier")),
        identifier(known(g, "identifier")),
        field_identifier(known(g, "field_identifier")),
        primitive_type(only_cpp(g, "primitive_type")),
        qualified_identifier(only_cpp(g, "qualified_identifier")),
        string_literal(known(g, "string_literal")),
        system_lib_string(known(g, "system_lib_string")),
        struct_specifier(known(g, "struct_specifier")),
        union_specifier(known(g, "union_specifier")),
        declaration(known(g, "declaration")),
        function_declarator(known(g, "function_declarator")),
        type_definition(known(g, "type_definition")),
        enum_specifier(known(g, "enum_specifier")),
        class_specifier(only_cpp(g, "class_specifier")),
        preproc_include(known(g, "preproc_include")),
        using_declaration(only_cpp(g, "using_declaration")),
        call_expression(known(g, "call_expression")),
        field_expression(known(g, "field_expression")),
        name(field_id(g, "name")),
        body(field_id(g, "body")),
        type(field_id(g, "type")),
        declarator(field_id(g, "declarator")),
        path(field_id(g, "path")),
        function(field_id(g, "function")),
        field(field_id(g, "field")) {}

  // A union matters as the type of a declaration, the other two as the callee of a call.
  bool keeps_field(TSSymbol s) const {
    return s == union_specifier || s == field_expression || s == qualified_identifier;
  }
  bool descends(TSSymbol s) const { return s != string_literal; }

  bool visit(TSTreeCursor& c, TSNode n, TSSymbol s, const std::vector<Ancestor>& up, RoleMatch& m) const {
    if (up.empty()) return false;
    const Ancestor& parent = up.back();
    const TSSymbol p = parent.symbol;
    auto field_of = [&] { return ts_tree_cursor_current_field_id(&c); };
    auto grand = [&]() -> const Ancestor* { return up.size() >= 2 ? &up[up.size() - 2] : nullptr; };
    auto set2 = [&](Role a, TSNode x, Role b, TSNode y) {
      m.set(a, x);
      m.set(b, y);
      return true;
    };
    auto one = [&](Role a) {
      m.set(a, n);
      return true;
    };
    if (p == struct_specifier) {
      // Ends at the body: a struct counts only with one.
      if (ts_node_is_named(n) && field_of() == body) {
        TSNode name_node = ts_node_child_by_field_id(parent.node, name);
        // An anonymous struct has no name node, hence the null test first. A specialization such
        // as `S<int>` has a name of another kind and is not matched.
        if (!ts_node_is_null(name_node) && ts_node_symbol(name_node) == type_identifier)
          return set2(Role::ClassName, name_node, Role::ClassDef, parent.node);
      }
    } else if (p == union_specifier) {
      const Ancestor* g = grand();
      // A union counts when it is the type of a declaration, as in `union U u;`, and ClassDef is
      // then that whole declaration, not the union specifier.
      if (s == type_identifier && parent.field == type && g && g->symbol == declaration && field_of() == name)
        return set2(Role::ClassName, n, Role::ClassDef, g->node);
    } else if (p == function_declarator) {
      // FuncDef is the declarator, not the function with its body, so prototypes match as well as
      // definitions. For `int *f(void)` the pointer wraps the function declarator from outside,
      // and f still matches. Names of methods declared inside a class are field identifiers,
      // accepted only for C++.
      if ((s == identifier || (cpp && s == field_identifier)) && field_of() == declarator)
        return set2(Role::FuncName, n, Role::FuncDef, parent.node);
    } else if (p == type_definition) {
      // In `typedef struct S T;` the field picks T, the new name; S sits one level lower, under
      // the struct specifier.
      if (s == type_identifier && field_of() == declarator) return set2(Role::ClassName, n, Role::ClassDef, parent.node);
    } else if (p == enum_specifier || p == class_specifier) {
      // Unlike a struct, an enum or class needs no body here, so `enum E e;` matches as well.
      if (s == type_identifier && field_of() == name) return set2(Role::ClassName, n, Role::ClassDef, parent.node);
    } else if (p == preproc_include) {
      // The identifier form is an include whose path is a macro.
      if ((s == identifier || s == string_literal || s == system_lib_string) && field_of() == path)
        return one(Role::ImportName);
    } else if (p == using_declaration) {
      // `using std::string;` reports the whole qualified name, and `using namespace std;` reports
      // std.
      if (s == identifier || s == qualified_identifier) return one(Role::ImportName);
    } else if (p == call_expression) {
      // In C++ a cast such as `int(x)` parses as a call whose callee is a primitive type. For C
      // that kind is NONE.
      if ((s == identifier || s == primitive_type) && field_of() == function) return one(Role::CallName);
    } else if (p == field_expression) {
      const Ancestor* g = grand();
      if (s == field_identifier && parent.field == function && g && g->symbol == call_expression &&
          field_of() == field)
        return one(Role::CallName);
    } else if (p == qualified_identifier) {
      const Ancestor* g = grand();
      // For `std::move(x)` the call name is `move` alone, without its scope.
      if (s == identifier && parent.field == function && g && g->symbol == call_expression && field_of() == name)
        return one(Role::CallName);
    }
    return false;
  }
};

// Visits every node below `root` in document order (each before its children), as the query
// cursor does, and hands each match to `on_match` as soon as its last node is reached.
template <typename Kinds>
void walk_all(const Kinds& k, TSNode root, budget::Meter& meter,
              const std::function<void(const RoleMatch&)>& on_match) {
  // Owns memory until ts_tree_cursor_delete, so the loop is left by `break` and not by a return.
  TSTreeCursor c = ts_tree_cursor_new(root);
  // Holds one entry for each level between the root and the cursor. Each move to a child pushes
  // and each move to a parent pops, and visit relies on the two staying in step.
  std::vector<Ancestor> up;
  uint32_t until_tick = NODES_PER_TICK;
  for (;;) {
    // The first tick falls on the 256th node, before it is visited, so a tree of 255 nodes ends
    // without one. When the meter has run out, that node is not visited, but matches already
    // handed over stand.
    if (--until_tick == 0) {
      until_tick = NODES_PER_TICK;
      if (meter.tick()) break;
    }
    TSNode n = ts_tree_cursor_current_node(&c);
    TSSymbol s = ts_node_symbol(n);
    // A fresh match for each node, so roles set by a visit that found nothing can't leak into the
    // next.
    RoleMatch m;
    // Runs before the node is pushed, so the last entry of `up` is its parent and not the node
    // itself.
    if (k.visit(c, n, s, up, m)) on_match(m);
    // Read before the cursor moves to a child, when this field would no longer be at hand. Kinds
    // that don't need it store 0 and skip the lookup.
    const TSFieldId f = k.keeps_field(s) ? ts_tree_cursor_current_field_id(&c) : TSFieldId{0};
    // The order of the tests matters: goto_first_child moves the cursor when it succeeds, so it
    // must not run for a kind whose children are to be skipped.
    if (k.descends(s) && ts_tree_cursor_goto_first_child(&c)) {
      up.push_back(Ancestor{n, s, f});
      continue;
    }
    // The next node in document order: a later sibling of this node or of an ancestor.
    while (!up.empty() && !ts_tree_cursor_goto_next_sibling(&c)) {
      // With the stack at root, A and the cursor on A's last child, this moves to A and pops it;
      // the loop then looks for A's next sibling.
      ts_tree_cursor_goto_parent(&c);
      up.pop_back();
    }
    // An empty stack means the cursor is back on the root, or that the root had no children.
    if (up.empty()) break;
  }
  ts_tree_cursor_delete(&c);
}

// The walk of one language, with its kinds looked up once per process.
template <typename Kinds, lang::Lang L>
void walk_as(TSNode root, budget::Meter& meter, const std::function<void(const RoleMatch&)>& on_match) {
  // Each pair of struct and language has its own static, so Typescript and Tsx share the code of
  // ScriptKinds but not the ids, which belong to one grammar. C++ makes the first initialization
  // safe when several threads arrive together.
  static const Kinds kinds(lang::language(L), L);
  walk_all(kinds, root, meter, on_match);
}

}  // namespace

// Keep this list in step with the cases of tree_walk: a language named here without a case there
// would silently give no matches.
bool has_tree_walk(lang::Lang l) {
  return l == lang::Lang::Go || l == lang::Lang::Javascript || l == lang::Lang::Typescript || l == lang::Lang::Tsx ||
         l == lang::Lang::C || l == lang::Lang::Cpp;
}

void tree_walk(lang::Lang l, TSNode root, budget::Meter& meter,
               const std::function<void(const RoleMatch&)>& on_match) {
  // The language is a template argument, so each case selects its own static table in walk_as.
  switch (l) {
    case lang::Lang::Go: return walk_as<GoKinds, lang::Lang::Go>(root, meter, on_match);
    case lang::Lang::Javascript: return walk_as<ScriptKinds, lang::Lang::Javascript>(root, meter, on_match);
    case lang::Lang::Typescript: return walk_as<ScriptKinds, lang::Lang::Typescript>(root, meter, on_match);
    case lang::Lang::Tsx: return walk_as<ScriptKinds, lang::Lang::Tsx>(root, meter, on_match);
    case lang::Lang::C: return walk_as<CKinds, lang::Lang::C>(root, meter, on_match);
    case lang::Lang::Cpp: return walk_as<CKinds, lang::Lang::Cpp>(root, meter, on_match);
    default: return;
  }
}

}  // namespace extract
