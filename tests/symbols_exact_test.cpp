// Exact symbol elements of the languages whose query texts are fixed: for every function, class,
// constant and default its id (name and line), span, source snippet, method attachment and value,
// in the order the elements are emitted, and nothing else of those kinds.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "symbols_support.hpp"

namespace {

using lang::Lang;

// One expected symbol node. `local` is the id's part after "#". `source` is the exact snippet
// (it must first occur in the file where the span starts); defaults have none. `extra` is the
// owning class's local part for a method ("" for a plain function) and the value of a constant
// or a default; classes have none.
struct Want {
  const char* label;
  const char* local;
  const char* source;
  const char* extra;
};

struct Case {
  std::vector<Lang> langs;
  const char* rel;
  const char* src;
  std::vector<Want> want;
  std::vector<std::string> imports;
};

const char* F = model::CODE_FUNCTION;
const char* C = model::CODE_CLASS;
const char* K = model::CODE_CONSTANT;
const char* D = model::CODE_DEFAULT;

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {{Lang::Python},
       "p.py",
       "import os.path\n"
       "from pkg.mod import thing\n"
       "\n"
       "@decorator\n"
       "def load(path):\n"
       "    return helper(path)\n"
       "\n"
       "class Store(Base):\n"
       "    def save(self):\n"
       "        def inner():\n"
       "            pass\n"
       "        return self.load()\n",
       {
           {C, "Store@L8",
            "class Store(Base):\n    def save(self):\n        def inner():\n            pass\n"
            "        return self.load()",
            ""},
           // The decorator is outside the function definition node.
           {F, "load@L5", "def load(path):\n    return helper(path)", ""},
           {F, "save@L9",
            "def save(self):\n        def inner():\n            pass\n        return self.load()",
            "Store@L8"},
           // A nested function inside a method still lies in the class: attached to it.
           {F, "inner@L10", "def inner():\n            pass", "Store@L8"},
       },
       {"os.path", "pkg.mod"}},

      {{Lang::Javascript},
       "j.js",
       "import { a } from './a.js';\n"
       "export const apiBase = \"https://x\";\n"
       "const MAX_RETRIES = 5, retryDelay = 10;\n"
       "export function start(opts, timeout = 30) {\n"
       "  const n = opts.limit ?? 100; const m = opts.limit ?? 100;\n"
       "  const { mode = 'fast' } = opts;\n"
       "  config.default(true);\n"
       "  return run(n);\n"
       "}\n"
       "class Worker {\n"
       "  constructor(n) { this.n = n; }\n"
       "  run() { return start(this.n); }\n"
       "}\n",
       {
           {D, "default:timeout@L4", nullptr, "30"},
           {D, "default:limit@L5", nullptr, "100"},  // twice on one line: one record
           {D, "default:mode@L6", nullptr, "'fast'"},
           {D, "default:config@L7", nullptr, "true"},
           // The declaration node starts after "export"; quotes stay in values.
           {K, "apiBase@L2", "const apiBase = \"https://x\";", "\"https://x\""},
           {K, "MAX_RETRIES@L3", "const MAX_RETRIES = 5, retryDelay = 10;", "5"},
           {C, "Worker@L10",
            "class Worker {\n  constructor(n) { this.n = n; }\n  run() { return start(this.n); }\n}",
            nullptr},
           {F, "start@L4",
            "function start(opts, timeout = 30) {\n"
            "  const n = opts.limit ?? 100; const m = opts.limit ?? 100;\n"
            "  const { mode = 'fast' } = opts;\n"
            "  config.default(true);\n"
            "  return run(n);\n"
            "}",
            ""},
           {F, "constructor@L11", "constructor(n) { this.n = n; }", "Worker@L10"},
           {F, "run@L12", "run() { return start(this.n); }", "Worker@L10"},
       },
       {"./a.js"}},

