// File extensions by which the universe paths of an upload are indexed: exact, case-sensitive,
// sorted in byte order for binary search.
#include "bin/quorvane-sync/upload/source_extensions.hpp"

namespace ingest {

// Defines the table declared `extern` in the header, which gives this const vector external
// linkage. The views point at string literals, so the table owns no text. A new entry must go at
// its byte-order place, because a misplaced one can make a binary search miss it or its
// neighbours. In that order a prefix comes before its extensions, and `+` and digits come before
// letters: "c", "c++", "cc", and "f", "f03", "for". Names such as "dockerfile" stand here as
// extensions too, like the rest in lower case and without a dot.
const std::vector<std::string_view> SOURCE_EXTENSIONS = {
    "ada", "adb", "ads", "agda", "apex", "asd", "ash", "astro", "bash", "bb", "bzl", "c", "c++",
    "cc", "cjs", "cl", "clj", "cljc", "cljd", "cljs", "cls", "cmake", "comp", "containerfile",
    "cpp", "cr", "cs", "csproj", "css", "csx", "cts", "cxx", "d", "dart", "ddl", "di", "dml",
    "dockerfile", "dpk", "dpr", "edn", "el", "elm", "erl", "escript", "ex", "exs", "f", "f03",
    "f08", "f77", "f90", "f95", "for", "fpp", "frag", "fs", "fsi", "fsx", "gd", "gemspec", "geom",
    "gleam", "glsl", "go", "gql", "gradle", "graphql", "graphqls", "groovy", "gvy", "h", "h++",
    "hcl", "hh", "hpp", "hrl", "hs", "htm", "html", "hxx", "inl", "ipp", "java", "jenkinsfile",
    "jl", "jq", "js", "jsx", "ksh", "kt", "kts", "lagda", "lhs", "lisp", "lsp", "lua", "luau", "m",
    "mak", "make", "mjs", "mk", "ml", "mli", "mm", "mts", "nim", "nimble", "nims", "nix", "nomad",
    "odin", "pas", "php", "php4", "php5", "php7", "phps", "phtml", "pl", "plist", "plt", "podspec",
    "pp", "prisma", "pro", "prolog", "props", "proto", "ps1", "psd1", "psm1", "py", "qml", "r",
    "rake", "rb", "rkt", "rktd", "rktl", "rprofile", "rs", "ru", "sbt", "sc", "scala", "scm", "sh",
    "sld", "slint", "sls", "sol", "sql", "ss", "star", "sv", "svelte", "svg", "svh", "swift",
    "targets", "templ", "tesc", "tese", "tf", "tfvars", "tla", "toml", "tpp", "trigger", "ts",
    "tsx", "v", "vert", "vh", "vhd", "vhdl", "vue", "xhtml", "xml", "xsd", "xsl", "xslt", "zig",
    "zon", "zsh"
};

}  // namespace ingest
