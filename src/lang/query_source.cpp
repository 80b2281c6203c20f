#include "lang/query_source.hpp"

#include <cstdio>
#include <cstdlib>

namespace lang {

std::string_view query_source(Lang l) {
  switch (l) {
    case Lang::Python: return query_text::PYTHON;
    case Lang::Javascript: return query_text::JAVASCRIPT;
    case Lang::Typescript: return query_text::TYPESCRIPT;
    case Lang::Tsx: return query_text::TYPESCRIPT;
    case Lang::Go: return query_text::GO;
    case Lang::Java: return query_text::JAVA;
    case Lang::Rust: return query_text::RUST;
    case Lang::C: return query_text::C;
    case Lang::Cpp: return query_text::CPP;
    case Lang::Csharp: return query_text::CSHARP;
    case Lang::Ruby: return query_text::RUBY;
    case Lang::Php: return query_text::PHP;
    case Lang::Kotlin: return query_text::KOTLIN;
    case Lang::Swift: return query_text::SWIFT;
    case Lang::Scala: return query_text::SCALA;
    case Lang::Lua: return query_text::LUA;
    case Lang::Haskell: return query_text::HASKELL;
    case Lang::Ocaml: return query_text::OCAML;
    case Lang::OcamlInterface: return query_text::OCAML_INTERFACE;
    case Lang::Elixir: return query_text::ELIXIR;
    case Lang::Erlang: return query_text::ERLANG;
    case Lang::Julia: return query_text::JULIA;
    case Lang::R: return query_text::R;
    case Lang::Dart: return query_text::DART;
    case Lang::Zig: return query_text::ZIG;
    case Lang::Qml: return query_text::QML;
    case Lang::Perl: return query_text::PERL;
    case Lang::Objectivec: return query_text::OBJECTIVEC;
    case Lang::Groovy: return query_text::GROOVY;
    case Lang::Solidity: return query_text::SOLIDITY;
    case Lang::Verilog: return query_text::VERILOG;
    case Lang::Systemverilog: return query_text::VERILOG;
    case Lang::Vhdl: return query_text::VHDL;
    case Lang::Fortran: return query_text::FORTRAN;
    case Lang::Pascal: return query_text::PASCAL;
    case Lang::Nim: return query_text::NIM;
    case Lang::Gleam: return query_text::GLEAM;
    case Lang::Elm: return query_text::ELM;
    case Lang::Fsharp: return query_text::FSHARP;
    case Lang::Clojure: return query_text::CLOJURE;
    case Lang::Commonlisp: return query_text::COMMONLISP;
    case Lang::Scheme: return query_text::SCHEME;
    case Lang::Racket: return query_text::RACKET;
    case Lang::Gdscript: return query_text::GDSCRIPT;
    case Lang::Odin: return query_text::ODIN;
    case Lang::D: return query_text::D;
    case Lang::Matlab: return query_text::MATLAB;
    case Lang::Apex: return query_text::APEX;
    case Lang::Powershell: return query_text::POWERSHELL;
    case Lang::Starlark: return query_text::STARLARK;
    case Lang::Nix: return query_text::NIX;
    case Lang::Crystal: return query_text::CRYSTAL;
    case Lang::Luau: return query_text::LUAU;
    case Lang::Prolog: return query_text::PROLOG;
    case Lang::Ada: return query_text::ADA;
    case Lang::Agda: return query_text::AGDA;
    case Lang::Tlaplus: return query_text::TLAPLUS;
    case Lang::Glsl: return query_text::GLSL;
    case Lang::Shell: return query_text::SHELL;
    case Lang::Html: return query_text::HTML;
    case Lang::Css: return query_text::CSS;
    case Lang::Toml: return query_text::TOML;
    case Lang::Xml: return query_text::XML;
    case Lang::Sql: return query_text::SQL;
    case Lang::Graphql: return query_text::GRAPHQL;
    case Lang::Proto: return query_text::PROTO;
    case Lang::Hcl: return query_text::HCL;
    case Lang::Cmake: return query_text::CMAKE;
    case Lang::Make: return query_text::MAKE;
    case Lang::Dockerfile: return query_text::DOCKERFILE;
    case Lang::Prisma: return query_text::PRISMA;
    case Lang::Vue: return query_text::VUE;
    case Lang::Svelte: return query_text::SVELTE;
    case Lang::Astro: return query_text::ASTRO;
    case Lang::Slint: return query_text::SLINT;
    case Lang::Templ: return query_text::TEMPL;
    case Lang::Jq: return query_text::JQ;
    case Lang::Markdown:
    case Lang::Json:
    case Lang::Yaml:
    case Lang::Text:
      break;
  }
  std::fprintf(stderr, "passthrough lang %s has no .scm query\n", name(l));
  std::abort();
}

}  // namespace lang
