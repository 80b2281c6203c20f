// The query texts against their grammars: every node type that the kotlin, verilog, systemverilog
// and dart texts take a symbol from, and the less common ones of other languages, yield that symbol
// in the language's fixture, and methods attach to the class-like definition that encloses them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lang/grammars.hpp"
#include "symbols_support.hpp"

namespace {

using lang::Lang;
namespace fs = std::filesystem;

// Returns the fixture's bytes as one string. A file that can't be opened is not reported here: the
// stream then gives nothing and the result is an empty string, just as for an empty file. The
// caller must check for that before it runs the extraction.
std::string read_fixture(const char* file) {
  // Binary mode keeps line ends as they are in the file on every platform, so the extraction sees
  // the bytes that were checked in.
  std::ifstream f(fs::path(QV_SYMBOL_FIXTURES) / file, std::ios::binary);
  std::stringstream ss;
  // Inserting the stream buffer copies everything up to the end of the file, blanks and line ends
  // included, which a formatted read into a string would split at.
  ss << f.rdbuf();
  return ss.str();
}

// One symbol a fixture must yield. kind: f function id, c class id (both "name@Lline"),
// i import symbol, k call name, m method as "class-local-part method-local-part".
struct Want {
  // Its grammar must be part of the build: the test asserts this for each row and does not skip.
  Lang lang;
  // Serves both as the path below the fixture directory and as the file name given to the
  // extraction, so the ids built from it match those in the output.
  const char* file;
  // Picks the branch of the switch in the test; a letter without a branch there fails the test.
  char kind;
  // For f, c and m the line number is part of the id, so adding a line to a fixture means
  // renumbering the rows for the symbols below it. Imports and calls are compared by their text
  // alone and don't depend on the line.
  const char* text;
  // Appears only in the failure trace and is not compared with the tree, which is why some entries
  // carry a remark in parentheses.
  const char* node;  // the node type of the grammar that the symbol comes from
};

// Each row demands that a symbol is present; further symbols in the fixture do no harm, and the
// order of rows has no meaning. One name may need several rows: wrapper@L44 and wrapper@L45 are
// two ids, reached through different node types. One declaration may also give two kinds, as c_add
// does with an import symbol that holds its whole prototype and a function id c_add@L2.
constexpr Want WANTS[] = {
    {Lang::Kotlin, "kotlin.kt", 'f', "norm@L9", "function_declaration"},
    {Lang::Kotlin, "kotlin.kt", 'c', "Shape@L6", "class_declaration"},
    {Lang::Kotlin, "kotlin.kt", 'c', "Registry@L12", "object_declaration"},
    {Lang::Kotlin, "kotlin.kt", 'i', "kotlin.math.sqrt", "qualified_identifier"},
    {Lang::Kotlin, "kotlin.kt", 'i', "Stamp", "identifier"},
    {Lang::Kotlin, "kotlin.kt", 'k', "sqrt", "expression"},
    {Lang::Kotlin, "kotlin.kt", 'k', "listOf(1).map", "expression (navigation)"},
    {Lang::Kotlin, "kotlin.kt", 'k', "<Stamp>", "type_arguments"},
    {Lang::Kotlin, "kotlin.kt", 'k', "Shape", "type"},
    {Lang::Kotlin, "kotlin.kt", 'm', "Point@L8 norm@L9", "class_declaration"},
    {Lang::Kotlin, "kotlin.kt", 'm', "Registry@L12 all@L13", "object_declaration"},

    {Lang::Verilog, "verilog.v", 'f', "square@L3", "function_body_declaration"},
    {Lang::Verilog, "verilog.v", 'c', "counter@L2", "module_ansi_header"},
    {Lang::Verilog, "verilog.v", 'c', "top@L11", "module_nonansi_header"},
    {Lang::Verilog, "verilog.v", 'i', "defs.vh", "quoted_string"},
    {Lang::Verilog, "verilog.v", 'i', ".W(8)", "named_parameter_assignment"},
    {Lang::Verilog, "verilog.v", 'i', "rtl/*.v", "file_path_spec"},
    {Lang::Verilog, "verilog.v", 'i', "lib.map", "file_path_spec"},
    {Lang::Verilog, "verilog.v", 'k', "square", "hierarchical_identifier"},
    {Lang::Verilog, "verilog.v", 'k', "u1.reset", "hierarchical_identifier"},
    {Lang::Verilog, "verilog.v", 'k', "$display", "system_tf_identifier"},
    {Lang::Verilog, "verilog.v", 'k', "counter", "simple_identifier"},

    {Lang::Systemverilog, "systemverilog.sv", 'i', "<uvm_macros.svh>", "system_lib_string"},
    {Lang::Systemverilog, "systemverilog.sv", 'i', "function int c_add(input int a, input int b)",
     "function_prototype"},
    {Lang::Systemverilog, "systemverilog.sv", 'i', "task c_wait(input int n)", "task_prototype"},
    {Lang::Systemverilog, "systemverilog.sv", 'i', "util_pkg", "simple_identifier"},
    {Lang::Systemverilog, "systemverilog.sv", 'f', "c_add@L2", "function_prototype"},
    {Lang::Systemverilog, "systemverilog.sv", 'f', "square@L5", "function_body_declaration"},
    {Lang::Systemverilog, "systemverilog.sv", 'c', "util_pkg@L4", "package_declaration"},
    {Lang::Systemverilog, "systemverilog.sv", 'c', "bus_if@L9", "interface_ansi_header"},
    {Lang::Systemverilog, "systemverilog.sv", 'c', "\\legacy_if@L12", "interface_nonansi_header"},
    {Lang::Systemverilog, "systemverilog.sv", 'c', "Sized@L15", "interface_class_declaration"},
    {Lang::Systemverilog, "systemverilog.sv", 'c', "packet@L18", "class_declaration"},
    {Lang::Systemverilog, "systemverilog.sv", 'c', "wrapper@L44", "module_ansi_header"},
    {Lang::Systemverilog, "systemverilog.sv", 'c', "wrapper@L45", "module_declaration"},
    {Lang::Systemverilog, "systemverilog.sv", 'c', "probe_if@L48", "interface_declaration"},
    {Lang::Systemverilog, "systemverilog.sv", 'm', "Sized@L15 size@L16", "function_prototype"},
    {Lang::Systemverilog, "systemverilog.sv", 'm', "packet@L18 touch@L30", "class_declaration"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "push_back", "queue_method_name"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "size", "array_or_queue_method_name"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "sum", "array_method_name"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "exists", "associative_array_method_name"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "num", "enum_or_associative_array_method_name"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "name", "enum_method_name"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "toupper", "string_method_name"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "width", "variable_identifier_list"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "len", "identifier_list"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "cfg_db#(int)", "class_type"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "get", "simple_identifier"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "$bits", "system_tf_identifier"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "int", "data_type"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "\\legacy_if", "escaped_identifier"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "c_wait", "simple_identifier (package scope)"},
    {Lang::Systemverilog, "systemverilog.sv", 'k', "square", "hierarchical_identifier"},

    {Lang::Dart, "dart.dart", 'f', "Circle@L7", "constant_constructor_signature"},
    {Lang::Dart, "dart.dart", 'f', "Circle@L8", "constructor_signature"},
    {Lang::Dart, "dart.dart", 'f', "Circle@L9", "factory_constructor_signature"},
    {Lang::Dart, "dart.dart", 'f', "Circle@L10", "redirecting_factory_constructor_signature"},
    {Lang::Dart, "dart.dart", 'f', "diameter@L11", "method_signature (getter)"},
    {Lang::Dart, "dart.dart", 'f', "label@L12", "method_signature (setter)"},
    {Lang::Dart, "dart.dart", 'f', "area@L4", "function_signature in a declaration"},
    {Lang::Dart, "dart.dart", 'f', "tau@L24", "top-level getter_signature"},
    {Lang::Dart, "dart.dart", 'f', "square@L25", "top-level function_signature"},
    {Lang::Dart, "dart.dart", 'c', "Measure@L3", "type_alias"},
    {Lang::Dart, "dart.dart", 'c', "Shape@L4", "class_definition"},
    {Lang::Dart, "dart.dart", 'c', "Printable@L16", "mixin_declaration"},
    {Lang::Dart, "dart.dart", 'c', "Color@L17", "enum_declaration"},
    {Lang::Dart, "dart.dart", 'c', "green@L17", "enum_constant"},
    {Lang::Dart, "dart.dart", 'c', "Doubled@L18", "extension_declaration"},
    {Lang::Dart, "dart.dart", 'c', "Meters@L21", "extension_type_declaration"},
    {Lang::Dart, "dart.dart", 'i', "import 'dart:math' show pi;", "library_import"},
    {Lang::Dart, "dart.dart", 'i', "export 'src/shapes.dart';", "library_export"},
    {Lang::Dart, "dart.dart", 'i', "show pi", "combinator"},
    {Lang::Dart, "dart.dart", 'k', "square", "identifier"},
    {Lang::Dart, "dart.dart", 'k', "toString", "identifier (selector)"},
    {Lang::Dart, "dart.dart", 'k', "area", "identifier (conditional selector)"},
    {Lang::Dart, "dart.dart", 'm', "Circle@L5 area@L14", "class_definition"},
    {Lang::Dart, "dart.dart", 'm', "Meters@L21 plus@L22", "extension_type_declaration"},

    {Lang::Php, "php.php", 'i', "Loggable::log", "class_constant_access_expression"},
    {Lang::Swift, "swift.swift", 'k', "<Double>", "type_parameters"},
    {Lang::Solidity, "solidity.sol", 'k', "helper", "expression"},
    {Lang::Luau, "luau.luau", 'k', "square", "variable"},
    {Lang::Julia, "julia.jl", 'i', "shapes_util.jl", "_expression"},
    {Lang::Ocaml, "ocaml.ml", 'i', "Printf", "module_path"},
    {Lang::Odin, "odin.odin", 'i', "libc", "identifier"},
    {Lang::Odin, "odin.odin", 'i', "banner.txt", "expression"},
    {Lang::Qml, "qml.qml", 'i', "{ type: \"json\" }", "object"},
    {Lang::Fsharp, "fsharp.fs", 'k', "^T", "type_argument"},
    {Lang::D, "d.d", 'i', "PI", "identifier"},
    {Lang::Apex, "apex.cls", 'i', "SCOPE mine", "using_scope_clause"},
    {Lang::Sql, "sql.sql", 'k', "DISTINCT", "keyword_distinct"},
    {Lang::Jq, "jq.jq", 'i', "util", "identifier"},
    {Lang::Tlaplus, "tlaplus.tla", 'i', "DEF Square", "use_body"},
    {Lang::Tlaplus, "tlaplus.tla", 'k', "inc", "identifier"},
    {Lang::Commonlisp, "commonlisp.lisp", 'i', "#p\"utils.lisp", "path_lit"},
};

// Compares the whole symbol text, not a part of it: in the Dart fixture "show pi" needs an import
// of its own and is not met by "import 'dart:math' show pi;", which contains it.
bool has_import(const symtest::Out& o, const std::string& symbol) {
  for (const auto* n : o.nodes(model::CODE_IMPORT))
    if (n->props.at("symbol").get<std::string>() == symbol) return true;
  return false;
}

// Calls are not among the nodes but in a list of their own. The name is the full callee text that
// was captured, so "listOf(1).map" is not found by asking for "map". One hit is enough, however
// often the call occurs.
bool has_call(const symtest::Out& o, const std::string& name) {
  for (const auto& c : o.calls)
    if (c.name == name) return true;
  return false;
}

// Handles each row on its own, from reading the fixture to the lookup. A failed EXPECT lets the
// remaining rows run, while a failed ASSERT ends the whole test at that row.
TEST(SymbolFit, EveryNodeTypeOfTheTextsYieldsItsSymbol) {
  for (const auto& w : WANTS) {
    // The leading std::string makes this string concatenation; it also lets the char kind be
    // appended as a letter, not as a number.
    SCOPED_TRACE(std::string(lang::name(w.lang)) + " " + w.kind + " " + w.text + " from " + w.node);
    // A build without this grammar fails here, unlike the fixture test in symbols_langs_test.cpp,
    // which passes over such languages.
    ASSERT_TRUE(lang::has_grammar(w.lang));
    std::string src = read_fixture(w.file);
    // Without this stop, a missing fixture would show up as a missing symbol and hide the real
    // cause.
    ASSERT_FALSE(src.empty());
    // The output is made anew for every row, so no row can depend on an earlier one, at the price
    // of extracting the same fixture many times.
    auto o = symtest::run(w.lang, src, w.file);
    std::string text = w.text;
    switch (w.kind) {
      // The lookup takes label and id together, so a class of the same name on the same line can't
      // satisfy a function row.
      case 'f': EXPECT_NE(o.node(model::CODE_FUNCTION, symtest::sym(w.file, text)), nullptr); break;
      case 'c': EXPECT_NE(o.node(model::CODE_CLASS, symtest::sym(w.file, text)), nullptr); break;
      case 'i': EXPECT_TRUE(has_import(o, text)); break;
      case 'k': EXPECT_TRUE(has_call(o, text)); break;
      // The braces give this branch its own scope; without them the jump to the default label
      // would cross the initialisation of its variables, which C++ forbids.
      case 'm': {
        // In "Point@L8 norm@L9" the space is at index 8, so the class part is "Point@L8" and the
        // method part starts at 9. The first space splits, so the class part can't hold one. With
        // no space at all, npos + 1 wraps to 0 and both parts become the whole text.
        auto space = text.find(' ');
        auto cls = symtest::sym(w.file, text.substr(0, space));
        auto fn = symtest::sym(w.file, text.substr(space + 1));
        const auto* f = o.node(model::CODE_FUNCTION, fn);
        // Must be fatal, because the next check dereferences the pointer.
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->props.at("is_method").get<bool>());
        // The flag above only says that some class holds the function; this edge says which one.
        // Exactly one is wanted, so a duplicate edge fails too.
        EXPECT_EQ(o.edges(model::CONTAINS, cls, fn), 1u);
        break;
      }
      // Keeps a mistyped kind in the table from passing as a row that checks nothing.
      default: FAIL() << "unknown kind";
    }
  }
}

}  // namespace
