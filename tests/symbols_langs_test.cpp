// Every language's query: it compiles against the grammar of this build, its predicates behave
// as tree-sitter defines them, and a small fixture of the language yields each kind of symbol
// its query is meant to find, and no other.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "extract/query.hpp"
#include "lang/grammars.hpp"
#include "lang/query_source.hpp"
#include "symbols_support.hpp"

namespace {

using lang::Lang;
namespace fs = std::filesystem;

// Walks the enum values from 0 up to the first passthrough language, so it relies on the languages
// with a query text being numbered without gaps before that value.
TEST(SymbolQueries, EveryTextCompilesForEveryGrammar) {
  int compiled = 0;
  for (int i = 0; i < lang::FIRST_PASSTHROUGH; ++i) {
    auto l = static_cast<Lang>(i);
    SCOPED_TRACE(lang::name(l));
    // Stands before the grammar check on purpose: the text must exist even for a language whose
    // grammar this build leaves out.
    EXPECT_FALSE(lang::query_source(l).empty());
    if (!lang::has_grammar(l)) continue;
    auto q = extract::Query::compile(lang::language(l), lang::query_source(l));
    // Fatal, since the next line uses the compiled query.
    ASSERT_TRUE(q.ok()) << q.error().to_string();
    // A text that holds only comments would compile as well, but with no patterns, and would find
    // nothing.
    EXPECT_GT(q.value()->pattern_count(), 0u);
    ++compiled;
  }
  // Stops the test from passing because nearly every language was skipped. The ten fixed languages
  // make eleven enum values, as Typescript and Tsx share one entry in symbols_exact_test.cpp.
  EXPECT_GE(compiled, 11);  // at least the ten languages whose texts are fixed
}

TEST(SymbolQueries, CompileErrorsDescribeTheFault) {
  const TSLanguage* py = lang::language(Lang::Python);
  ASSERT_NE(py, nullptr);
  // Each message needs only to contain its wanted part. Positions count from 1: in the second text
  // the bad field follows a line break and two spaces, hence 2:3. The third text has a lone
  // opening parenthesis as its pattern, which is no valid regular expression.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"(function_definition name: (identifer) @func.name)", "Invalid node type identifer"},
      {"(call\n  functon: (identifier))", "Query error at 2:3. Invalid field name functon"},
      {"(call (identifier) @x (#match? @x \"(\"))", "invalid pattern"},
      {"(call (identifier) @x (#frobnicate? @x))", "not a known predicate"},
      {"(call (identifier) @x (#eq? \"a\" @x))", "needs a capture first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = extract::Query::compile(py, c.text);
    // Fatal, because a query that did compile has no error to read below.
    ASSERT_FALSE(q.ok());
    EXPECT_NE(q.error().to_string().find(c.want), std::string::npos) << q.error().to_string();
  }
}

// The call runs in a child process that must die; the text is matched as a regular expression
// against what the child writes to stderr.
TEST(SymbolQueries, PassthroughLanguagesHaveNoText) {
  EXPECT_DEATH(lang::query_source(Lang::Markdown), "passthrough lang markdown has no .scm query");
}

// Call names of `src` under a one-pattern query over python calls with the given predicate.
std::vector<std::string> calls_with(const std::string& predicate, const std::string& src) {
  // The extra outer parentheses tie the predicate to this one pattern. The argument is optional,
  // so a call such as load() matches too, only without the @_arg capture.
  auto q = extract::Query::compile(
      lang::language(Lang::Python),
      "((call function: (identifier) @call.name arguments: (argument_list (_)? @_arg)) " +
          predicate + ")");
  // An ASSERT can't be used in a function that returns a value, so the failure is recorded here
  // and the next line leaves with an empty list.
  EXPECT_TRUE(q.ok()) << q.error().to_string();
  if (!q.ok()) return {};
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, lang::language(Lang::Python));
  TSTree* tree = ts_parser_parse_string(parser, nullptr, src.data(), src.size());
  TSQueryCursor* cursor = ts_query_cursor_new();
  // Starting at the root node searches the whole source.
  ts_query_cursor_exec(cursor, q.value()->ts(), ts_tree_root_node(tree));
  std::vector<std::string> out;
  TSQueryMatch m;
  while (ts_query_cursor_next_match(cursor, &m)) {
    // The tree-sitter cursor matches structure only and leaves text predicates to its user, so
    // this call is where the predicate under test takes effect.
    if (!q.value()->satisfies(m, src)) continue;
    // A match may also carry the argument capture, so the callee is picked by its role and not by
    // its position.
    for (uint16_t i = 0; i < m.capture_count; ++i)
      if (q.value()->role(m.captures[i].index) == extract::Role::CallName) {
        TSNode n = m.captures[i].node;
        // The end byte is exclusive: for load(a) at the start of the source the range 0 to 4 gives
        // "load". The text is copied, so the result outlives the tree.
        out.emplace_back(src.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n)));
      }
  }
  ts_query_cursor_delete(cursor);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

