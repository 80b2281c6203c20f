// The direct tree walks yield exactly the matches of the queries they replace: the same nodes in
// the same roles, in the same order, on ordinary, unusual and broken sources.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "extract/budget.hpp"
#include "extract/query.hpp"
#include "extract/tooling.hpp"
#include "extract/tree_walk.hpp"
#include "lang/grammars.hpp"

namespace {

using lang::Lang;

// One match as (role, start byte, end byte) of each node it holds, by role order.
using Flat = std::vector<std::tuple<int, uint32_t, uint32_t>>;

// Walks the roles by number, so the result does not depend on the order in which they were set.
// Roles without a node are left out, and since each entry holds its role, a node in the wrong role
// makes a difference. Only byte positions are copied, so the result stays usable after the tree is
// deleted.
Flat flatten(const extract::RoleMatch& m) {
  Flat out;
  for (int r = 0; r < extract::ROLE_COUNT; ++r) {
    auto role = static_cast<extract::Role>(r);
    if (m.has(role)) out.emplace_back(r, ts_node_start_byte(m.node(role)), ts_node_end_byte(m.node(role)));
  }
  return out;
}

struct Matches {
  std::vector<Flat> by_query, by_walk;
};

// Parses the source once and hands the same root to the query and to the walk, so that a
// difference between the lists can only come from how they match. Both lists keep the order in
// which matches arrive, and comparing them checks that order too.
Matches both(Lang l, const std::string& src) {
  Matches out;
  TSParser* parser = ts_parser_new();
  EXPECT_TRUE(ts_parser_set_language(parser, lang::language(l)));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), static_cast<uint32_t>(src.size()));
  TSNode root = ts_tree_root_node(tree);

  const extract::Query& q = *extract::shared_query(l);
  TSQueryCursor* cursor = ts_query_cursor_new();
  ts_query_cursor_exec(cursor, q.ts(), root);
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cursor, &m)) {
    // The tree-sitter cursor does not evaluate a query's text predicates itself, so they are
    // checked here against the source. Without this, matches the query means to reject would enter
    // the expected list.
    if (m.capture_count == 0 || !q.satisfies(m, src)) continue;
    extract::RoleMatch roles;
    for (uint16_t i = 0; i < m.capture_count; ++i) {
      // Captures that map to no role are dropped, as the walk's result has no place for them.
      auto r = q.role(m.captures[i].index);
      if (r != extract::Role::None) roles.set(r, m.captures[i].node);
    }
    out.by_query.push_back(flatten(roles));
  }
  ts_query_cursor_delete(cursor);

  // A generous budget, so that the walk is not cut short and its list is complete.
  // StopsWhenTheBudgetIsSpent covers the opposite case.
  budget::Meter meter(std::chrono::seconds(60));
  // The walk has to run before the tree is deleted, because the nodes it passes to the callback
  // refer to that tree.
  extract::tree_walk(l, root, meter, [&](const extract::RoleMatch& rm) { out.by_walk.push_back(flatten(rm)); });
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

struct Case {
  const char* name;
  Lang lang;
  std::string src;
};

// Every case with text has matches, and the walk's are the query's.
void expect_same_matches(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed assertion here leaves the helper, so the cases after it are not run.
    ASSERT_TRUE(extract::has_tree_walk(c.lang));
    Matches m = both(c.lang, c.src);
    EXPECT_EQ(m.by_walk, m.by_query);
    // Two empty lists are equal, so a query that matched nothing would let the comparison pass
    // without testing anything. Sources with text must therefore produce at least one match.
    if (!c.src.empty()) {
      EXPECT_FALSE(m.by_query.empty());
    }
  }
}

// Alternates plain and selector calls, each the argument of the one before. A depth of 3 gives
// g(a.b(g(0))). This tests the order in which outer and inner matches are delivered, and how the
// walk copes with deep trees.
std::string deep_go_calls(int depth) {
  std::string s = "package p\nfunc f() {\n\tx := ";
  for (int i = 0; i < depth; ++i) s += (i % 2 ? "a.b(" : "g(");
  s += "0";
  for (int i = 0; i < depth; ++i) s += ")";
  return s + "\n}\n";
}

TEST(TreeWalk, GoYieldsTheQueryMatchesInOrder) {
  // The broken source leaves parentheses and braces open. Tree-sitter still returns a tree for it,
  // with error nodes among the ordinary ones, and the walk has to find the same matches around
  // them as the query. The last case expects both lists to be empty.
  const std::vector<Case> cases = {
      {"everything once", Lang::Go,
       "package main\n\nimport (\n\t\"fmt\"\n\tstr \"strings\"\n\t_ `raw`\n)\n\n"
       "type Server struct{ port int }\n"
       "type (\n\tA int\n\tB[T any] struct{ v T }\n\tC = string\n)\n\n"
       "func (s *Server) Start() { fmt.Println(s.port) }\n"
       "func (B[T]) Get() T { var t T; return t }\n"
       "func Map[T, U any](xs []T, f func(T) U) []U { return nil }\n"
       "func main() {\n\t(&Server{}).Start()\n\tx := a(b).c(d(), e.f(g))\n\tstr.ToUpper(fmt.Sprint(x))\n"
       "\tfunc() { inner() }()\n\tgo run()\n\tdefer h.Close()\n\ttype local struct{}\n}\n"},
      {"nested calls and selectors", Lang::Go, deep_go_calls(300)},
      {"broken source", Lang::Go,
       "package p\nimport \"a\"\nfunc ok() { a.b.c(d) }\nfunc (x *T Broken( { call(\n"
       "type S struct {\nfunc later() { f(g(h(1))) }\nvar x = y(\nfunc (r R) M() { r.n() }\n"},
      {"no package clause, only calls", Lang::Go, "f(x)\ny.z()\n"},
      {"empty", Lang::Go, ""},
  };
  expect_same_matches(cases);
}

