// Checks that the fetch-and-build pipeline is whole: every grammar of the pin list is linked,
// accepted by the runtime, and parses a small snippet of its language without error.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include <set>
#include <string>

#include "lang/grammars.hpp"
#include "lang/lang.hpp"

namespace {

using lang::Lang;

// Pairs a language with a source text its grammar must accept. The text is a string literal, so
// the pointer stays valid for the whole run and nobody frees it.
struct Snippet {
  Lang lang;
  const char* code;
};

// Each entry must be complete, valid source for its language, since one error node anywhere in the
// tree fails the test. The table holds 59 entries, and its size also feeds the total checked in
// LanguagesWithoutPackageHaveNoGrammar, so a language belongs here or in WITHOUT_GRAMMAR, once.
const Snippet SNIPPETS[] = {
    {Lang::Python, "def f(x):\n    return x + 1\n"},
    {Lang::Javascript, "function f(x) { return x + 1; }\n"},
    {Lang::Typescript, "function f(x: number): number { return x + 1; }\n"},
    {Lang::Tsx, "const A = () => <div>{1}</div>;\n"},
    {Lang::Go, "package main\n\nfunc f(x int) int { return x + 1 }\n"},
    {Lang::Java, "class A { int f(int x) { return x + 1; } }\n"},
    {Lang::Rust, "fn f(x: i32) -> i32 { x + 1 }\n"},
    {Lang::C, "int f(int x) { return x + 1; }\n"},
    {Lang::Cpp, "namespace a { template <class T> T f(T x) { return x; } }\n"},
    {Lang::Csharp, "class A { int F(int x) { return x + 1; } }\n"},
    {Lang::Ruby, "def f(x)\n  x + 1\nend\n"},
    {Lang::Php, "<?php\nfunction f($x) { return $x + 1; }\n"},
    {Lang::Kotlin, "fun f(x: Int): Int = x + 1\n"},
    {Lang::Swift, "func f(x: Int) -> Int { return x + 1 }\n"},
    {Lang::Scala, "object A { def f(x: Int): Int = x + 1 }\n"},
    {Lang::Lua, "local function f(x) return x + 1 end\n"},
    {Lang::Haskell, "f :: Int -> Int\nf x = x + 1\n"},
    {Lang::Ocaml, "let f x = x + 1\n"},
    {Lang::OcamlInterface, "val f : int -> int\n"},
    {Lang::Elixir, "defmodule A do\n  def f(x), do: x + 1\nend\n"},
    {Lang::Julia, "function f(x)\n    x + 1\nend\n"},
    {Lang::R, "f <- function(x) x + 1\n"},
    // Class modifiers need a Dart 3 grammar.
    {Lang::Dart, "sealed class A {}\nint f(int x) => x + 1;\n"},
    {Lang::Zig, "fn f(x: i32) i32 {\n    return x + 1;\n}\n"},
    {Lang::Qml, "import QtQuick 2.0\nItem { width: 10 }\n"},
    {Lang::Perl, "sub f { my ($x) = @_; return $x + 1; }\n"},
    {Lang::Objectivec, "@interface A : NSObject\n- (int)f;\n@end\n"},
    {Lang::Groovy, "class A {\n  int f(int x) {\n    return x + 1\n  }\n}\n"},
    {Lang::Solidity, "contract A { function f(uint x) public pure returns (uint) { return x + 1; } }\n"},
    {Lang::Verilog, "module m(input a, output b);\n  assign b = a;\nendmodule\n"},
    {Lang::Systemverilog,
     "module m #(parameter int D = 4) (input logic c);\n  logic [$clog2(D):0] p;\nendmodule\n"},
    {Lang::Pascal, "program A;\nbegin\n  writeln('hi');\nend.\n"},
    {Lang::Elm, "module Main exposing (f)\n\nf x =\n    x + 1\n"},
    {Lang::Fsharp, "let f x = x + 1\n"},
    {Lang::Clojure, "(defn f [x] (+ x 1))\n"},
    {Lang::Commonlisp, "(defun f (x) (+ x 1))\n"},
    {Lang::Gdscript, "func f(x):\n\treturn x + 1\n"},
    {Lang::Odin, "package main\n\nf :: proc(x: int) -> int {\n\treturn x + 1\n}\n"},
    {Lang::D, "int f(int x) { return x + 1; }\n"},
    {Lang::Matlab, "function y = f(x)\n  y = x + 1;\nend\n"},
    {Lang::Apex, "public class A { public Integer f(Integer x) { return x + 1; } }\n"},
    {Lang::Powershell, "function F($x) { return $x + 1 }\n"},
    {Lang::Starlark, "def f(x):\n    return x + 1\n"},
    {Lang::Nix, "{ x }: x + 1\n"},
    {Lang::Luau, "local function f(x: number): number return x + 1 end\n"},
    {Lang::Tlaplus, "---- MODULE A ----\nX == 1\n====\n"},
    {Lang::Glsl, "void main() { gl_FragColor = vec4(1.0); }\n"},
    {Lang::Shell, "f() { echo \"$1\"; }\n"},
    {Lang::Html, "<!DOCTYPE html>\n<html><body><p>hi</p></body></html>\n"},
    {Lang::Css, "a { color: red; }\n"},
    {Lang::Toml, "[a]\nb = 1\n"},
    {Lang::Xml, "<?xml version=\"1.0\"?>\n<a><b>text</b></a>\n"},
    {Lang::Sql, "SELECT a FROM t WHERE b = 1;\n"},
    {Lang::Hcl, "resource \"a\" \"b\" {\n  x = 1\n}\n"},
    {Lang::Make, "all: a.o\n\tcc -o all a.o\n"},
    {Lang::Prisma, "model User {\n  id Int @id\n}\n"},
    {Lang::Vue, "<template>\n  <div>{{ msg }}</div>\n</template>\n"},
    {Lang::Svelte, "<script>\n  let x = 1;\n</script>\n<p>{x}</p>\n"},
    {Lang::Jq, ".a | map(. + 1)\n"},
};

// Grammar languages that no pinned package serves: extracted without symbols.
const Lang WITHOUT_GRAMMAR[] = {
    Lang::Erlang, Lang::Vhdl,  Lang::Fortran, Lang::Nim,   Lang::Gleam,   Lang::Scheme,
    Lang::Racket, Lang::Crystal, Lang::Prolog, Lang::Ada,  Lang::Agda,    Lang::Graphql,
    Lang::Proto,  Lang::Cmake, Lang::Dockerfile, Lang::Astro, Lang::Slint, Lang::Templ,
};

// Works in two directions: the first loop goes from snippets to grammars, the second from linked
// grammars back to snippets. A new grammar therefore needs a table entry before this test passes
// again.
TEST(Grammars, EveryLinkedGrammarParsesItsSnippet) {
  std::set<int> covered;
  // One parser serves all snippets; its language is replaced on every pass.
  TSParser* parser = ts_parser_new();
  for (const auto& s : SNIPPETS) {
    // Failures inside the loop would otherwise show the same source line for every language, so
    // the trace adds the name and ordinal.
    SCOPED_TRACE(std::string(lang::name(s.lang)) + " #" + std::to_string(lang::ordinal(s.lang)));
    covered.insert(lang::ordinal(s.lang));
    // The ASSERT checks end the test at once, because the steps after them need a grammar, a
    // language pointer or a tree that exists.
    ASSERT_TRUE(lang::has_grammar(s.lang));
    const TSLanguage* language = lang::language(s.lang);
    ASSERT_NE(language, nullptr);
    uint32_t abi = ts_language_abi_version(language);
    // The runtime accepts a range of ABI versions, both ends included. These checks do not stop
    // the test, so an unsuitable version is reported as a number before ts_parser_set_language
    // refuses it.
    EXPECT_GE(abi, TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION);
    EXPECT_LE(abi, TREE_SITTER_LANGUAGE_VERSION);
    ASSERT_TRUE(ts_parser_set_language(parser, language));
    std::string code = s.code;
    // The null old tree asks for a full parse, not an incremental one.
    TSTree* tree = ts_parser_parse_string(parser, nullptr, code.data(), code.size());
    ASSERT_NE(tree, nullptr);
    TSNode root = ts_tree_root_node(tree);
    // The tree is printed before the check so that a failure can show where the error sits. The
    // string is allocated by the runtime and must be freed here.
    char* sexp = ts_node_string(root);
    // True for a syntax error at any depth, including tokens the parser had to insert to recover.
    EXPECT_FALSE(ts_node_has_error(root)) << sexp;
    free(sexp);
    // The root node points into the tree, so the tree goes only after the last use of the node.
    ts_tree_delete(tree);
  }
  ts_parser_delete(parser);
  // A grammar that is linked but has no snippet here would go unchecked.
  for (int i = 0; i < lang::FIRST_PASSTHROUGH; ++i) {
    // The cast relies on enum values matching lang::ordinal, which filled the covered set.
    auto l = static_cast<Lang>(i);
    if (lang::has_grammar(l)) {
      EXPECT_TRUE(covered.count(i)) << lang::name(l) << " is linked but has no snippet";
    }
  }
}

// has_grammar and language must agree: false goes with a null pointer.
TEST(Grammars, LanguagesWithoutPackageHaveNoGrammar) {
  for (Lang l : WITHOUT_GRAMMAR) {
    SCOPED_TRACE(lang::name(l));
    EXPECT_FALSE(lang::has_grammar(l));
    EXPECT_EQ(lang::language(l), nullptr);
  }
  // Every language below FIRST_PASSTHROUGH must be in one of the two tables: 59 snippets plus 18
  // without a grammar give 77. A language added to the enum alone breaks this equality.
  EXPECT_EQ(std::size(SNIPPETS) + std::size(WITHOUT_GRAMMAR),
            static_cast<size_t>(lang::FIRST_PASSTHROUGH));
}

// Compares grammar pointers: the Verilog pair must return the same object, while OCaml sources and
// interfaces need two different ones.
TEST(Grammars, VerilogValuesShareOneGrammar) {
  EXPECT_EQ(lang::language(Lang::Verilog), lang::language(Lang::Systemverilog));
  EXPECT_NE(lang::language(Lang::Ocaml), lang::language(Lang::OcamlInterface));
}

}  // namespace