// Expected names are listed in source order, with a repeated name once for each call.
TEST(SymbolQueries, PredicatesKeepTreeSitterMeaning) {
  // The last call has no argument, which makes it the case of a match without @_arg.
  const std::string src = "load(a)\nrequire(b)\nrequire_all(c)\nload()\n";
  using V = std::vector<std::string>;
  // #match? searches anywhere in the text unless anchored.
  EXPECT_EQ(calls_with("(#match? @call.name \"^(require|load)$\")", src),
            (V{"load", "require", "load"}));
  EXPECT_EQ(calls_with("(#match? @call.name \"quire\")", src), (V{"require", "require_all"}));
  EXPECT_EQ(calls_with("(#not-match? @call.name \"^load$\")", src), (V{"require", "require_all"}));
  // Compares the full text, so require_all would not pass for "require" here, while an unanchored
  // #match? would accept it.
  EXPECT_EQ(calls_with("(#eq? @call.name \"load\")", src), (V{"load", "load"}));
  EXPECT_EQ(calls_with("(#not-eq? @call.name \"load\")", src), (V{"require", "require_all"}));
  EXPECT_EQ(calls_with("(#any-of? @call.name \"load\" \"require_all\")", src),
            (V{"load", "require_all", "load"}));
  EXPECT_EQ(calls_with("(#not-any-of? @call.name \"load\" \"require_all\")", src), V{"require"});
  // A predicate on a capture that the match lacks holds (every one of no nodes passes).
  EXPECT_EQ(calls_with("(#eq? @_arg \"b\")", src), (V{"require", "load"}));
  // Two captures compared by text.
  EXPECT_EQ(calls_with("(#eq? @call.name @_arg)", "f(f)\ng(h)\n"), V{"f"});
  // Property predicates do not filter.
  EXPECT_EQ(calls_with("(#set! kind \"x\")", "f(1)\n"), V{"f"});
}

// Which kinds each fixture must yield: f function, c class, i import, k call, n constant,
// d default. A kind not listed must not appear.
struct Fixture {
  Lang lang;
  const char* file;
  // The letters must stand in the order f, c, i, k, n, d, because the test builds its string in
  // that order and compares the two as wholes.
  const char* kinds;
};

