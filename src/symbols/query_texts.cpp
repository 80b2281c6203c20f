#include "symbols/query_texts.hpp"

#include <cstdio>
#include <cstdlib>

namespace lang_query {

using lang::Lang;

std::string_view source(Lang l) {
  switch (l) {
    case Lang::Python: return text::PYTHON;
    case Lang::Javascript: return text::JAVASCRIPT;
    case Lang::Typescript: return text::TYPESCRIPT;
    case Lang::Tsx: return text::TYPESCRIPT;
    case Lang::Go: return text::GO;
    case Lang::Java: return text::JAVA;
    case Lang::Rust: return text::RUST;
    case Lang::C: return text::C;
    case Lang::Cpp: return text::CPP;
    case Lang::Csharp: return text::CSHARP;
    case Lang::Ruby: return text::RUBY;
    case Lang::Php: return text::PHP;
    case Lang::Kotlin: return text::KOTLIN;
    case Lang::Swift: return text::SWIFT;
    case Lang::Scala: return text::SCALA;
    case Lang::Lua: return text::LUA;
    case Lang::Haskell: return text::HASKELL;
    case Lang::Ocaml: return text::OCAML;
    case Lang::OcamlInterface: return text::OCAML_INTERFACE;
    case Lang::Elixir: return text::ELIXIR;
    case Lang::Erlang: return text::ERLANG;
    case Lang::Julia: return text::JULIA;
    case Lang::R: return text::R;
    case Lang::Dart: return text::DART;
    case Lang::Zig: return text::ZIG;
    case Lang::Qml: return text::QML;
    case Lang::Perl: return text::PERL;
    case Lang::Objectivec: return text::OBJECTIVEC;
    case Lang::Groovy: return text::GROOVY;
    case Lang::Solidity: return text::SOLIDITY;
    case Lang::Verilog: return text::VERILOG;
    case Lang::Systemverilog: return text::VERILOG;
    case Lang::Vhdl: return text::VHDL;
    case Lang::Fortran: return text::FORTRAN;
    case Lang::Pascal: return text::PASCAL;
    case Lang::Nim: return text::NIM;
    case Lang::Gleam: return text::GLEAM;
    case Lang::Elm: return text::ELM;
    case Lang::Fsharp: return text::FSHARP;
    case Lang::Clojure: return text::CLOJURE;
    case Lang::Commonlisp: return text::COMMONLISP;
    case Lang::Scheme: return text::SCHEME;
    case Lang::Racket: return text::RACKET;
    case Lang::Gdscript: return text::GDSCRIPT;
    case Lang::Odin: return text::ODIN;
    case Lang::D: return text::D;
    case Lang::Matlab: return text::MATLAB;
    case Lang::Apex: return text::APEX;
    case Lang::Powershell: return text::POWERSHELL;
    case Lang::Starlark: return text::STARLARK;
    case Lang::Nix: return text::NIX;
    case Lang::Crystal: return text::CRYSTAL;
    case Lang::Luau: return text::LUAU;
    case Lang::Prolog: return text::PROLOG;
    case Lang::Ada: return text::ADA;
    case Lang::Agda: return text::AGDA;
    case Lang::Tlaplus: return text::TLAPLUS;
    case Lang::Glsl: return text::GLSL;
    case Lang::Shell: return text::SHELL;
    case Lang::Html: return text::HTML;
    case Lang::Css: return text::CSS;
    case Lang::Toml: return text::TOML;
    case Lang::Xml: return text::XML;
    case Lang::Sql: return text::SQL;
    case Lang::Graphql: return text::GRAPHQL;
    case Lang::Proto: return text::PROTO;
    case Lang::Hcl: return text::HCL;
    case Lang::Cmake: return text::CMAKE;
    case Lang::Make: return text::MAKE;
    case Lang::Dockerfile: return text::DOCKERFILE;
    case Lang::Prisma: return text::PRISMA;
    case Lang::Vue: return text::VUE;
    case Lang::Svelte: return text::SVELTE;
    case Lang::Astro: return text::ASTRO;
    case Lang::Slint: return text::SLINT;
    case Lang::Templ: return text::TEMPL;
    case Lang::Jq: return text::JQ;
    case Lang::Markdown:
    case Lang::Json:
    case Lang::Yaml:
    case Lang::Text:
      break;
  }
  std::fprintf(stderr, "passthrough lang %s has no .scm query\n", lang::name(l));
  std::abort();
}

}  // namespace lang_query