      {{Lang::Typescript, Lang::Tsx},
       "t.ts",
       "import type { Cfg } from \"./cfg\";\n"
       "export interface Shape { area(): number }\n"
       "type Id = string;\n"
       "const DEFAULT_ID: Id = \"x\";\n"
       "export class Square implements Shape {\n"
       "  area(): number { return square(2); }\n"
       "}\n"
       "export function square(side: number, scale = 1, unit?: string): number {\n"
       "  return side * (opts.factor ?? 2);\n"
       "}\n",
       {
           {D, "default:scale@L8", nullptr, "1"},
           {D, "default:factor@L9", nullptr, "2"},
           {K, "DEFAULT_ID@L4", "const DEFAULT_ID: Id = \"x\";", "\"x\""},
           {C, "Shape@L2", "interface Shape { area(): number }", nullptr},
           {C, "Id@L3", "type Id = string;", nullptr},
           {C, "Square@L5", "class Square implements Shape {\n  area(): number { return square(2); }\n}",
            nullptr},
           {F, "area@L6", "area(): number { return square(2); }", "Square@L5"},
           {F, "square@L8",
            "function square(side: number, scale = 1, unit?: string): number {\n"
            "  return side * (opts.factor ?? 2);\n}",
            ""},
       },
       {"./cfg"}},

      {{Lang::Go},
       "s.go",
       "package store\n"
       "\n"
       "import (\n"
       "\t\"fmt\"\n"
       "\tio \"io/fs\"\n"
       ")\n"
       "\n"
       "type Store struct{ items []string }\n"
       "\n"
       "type (\n\tA int\n\tB string\n)\n"
       "\n"
       "func (s *Store) Add(x string) { s.items = append(s.items, x) }\n",
       {
           {C, "Store@L8", "type Store struct{ items []string }", nullptr},
           // Two entries of one declaration: the same line, span and source.
           {C, "A@L10", "type (\n\tA int\n\tB string\n)", nullptr},
           {C, "B@L10", "type (\n\tA int\n\tB string\n)", nullptr},
           // A method lies outside its receiver type's declaration: no class holds it.
           {F, "Add@L15", "func (s *Store) Add(x string) { s.items = append(s.items, x) }", ""},
       },
       {"fmt", "io/fs"}},

      {{Lang::Java},
       "O.java",
       "package p;\n"
       "import java.util.List;\n"
       "public class Outer {\n"
       "  Outer() { init(); }\n"
       "  interface Inner {\n"
       "    void run();\n"
       "  }\n"
       "  @Override\n"
       "  public String toString() {\n"
       "    return format(1);\n"
       "  }\n"
       "}\n",
       {
           {C, "Outer@L3",
            "public class Outer {\n  Outer() { init(); }\n  interface Inner {\n    void run();\n  }\n"
            "  @Override\n  public String toString() {\n    return format(1);\n  }\n}",
            nullptr},
           {C, "Inner@L5", "interface Inner {\n    void run();\n  }", nullptr},
           {F, "Outer@L4", "Outer() { init(); }", "Outer@L3"},
           // The innermost class wins.
           {F, "run@L6", "void run();", "Inner@L5"},
           // The annotation belongs to the method's node: its line is the id's line.
           {F, "toString@L8", "@Override\n  public String toString() {\n    return format(1);\n  }",
            "Outer@L3"},
       },
       {"java.util.List"}},

      {{Lang::Rust},
       "m.rs",
       "use std::collections::HashMap;\n"
       "use serde;\n"
       "struct S { x: i32 }\n"
       "enum E { A }\n"
       "impl S {\n"
       "    fn new() -> Self { S { x: make() } }\n"
       "}\n"
       "trait T {\n"
       "    fn d(&self) -> i32 { self.get() }\n"
       "}\n",
       {
           {C, "S@L3", "struct S { x: i32 }", nullptr},
           {C, "E@L4", "enum E { A }", nullptr},
           {C, "T@L8", "trait T {\n    fn d(&self) -> i32 { self.get() }\n}", nullptr},
           // An impl block is no class; a trait is.
           {F, "new@L6", "fn new() -> Self { S { x: make() } }", ""},
           {F, "d@L9", "fn d(&self) -> i32 { self.get() }", "T@L8"},
       },
       {"std::collections::HashMap", "serde"}},