// A language whose grammar is added to the build needs a row here, or the coverage loop at the end
// of the test fails.
constexpr Fixture FIXTURES[] = {
    {Lang::Python, "python.py", "fcik"},       {Lang::Javascript, "javascript.js", "fciknd"},
    {Lang::Typescript, "typescript.ts", "fciknd"}, {Lang::Tsx, "tsx.tsx", "fciknd"},
    {Lang::Go, "go.go", "fcik"},               {Lang::Java, "java.java", "fcik"},
    {Lang::Rust, "rust.rs", "fcik"},           {Lang::C, "c.c", "fcik"},
    {Lang::Cpp, "cpp.cpp", "fcik"},            {Lang::Csharp, "csharp.cs", "fcik"},
    {Lang::Ruby, "ruby.rb", "fcik"},           {Lang::Php, "php.php", "fcik"},
    {Lang::Kotlin, "kotlin.kt", "fcik"},       {Lang::Swift, "swift.swift", "fcik"},
    {Lang::Scala, "scala.scala", "fcik"},      {Lang::Lua, "lua.lua", "fik"},
    {Lang::Haskell, "haskell.hs", "fcik"},     {Lang::Ocaml, "ocaml.ml", "fcik"},
    {Lang::OcamlInterface, "ocaml.mli", "fcik"}, {Lang::Elixir, "elixir.ex", "fcik"},
    {Lang::Julia, "julia.jl", "fcik"},         {Lang::R, "r.r", "fik"},
    {Lang::Dart, "dart.dart", "fcik"},         {Lang::Zig, "zig.zig", "fcik"},
    {Lang::Qml, "qml.qml", "fcin"},            {Lang::Perl, "perl.pm", "fcik"},
    {Lang::Objectivec, "objectivec.m", "fci"}, {Lang::Groovy, "groovy.groovy", "fcik"},
    {Lang::Solidity, "solidity.sol", "fcik"},  {Lang::Verilog, "verilog.v", "fcik"},
    {Lang::Systemverilog, "systemverilog.sv", "fcik"}, {Lang::Pascal, "pascal.pas", "fcikn"},
    {Lang::Elm, "elm.elm", "fcik"},            {Lang::Fsharp, "fsharp.fs", "fcik"},
    {Lang::Clojure, "clojure.clj", "fcik"},    {Lang::Commonlisp, "commonlisp.lisp", "fcik"},
    {Lang::Gdscript, "gdscript.gd", "fcik"},   {Lang::Odin, "odin.odin", "fcik"},
    {Lang::D, "d.d", "fcik"},                  {Lang::Matlab, "matlab.m", "fck"},
    {Lang::Apex, "apex.cls", "fcik"},          {Lang::Powershell, "powershell.ps1", "fcik"},
    {Lang::Starlark, "starlark.bzl", "fik"},   {Lang::Nix, "nix.nix", "fik"},
    {Lang::Luau, "luau.luau", "fcik"},         {Lang::Tlaplus, "tlaplus.tla", "fcik"},
    {Lang::Glsl, "glsl.frag", "fcik"},         {Lang::Shell, "shell.sh", "fikn"},
    {Lang::Html, "html.html", "fci"},          {Lang::Css, "css.css", "fcikn"},
    {Lang::Toml, "toml.toml", "cn"},           {Lang::Xml, "xml.xml", "cik"},
    {Lang::Sql, "sql.sql", "fck"},             {Lang::Hcl, "hcl.tf", "ckn"},
    {Lang::Make, "make.mk", "fin"},            {Lang::Prisma, "prisma.prisma", "fck"},
    {Lang::Vue, "vue.vue", "fcik"},            {Lang::Svelte, "svelte.svelte", "fci"},
    {Lang::Jq, "jq.jq", "fik"},
};

// Gives an empty string when the file can't be opened; the test below asserts against that.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(SymbolQueries, FixturesYieldTheirKinds) {
  std::set<Lang> covered;
  for (const auto& fx : FIXTURES) {
    SCOPED_TRACE(std::string(lang::name(fx.lang)) + " " + fx.file);
    // Recorded before the skip, so coverage reflects the table's rows and not which grammars are
    // present.
    covered.insert(fx.lang);
    if (!lang::has_grammar(fx.lang)) continue;
    std::string src = read(fs::path(QV_SYMBOL_FIXTURES) / fx.file);
    ASSERT_FALSE(src.empty());
    auto o = symtest::run(fx.lang, src, fx.file);
    // Each kind adds its letter at most once, however many symbols there are. A fixture with
    // functions, imports and calls but no classes gives "fik", as the Lua row expects.
    std::string got;
    if (!o.nodes(model::CODE_FUNCTION).empty()) got += 'f';
    if (!o.nodes(model::CODE_CLASS).empty()) got += 'c';
    if (!o.nodes(model::CODE_IMPORT).empty()) got += 'i';
    if (!o.calls.empty()) got += 'k';
    if (!o.nodes(model::CODE_CONSTANT).empty()) got += 'n';
    if (!o.nodes(model::CODE_DEFAULT).empty()) got += 'd';
    EXPECT_EQ(got, fx.kinds);
    // The definitions kept for call resolution and the emitted function nodes must agree in
    // number.
    EXPECT_EQ(o.funcs.size(), o.nodes(model::CODE_FUNCTION).size());
  }
  // Every language with a grammar in this build has a fixture.
  for (int i = 0; i < lang::FIRST_PASSTHROUGH; ++i) {
    auto l = static_cast<Lang>(i);
    if (lang::has_grammar(l)) {
      EXPECT_TRUE(covered.count(l)) << lang::name(l);
    }
  }
}

}  // namespace