const char* const SCRIPT =
    "import x from 'a';\nimport {y as z} from \"b\";\nimport 'side';\n"
    "export const API_URL = 'https://x', n = 1, {d} = o;\nlet MAX = compute(2);\nconst fn = () => g();\n"
    "function top(a = 1, b = 'two', {c = true, e = f()} = {}) { return a ?? 3; }\n"
    "class K extends B { m() { this.get('key'); obj.opt(/* c */ 4); cfg.get('a', 'b'); super.x(false); } }\n"
    "const v = opts.timeout ?? 500, w = (a.b) ?? 'p', q = x || 'no';\n"
    "f(g(h.i(j().k(1))));\nnew Foo(1).bar('z');\nlabel: for (const i of xs) i.run(null);\n"
    "const s = `t${call()}`; r.get(\"s\" /* trailing */);\nenv.get(\n  // why\n  'PORT'\n);\n";

TEST(TreeWalk, ScriptsYieldTheQueryMatchesInOrder) {
  const std::vector<Case> cases = {
      {"javascript", Lang::Javascript, SCRIPT},
      {"typescript with the script text", Lang::Typescript, SCRIPT},
      {"typescript", Lang::Typescript,
       "interface I { a: number }\ntype T = string | number;\nclass C<T> implements I { a = 1;\n"
       "  m(x: number = 5, y?: string = 'q', ...rest: any[]): void { this.n(x); }\n}\n"
       "function f(p = 3, q: boolean = true) {}\nexport const LIMIT: number = 10;\n"
       "abstract class A { abstract z(): void }\nenum E { A = 1 }\nnamespace N { export function inner() {} }\n"},
      {"tsx", Lang::Tsx,
       "import React from 'react';\nexport const App = ({title = 'x'}) => <div onClick={() => go(1)}>{title ?? 'y'}</div>;\n"
       "function H() { return <A.B c=\"d\" />; }\n"},
      {"broken javascript", Lang::Javascript,
       "const a = ;\nfunction (x { f(\nclass { m( }\nlet B = b ?? 'c'\nimport from;\nx.get('k'\n"
       "function ok() { y.get('v'); }\n"},
      {"broken typescript", Lang::Typescript, "interface { a: }\nfunction f(x: = 1) { g(\ntype = ;\nh.get(2)\n"},
  };
  expect_same_matches(cases);
}

// Parsed as C and as C++. The last line is broken on purpose: the parameter list of "broken" is
// never closed, and the single closing brace at the end belongs to the body of "later", which
// leaves struct Q open. Includes of a macro name and of both quoting styles are there as well.
const char* const C_SOURCE =
    "#include <stdio.h>\n#include \"local.h\"\n#include MACRO\n"
    "struct S { int a; int (*cb)(int); };\nstruct Fwd;\nunion U { int i; float f; } u1;\nunion V v2;\n"
    "typedef struct { int x; } T, *PT;\ntypedef int (*fn_t)(void);\nenum E { A, B };\nenum E e;\n"
    "static int add(int a, int b) { return helper(a) + s.ops.run(b) + p->go(); }\n"
    "int main(void) { printf(\"%d\", add(1, 2)); struct S local = { 0 }; return (int)sizeof(x); }\n"
    "#define M(x) f(x)\nvoid broken( { g(;\nstruct Q { int a; \nint later(void) { return h(1); }\n";

TEST(TreeWalk, CAndCppYieldTheQueryMatchesInOrder) {
  // The C++ text adds what C lacks, such as qualified and template calls, nested and unnamed
  // classes, lambdas and a base given by decltype.
  const std::vector<Case> cases = {
      {"c", Lang::C, C_SOURCE},
      {"c++ with the c text", Lang::Cpp, C_SOURCE},
      {"c++", Lang::Cpp,
       "#include <vector>\nusing std::vector;\nusing namespace std;\nnamespace n { class K : public B {\n"
       "  void m(); int v() const { return w(); }\n  struct In { int q; };\n};\n}\n"
       "void n::K::m() { a::b::c(); d::e(); this->f(); obj.g<int>(); int(3); std::move(x).h(); }\n"
       "template <typename T> struct Tp : decltype(f()) { T t; };\nunion U { int i; };\n"
       "auto l = [](int x) { return k(x); };\nclass { void z(); } anon;\nenum class C2 : int { X };\n"},
  };
  expect_same_matches(cases);
}

// The source nests 2000 calls, so fewer than 2000 matches means the walk gave up before reporting
// them all. The test leaves open how many arrive first, as it does not fix how soon the spent
// budget is noticed.
TEST(TreeWalk, StopsWhenTheBudgetIsSpent) {
  std::string src = deep_go_calls(2000);
  TSParser* parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, lang::language(Lang::Go)));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), static_cast<uint32_t>(src.size()));
  budget::Meter meter(std::chrono::microseconds(0));
  size_t matches = 0;
  extract::tree_walk(Lang::Go, ts_tree_root_node(tree), meter, [&](const extract::RoleMatch&) { ++matches; });
  EXPECT_TRUE(meter.spent());
  EXPECT_LT(matches, 2000u);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

}  // namespace