      {{Lang::C},
       "s.c",
       "#include <stdio.h>\n"
       "#include \"store.h\"\n"
       "struct point { int x; };\n"
       "typedef struct { int a; } pair_t;\n"
       "enum color { RED, GREEN };\n"
       "union num { int i; float f; } value;\n"
       "int area(struct point p);\n"
       "int main(void) {\n"
       "  return area((struct point){1});\n"
       "}\n",
       {
           {C, "point@L3", "struct point { int x; }", nullptr},
           {C, "pair_t@L4", "typedef struct { int a; } pair_t;", nullptr},
           {C, "color@L5", "enum color { RED, GREEN }", nullptr},
           {C, "num@L6", "union num { int i; float f; } value;", nullptr},
           // The declarator is the function's span: a prototype counts, the body does not.
           {F, "area@L7", "area(struct point p)", ""},
           {F, "main@L8", "main(void)", ""},
       },
       {"<stdio.h>", "store.h"}},

      {{Lang::Cpp},
       "s.cpp",
       "#include <vector>\n"
       "using std::vector;\n"
       "namespace geo {\n"
       "class Stack {\n"
       " public:\n"
       "  void push(int v);\n"
       "  int size() const { return count(0); }\n"
       "};\n"
       "}\n"
       "int count(int n) { return std::max(n, 2); }\n",
       {
           {C, "Stack@L4",
            "class Stack {\n public:\n  void push(int v);\n  int size() const { return count(0); }\n}",
            nullptr},
           {F, "push@L6", "push(int v)", "Stack@L4"},
           {F, "size@L7", "size() const", "Stack@L4"},
           {F, "count@L10", "count(int n)", ""},
       },
       {"<vector>", "std::vector"}},

      {{Lang::Csharp},
       "a.cs",
       "using System;\n"
       "namespace App {\n"
       "  class Store {\n"
       "    [Obsolete]\n"
       "    public void Save(int x) { Log(x); }\n"
       "  }\n"
       "  interface IRepo { void Get(); }\n"
       "}\n",
       {
           {C, "App@L2",
            "namespace App {\n  class Store {\n    [Obsolete]\n    public void Save(int x) { Log(x); }\n"
            "  }\n  interface IRepo { void Get(); }\n}",
            nullptr},
           {C, "Store@L3", "class Store {\n    [Obsolete]\n    public void Save(int x) { Log(x); }\n  }",
            nullptr},
           {C, "IRepo@L7", "interface IRepo { void Get(); }", nullptr},
           // Both the namespace and the class hold it: the smaller span wins.
           {F, "Save@L4", "[Obsolete]\n    public void Save(int x) { Log(x); }", "Store@L3"},
           {F, "Get@L7", "void Get();", "IRepo@L7"},
       },
       {"System"}},

      {{Lang::Ruby},
       "a.rb",
       "require 'json'\n"
       "# doc one\n"
       "# doc two\n"
       "def top(a)\n"
       "  helper(a)\n"
       "end\n"
       "module M\n"
       "  class K < Base\n"
       "    def self.build; end\n"
       "    alias old new\n"
       "  end\n"
       "end\n",
       {
           {C, "M@L7",
            "module M\n  class K < Base\n    def self.build; end\n    alias old new\n  end\nend",
            nullptr},
           {C, "K@L8", "class K < Base\n    def self.build; end\n    alias old new\n  end", nullptr},
           {F, "top@L4", "def top(a)\n  helper(a)\nend", ""},
           {F, "build@L9", "def self.build; end", "K@L8"},
           {F, "old@L10", "alias old new", "K@L8"},
       },
       {"json"}},
  };
  return all;
}

// The symbol's name: the local part without "default:" and without the "@L" line.
std::string name_of(const std::string& local) {
  std::string n = local.substr(0, local.rfind("@L"));
  if (n.rfind("default:", 0) == 0) n.erase(0, 8);
  return n;
}

uint64_t line_of(const std::string& local) {
  return std::stoull(local.substr(local.rfind("@L") + 2));
}

