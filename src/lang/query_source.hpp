#pragma once
// The embedded symbol query text of every language with a grammar.

#include <string_view>

#include "lang/lang.hpp"

namespace lang {

// The language's query text ("typescript" and "tsx" share one, as do "verilog" and
// "systemverilog"). Asking for a pass-through language (markdown, json, yaml, text) stops the
// program with "passthrough lang {} has no .scm query".
std::string_view query_source(Lang l);

// The texts themselves, one per grammar family, defined in the data files under lang/queries/.
namespace query_text {
extern const std::string_view PYTHON, JAVASCRIPT, TYPESCRIPT, GO, JAVA, RUST, C, CPP, CSHARP,
    RUBY, PHP, KOTLIN, SWIFT, SCALA, LUA, HASKELL, OCAML, OCAML_INTERFACE, ELIXIR, ERLANG, JULIA,
    R, DART, ZIG, QML, PERL, OBJECTIVEC, GROOVY, SOLIDITY, VERILOG, VHDL, FORTRAN, PASCAL, NIM,
    GLEAM, ELM, FSHARP, CLOJURE, COMMONLISP, SCHEME, RACKET, GDSCRIPT, ODIN, D, MATLAB, APEX,
    POWERSHELL, STARLARK, NIX, CRYSTAL, LUAU, PROLOG, ADA, AGDA, TLAPLUS, GLSL, SHELL, HTML, CSS,
    TOML, XML, SQL, GRAPHQL, PROTO, HCL, CMAKE, MAKE, DOCKERFILE, PRISMA, VUE, SVELTE, ASTRO,
    SLINT, TEMPL, JQ;
}  // namespace query_text

}  // namespace lang