void check(Lang l, const Case& c) {
  const std::string src = c.src;
  auto o = symtest::run(l, src, c.rel);
  auto id = [&](const char* local) { return symtest::sym(c.rel, local); };

  // The symbol nodes, in emitted order, are exactly the wanted ones.
  std::vector<std::string> got, want;
  for (const auto& e : o.elements)
    if (e.is_node() && std::string_view(e.node().label) != model::CODE_IMPORT)
      got.push_back(std::string(e.node().label) + " " + e.node().id);
  for (const auto& w : c.want) want.push_back(std::string(w.label) + " " + id(w.local));
  ASSERT_EQ(got, want);

  std::vector<std::string> imports;
  for (const auto* n : o.nodes(model::CODE_IMPORT)) imports.push_back(n->props.at("symbol"));
  EXPECT_EQ(imports, c.imports);

  size_t func = 0;
  for (const auto& w : c.want) {
    SCOPED_TRACE(w.local);
    const std::string sid = id(w.local);
    const model::Node* n = o.node(w.label, sid);
    ASSERT_NE(n, nullptr);
    const auto& p = n->props;
    EXPECT_EQ(p.at("name"), name_of(w.local));
    EXPECT_EQ(o.edges(model::DEFINES, o.file_id, sid), 1u);
    if (w.label == std::string_view(D)) {
      EXPECT_EQ(p, model::props({{"line", line_of(w.local)},
                                 {"name", name_of(w.local)},
                                 {"value", w.extra}}));
      continue;
    }
    // Lines in ids are those where the span starts.
    size_t start = src.find(w.source);
    ASSERT_NE(start, std::string::npos);
    size_t end = start + std::string_view(w.source).size();
    EXPECT_EQ(p.at("span_start"), start);
    EXPECT_EQ(p.at("span_end"), end);
    EXPECT_EQ(p.at("source"), w.source);
    EXPECT_EQ(line_of(w.local), 1 + std::count(src.begin(), src.begin() + start, '\n'));
    if (w.label == std::string_view(K)) {
      EXPECT_EQ(p.at("value"), w.extra);
      EXPECT_EQ(p.size(), 5u);
    } else if (w.label == std::string_view(C)) {
      EXPECT_EQ(p.size(), 4u);
    } else {
      bool method = *w.extra != '\0';
      EXPECT_EQ(p.at("is_method"), method);
      EXPECT_EQ(p.size(), 5u);
      size_t contains = 0;
      for (const auto& e : o.elements)
        if (!e.is_node() && e.edge().rel == std::string_view(model::CONTAINS) && e.edge().to == sid)
          ++contains;
      EXPECT_EQ(contains, method ? 1u : 0u);
      if (method) {
        EXPECT_EQ(o.edges(model::CONTAINS, id(w.extra), sid), 1u);
      }
      // The definitions handed to call resolution carry the same ids and bytes.
      ASSERT_LT(func, o.funcs.size());
      EXPECT_EQ(o.funcs[func].id, sid);
      EXPECT_EQ(o.funcs[func].name, name_of(w.local));
      EXPECT_EQ(o.funcs[func].start_byte, start);
      EXPECT_EQ(o.funcs[func].end_byte, end);
      ++func;
    }
  }
  EXPECT_EQ(func, o.funcs.size());
}

TEST(SymbolsExact, FixedLanguagesYieldExactElements) {
  for (const auto& c : cases()) {
    for (Lang l : c.langs) {
      SCOPED_TRACE(std::string(lang::name(l)) + " " + c.rel);
      check(l, c);
    }
  }
}

TEST(SymbolsExact, SourceIsCutToTheSnippetCap) {
  // The cap is read once per process, so a fresh child process reads it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QUORVANE_MAX_SNIPPET_BYTES", "+7", 1);
        auto o = symtest::run(Lang::Python, "def gr\xC3\xB6sse():\n    pass\n", "g.py");
        const auto* f = o.node(model::CODE_FUNCTION, symtest::sym("g.py", "gr\xC3\xB6sse@L1"));
        // Seven bytes end inside the two-byte character: one replacement character closes them.
        bool cut = f && f->props.at("source") == "def gr\xEF\xBF\xBD" &&
                   f->props.at("span_end") == 23u;
        std::exit(cut ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
