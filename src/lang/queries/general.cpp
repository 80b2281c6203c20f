// Symbol query texts: General-purpose languages, first half.
// Capture names: func.name/def, class.name/def, import.name, const.name/def/value,
// dflt.name/value/recv/method, call.name; captures starting with "_" only feed predicates.

#include "lang/query_source.hpp"

namespace lang::query_text {

// Each constant is the text of a tree-sitter query for one language, tagging nodes of a syntax
// tree with a capture vocabulary shared across languages. Definition patterns tag a name and the
// node taken as its extent; import and call patterns tag a name alone. The class group is broad
// and also takes namespaces, properties, type aliases and record fields. Patterns are independent,
// so a node that fits two of them is reported by both, and their order gives no priority. Node and
// field names must exist in the grammar, because tree-sitter rejects a whole query over one
// unknown name.
const std::string_view PHP = R"scm(
(function_definition name: (name) @func.name) @func.def
(method_declaration name: (name) @func.name) @func.def
(namespace_definition name: (namespace_name) @class.name) @class.def
(class_declaration name: (name) @class.name) @class.def
(interface_declaration name: (name) @class.name) @class.def
(trait_declaration name: (name) @class.name) @class.def
(property_declaration (property_element name: (variable_name) @class.name)) @class.def
(namespace_use_clause [(name) (qualified_name)] @import.name)
(use_declaration [(name) (qualified_name) (relative_name)] @import.name)
(use_as_clause) @import.name
(use_instead_of_clause) @import.name
(use_as_clause . (class_constant_access_expression) @import.name)
(use_instead_of_clause . (class_constant_access_expression) @import.name)
(include_expression (expression) @import.name)
(include_once_expression (expression) @import.name)
(require_expression (expression) @import.name)
(require_once_expression (expression) @import.name)
(function_call_expression function: [(name) (qualified_name) (variable_name)] @call.name)
(member_call_expression name: (name) @call.name)
(nullsafe_member_call_expression name: (name) @call.name)
(scoped_call_expression name: (name) @call.name)
)scm";

// The leading dot in the first call pattern ties the capture to the first named child, which is
// the callee. The callee is taken whole: "a.b(1)" gives "a.b", not just "b". For imports, a dotted
// path is captured as one node, and an identifier directly under the import is captured by its own
// pattern. In a supertype list such as ": Base(1)", constructor_invocation gives the type "Base"
// without its arguments.
const std::string_view KOTLIN = R"scm(
(function_declaration name: (identifier) @func.name) @func.def
(class_declaration name: (identifier) @class.name) @class.def
(object_declaration name: (identifier) @class.name) @class.def
(import (qualified_identifier) @import.name)
(import (identifier) @import.name)
(call_expression . (expression) @call.name)
(call_expression (type_arguments) @call.name)
(constructor_invocation (type) @call.name)
)scm";

// Functions are matched only directly under the source file, a class body or a protocol body, so a
// function nested in another function gives no func match. The extent differs by place: a
// top-level function is its own func.def, while for a member func.def is the enclosing class or
// protocol declaration. Three methods in one class therefore give three names with the same def
// node. In "a.b.c()" the callee is a navigation expression and its last suffix, "c", is the name.
const std::string_view SWIFT = R"scm(
(source_file (function_declaration name: (simple_identifier) @func.name) @func.def)
(class_declaration body: (class_body (function_declaration name: (simple_identifier) @func.name))) @func.def
(protocol_declaration body: (protocol_body (protocol_function_declaration name: (simple_identifier) @func.name))) @func.def
(class_declaration name: [(type_identifier) (user_type (type_identifier))] @class.name) @class.def
(protocol_declaration name: (type_identifier) @class.name) @class.def
(property_declaration name: (pattern bound_identifier: (simple_identifier) @class.name)) @class.def
(import_declaration (identifier) @import.name)
(call_expression . [(simple_identifier) (array_literal) (dictionary_literal) (boolean_literal) (bin_literal)] @call.name)
(call_expression . (navigation_expression suffix: (navigation_suffix suffix: (simple_identifier) @call.name)))
(macro_invocation (type_parameters) @call.name)
)scm";

// Most names are matched with the wildcard (_) because Scala also allows operators as names, as in
// "def +(x: Int)". An import pattern matches once for each identifier directly under the
// declaration, so one import can give several names; those in braces, as in "{D, E}", sit under
// namespace_selectors and need the second pattern. A call gives the bare name: "foo(1)" gives
// "foo" and "x.bar(1)" gives "bar".
const std::string_view SCALA = R"scm(
(function_definition name: (_) @func.name) @func.def
(package_clause name: (package_identifier) @class.name) @class.def
(class_definition name: (_) @class.name) @class.def
(trait_definition name: (_) @class.name) @class.def
(enum_definition name: (_) @class.name) @class.def
(simple_enum_case name: (_) @class.name) @class.def
(full_enum_case name: (_) @class.name) @class.def
(type_definition name: (type_identifier) @class.name) @class.def
(class_parameter name: (_) @class.name) @class.def
(import_declaration [(identifier) (operator_identifier)] @import.name)
(import_declaration (namespace_selectors [(identifier) (operator_identifier)] @import.name))
(using_directive (using_directive_key) @import.name)
(using_directive (using_directive_value) @import.name)
(call_expression function: (identifier) @call.name)
(call_expression function: (field_expression field: (identifier) @call.name))
)scm";

// A Lua function can be declared by name or be a value stored under one, hence six func patterns.
// "function f()", "function M.f()", "function M:f()", "f = function() end", "M.f = function() end"
// and "{ f = function() end }" all give "f", since only the last part of a dotted or method name
// is captured. A require is an ordinary call picked out by the predicate, so "require('m')" gives
// the import "'m'", quotes included, and also the call "require".
const std::string_view LUA = R"scm(
(function_declaration name: (identifier) @func.name) @func.def
(function_declaration name: (dot_index_expression field: (identifier) @func.name)) @func.def
(function_declaration name: (method_index_expression method: (identifier) @func.name)) @func.def
(assignment_statement (variable_list name: (identifier) @func.name) (expression_list value: (function_definition))) @func.def
(assignment_statement (variable_list name: (dot_index_expression field: (identifier) @func.name)) (expression_list value: (function_definition))) @func.def
(table_constructor (field name: (identifier) @func.name value: (function_definition))) @func.def
(function_call name: (identifier) @_head arguments: (arguments (string) @import.name) (#match? @_head "^require$"))
(function_call name: (identifier) @call.name)
(function_call name: (dot_index_expression field: (identifier) @call.name))
(function_call name: (method_index_expression method: (identifier) @call.name))
)scm";

// A function written as several equations gives a func match per equation, each with its own
// extent. A type signature is reported in the class group, so a function with a signature appears
// in both groups under one name. Application is curried and nests to the left: "f x y" is (f x)
// applied to y, and only the inner node has a variable as its function, so "f" is reported once as
// a call.
const std::string_view HASKELL = R"scm(
(function name: (variable) @func.name) @func.def
(function_head_parens name: (variable) @func.name) @func.def
(constructor_synonym name: (variable) @func.name) @func.def
(gadt_constructor name: (constructor) @func.name) @func.def
(newtype_constructor name: (constructor) @func.name) @func.def
(class name: (name) @class.name) @class.def
(kind_signature name: (name) @class.name) @class.def
(record name: (constructor) @class.name) @class.def
(signature name: (variable) @class.name) @class.def
(import module: (module) @import.name)
(import_list (import_name) @import.name)
(apply function: (variable) @call.name)
)scm";

// A let binding counts as a function when it has a parameter, as in "let f x = x + 1", or when its
// body is a function, as in "let f = fun x -> x + 1". A plain "let n = 3" fits neither pattern.
// Qualified calls lose their path: "List.map g xs" gives "map", because the capture is on
// value_name inside value_path. Operators applied through their own node types, such as prefix,
// hash and indexing operators, are reported as calls too.
const std::string_view OCAML = R"scm(
(let_binding pattern: (value_name) @func.name (parameter)) @func.def
(let_binding pattern: (value_name) @func.name body: [(fun_expression) (function_expression)]) @func.def
(method_definition (method_name) @func.name) @func.def
(external (value_name) @func.name) @func.def
(module_binding (module_name) @class.name) @class.def
(module_type_definition (module_type_name) @class.name) @class.def
(class_binding (class_name) @class.name) @class.def
(class_type_binding (class_type_name) @class.name) @class.def
(type_binding name: (type_constructor) @class.name) @class.def
(field_declaration (field_name) @class.name) @class.def
(open_module module: (module_path) @import.name)
(include_module module: (_) @import.name)
(include_module_type module_type: (module_type_path (extended_module_path) @import.name))
(application_expression function: (value_path (value_name) @call.name))
(application_expression function: (value_path (parenthesized_operator (_) @call.name)))
(method_invocation method: (method_name) @call.name)
(module_type_path (module_type_name) @call.name)
(prefix_expression operator: (prefix_operator) @call.name)
(hash_expression operator: (hash_operator) @call.name)
(indexing_operator_path (indexing_operator) @call.name)
(value_definition [(let_operator) (let_and_operator)] @call.name)
(match_expression (match_operator) @call.name)
)scm";

const std::string_view OCAML_INTERFACE = R"scm(
(let_binding pattern: (value_name) @func.name (parameter)) @func.def
(let_binding pattern: (value_name) @func.name body: [(fun_expression) (function_expression)]) @func.def
(method_definition (method_name) @func.name) @func.def
(external (value_name) @func.name) @func.def
(module_binding (module_name) @class.name) @class.def
(module_type_definition (module_type_name) @class.name) @class.def
(class_binding (class_name) @class.name) @class.def
(class_type_binding (class_type_name) @class.name) @class.def
(type_binding name: (type_constructor) @class.name) @class.def
(field_declaration (field_name) @class.name) @class.def
(open_module module: (module_path) @import.name)
(include_module_type module_type: (module_type_path (extended_module_path) @import.name))
(application_expression function: (value_path (value_name) @call.name))
(application_expression function: (value_path (parenthesized_operator (_) @call.name)))
(method_invocation method: (method_name) @call.name)
(module_type_path (module_type_name) @call.name)
(prefix_expression operator: (prefix_operator) @call.name)
(hash_expression operator: (hash_operator) @call.name)
(indexing_operator_path (indexing_operator) @call.name)
(value_definition [(let_operator) (let_and_operator)] @call.name)
(match_expression (match_operator) @call.name)
)scm";

// Elixir has no syntax nodes for definitions: "def" and "defmodule" are plain calls, told apart by
// the text of their target in the predicates. Without those, an ordinary call with an identifier
// argument would pass for a function definition. The three alternatives take the heads "def f(x)",
// "def f" and "def f(x) when x > 0", the last being a binary operator with the head on its left.
// The general call pattern has no predicate, so "def f(x)" also reports "def" and "f" as calls.
const std::string_view ELIXIR = R"scm(
(call target: (identifier) @_kw (arguments [(call target: (identifier) @func.name) (identifier) @func.name (binary_operator left: (call target: (identifier) @func.name))]) (#any-of? @_kw "def" "defp" "defmacro" "defmacrop" "defguard" "defguardp" "defdelegate")) @func.def
(call target: (identifier) @_kw (arguments (alias) @class.name) (#any-of? @_kw "defmodule" "defprotocol" "defimpl" "defexception")) @class.def
(call target: (identifier) @_head (arguments (alias) @import.name) (#match? @_head "^(alias|import|require|use)$"))
(call target: (identifier) @call.name)
(call target: (dot right: (identifier) @call.name))
)scm";

// The unit of a function is the clause, so a function of three clauses gives three matches with
// the same name. Record names are tagged where they are used as well as where they are declared:
// "#point{x = 1}" fits both record_expr and record_name, giving "point" twice with different
// extents. For qualified records the closing dot takes the last child, which leaves the module
// out. (_name) and (_macro_name) stand for groups of node types in the grammar, unlike (_), which
// accepts any named node.
const std::string_view ERLANG = R"scm(
(function_clause name: (atom) @func.name) @func.def
(module_attribute name: (atom) @class.name) @class.def
(record_decl name: (atom) @class.name) @class.def
(type_alias name: (type_name name: (atom) @class.name)) @class.def
(record_expr name: (record_name name: (atom) @class.name)) @class.def
(module (module_attribute name: (atom) @class.name)) @class.def
(record_name name: (atom) @class.name) @class.def
(record_field name: (atom) @class.name) @class.def
(record_field_name name: (atom) @class.name) @class.def
(record_index_expr name: (record_name name: (atom) @class.name)) @class.def
(record_update_expr name: (record_name name: (atom) @class.name)) @class.def
(record_field_expr name: (record_name name: (atom) @class.name)) @class.def
(qualified_record_name (_) @class.name .) @class.def
(qualified_record_expr name: (qualified_record_name (_) @class.name .)) @class.def
(qualified_record_update_expr name: (qualified_record_name (_) @class.name .)) @class.def
(qualified_record_field_expr name: (qualified_record_name (_) @class.name .)) @class.def
(import_attribute module: (_name) @import.name)
(behaviour_attribute name: (_name) @import.name)
(call expr: (atom) @call.name)
(call expr: (remote fun: (atom) @call.name))
(macro_call_expr name: (_macro_name) @call.name)
)scm";

// The name sits deeper as the signature grows, so each shape has a pattern: "function f(x)",
// "function M.f(x)", "function f(x)::Int" and "function f(x) where T" all give "f". In "M.f" the
// closing dot selects the last identifier; without it "M" would match too. The leading dots do the
// same for types: "struct P{T} <: Q" gives "P" and neither "T" nor "Q". A call to include is
// reported as an import of its first argument and also as a call.
const std::string_view JULIA = R"scm(
(function_definition (signature (call_expression . (identifier) @func.name))) @func.def
(function_definition (signature (call_expression . (field_expression (identifier) @func.name .)))) @func.def
(function_definition (signature (typed_expression . (call_expression . (identifier) @func.name)))) @func.def
(function_definition (signature (where_expression . (call_expression . (identifier) @func.name)))) @func.def
(macro_definition (signature (call_expression . (identifier) @func.name))) @func.def
(module_definition name: (identifier) @class.name) @class.def
(struct_definition (type_head (identifier) @class.name)) @class.def
(struct_definition (type_head (curly_expression . (identifier) @class.name))) @class.def
(struct_definition (type_head (binary_expression . [(identifier) @class.name (curly_expression . (identifier) @class.name)]))) @class.def
(import_statement [(identifier) (import_path) (scoped_identifier) (macro_identifier)] @import.name)
(using_statement [(identifier) (import_path) (scoped_identifier) (macro_identifier)] @import.name)
(selected_import . [(identifier) (import_path) (scoped_identifier)] @import.name)
(call_expression . (identifier) @_f (argument_list . (_expression) @import.name) (#eq? @_f "include"))
(call_expression . [(identifier) (boolean_literal) (character_literal) (command_literal)] @call.name)
(call_expression . (field_expression (identifier) @call.name .))
)scm";

// Functions are values in R, so a definition is an assignment with a function on one side, and the
// operator lists keep the left and right arrows apart. A name may be a string on the left, in
// which case its quotes are part of the capture. The leading dot limits imports to the first
// argument: "library(a, b)" gives "a". "source" is accepted only with a string, since a bare
// identifier there is a variable rather than a file. "pkg::f(1)" gives the call "f".
const std::string_view R = R"scm(
(binary_operator lhs: [(identifier) (string)] @func.name operator: ["<-" "<<-" "="] rhs: (function_definition)) @func.def
(binary_operator lhs: (function_definition) operator: ["->" "->>"] rhs: (identifier) @func.name) @func.def
(call function: (identifier) @_head arguments: (arguments . (argument value: (identifier) @import.name)) (#match? @_head "^(library|require|requireNamespace|loadNamespace)$"))
(call function: (identifier) @_head arguments: (arguments . (argument value: (string) @import.name)) (#match? @_head "^(library|require|source)$"))
(call function: (identifier) @call.name)
(call function: (namespace_operator rhs: (identifier) @call.name))
)scm";

// The func.def capture covers the signature alone, since the body is a separate node beside it.
// Members with a body are found under method_signature and those without one under declaration, so
// most kinds appear twice. The anchors in the constructor patterns take the first identifier, so
// "Point.origin()" is reported as "Point". Calls have no node of their own: a call is a name
// directly followed by a selector that holds arguments. In "a.b(1)" the selector after "a" is
// ".b", so only "b" matches; "a?.b(1)" takes the conditional form.
const std::string_view DART = R"scm(
(program (function_signature name: (identifier) @func.name) @func.def)
(program (getter_signature name: (identifier) @func.name) @func.def)
(program (setter_signature name: (identifier) @func.name) @func.def)
(method_signature (function_signature name: (identifier) @func.name)) @func.def
(method_signature (getter_signature name: (identifier) @func.name)) @func.def
(method_signature (setter_signature name: (identifier) @func.name)) @func.def
(method_signature (constructor_signature . name: (identifier) @func.name)) @func.def
(method_signature (factory_constructor_signature . (identifier) @func.name)) @func.def
(declaration (function_signature name: (identifier) @func.name) @func.def)
(declaration (getter_signature name: (identifier) @func.name) @func.def)
(declaration (setter_signature name: (identifier) @func.name) @func.def)
(declaration (constructor_signature . name: (identifier) @func.name) @func.def)
(declaration (constant_constructor_signature (const_builtin) . (identifier) @func.name) @func.def)
(declaration (factory_constructor_signature . (identifier) @func.name) @func.def)
(declaration (redirecting_factory_constructor_signature . (identifier) @func.name) @func.def)
(declaration (redirecting_factory_constructor_signature (const_builtin) . (identifier) @func.name) @func.def)
(class_definition name: (identifier) @class.name) @class.def
(mixin_declaration (mixin) . (identifier) @class.name) @class.def
(extension_declaration name: (identifier) @class.name) @class.def
(extension_type_declaration name: (identifier) @class.name) @class.def
(enum_declaration name: (identifier) @class.name) @class.def
(type_alias . (type_identifier) @class.name) @class.def
(enum_constant name: (identifier) @class.name) @class.def
(library_import) @import.name
(library_export) @import.name
(combinator) @import.name
((identifier) @call.name . (selector (argument_part)))
((selector (unconditional_assignable_selector (identifier) @call.name)) . (selector (argument_part)))
((selector (conditional_assignable_selector (identifier) @call.name)) . (selector (argument_part)))
)scm";

// Function types go to the class group. When one is bound to a name by a variable declaration,
// class.def marks the signature and not the whole declaration. Built-ins are builtin_function
// nodes, not call_expression, so "@import(\"std\")" gives an import and no call; the predicate
// includes the at sign and is anchored at both ends, which keeps other built-ins out. For
// "a.b.c()" the call name is the last member, "c".
const std::string_view ZIG = R"scm(
(function_declaration name: (identifier) @func.name) @func.def
(function_signature name: (identifier) @class.name) @class.def
(variable_declaration (identifier) @class.name (function_signature) @class.def)
(builtin_function (builtin_identifier) @_head (arguments (expression) @import.name) (#match? @_head "^@import$"))
(call_expression function: (identifier) @call.name)
(call_expression function: (field_expression member: (identifier) @call.name))
)scm";

// The grammar joins JavaScript and TypeScript syntax with QML's ui_ nodes, so the text mixes both.
// A binding is a function only when its value is a function or an arrow function: "onClicked: ()
// => run()" gives "onClicked", while "width: 10" gives nothing. An object such as "Rectangle { }"
// is tagged by its type name at each use, so the same class name can recur often. "property int
// size: 3" gives the constant "size" with value "3"; a property without a value does not match.
// There are no call patterns here.
const std::string_view QML = R"scm(
(function_declaration name: (identifier) @func.name) @func.def
(function_expression name: (identifier) @func.name) @func.def
(generator_function name: (identifier) @func.name) @func.def
(generator_function_declaration name: (identifier) @func.name) @func.def
(method_definition name: (property_identifier) @func.name) @func.def
(type_predicate name: (identifier) @func.name) @func.def
(ui_binding name: [(identifier) (nested_identifier)] @func.name value: (expression_statement [(function_expression) (arrow_function)])) @func.def
(abstract_class_declaration name: (type_identifier) @class.name) @class.def
(abstract_method_signature name: (property_identifier) @class.name) @class.def
(class name: (type_identifier) @class.name) @class.def
(class_declaration name: (type_identifier) @class.name) @class.def
(enum_assignment name: (property_identifier) @class.name) @class.def
(enum_body name: (property_identifier) @class.name) @class.def
(enum_declaration name: (identifier) @class.name) @class.def
(function_signature name: (identifier) @class.name) @class.def
(index_signature name: (identifier) @class.name) @class.def
(interface_declaration name: (type_identifier) @class.name) @class.def
(internal_module name: [(identifier) (nested_identifier) (string)] @class.name) @class.def
(method_signature name: (property_identifier) @class.name) @class.def
(module name: [(identifier) (nested_identifier) (string)] @class.name) @class.def
(property_signature name: (property_identifier) @class.name) @class.def
(type_alias_declaration name: (type_identifier) @class.name) @class.def
(ui_inline_component name: (identifier) @class.name) @class.def
(ui_object_definition type_name: [(identifier) (nested_identifier)] @class.name) @class.def
(ui_import source: [(identifier) (nested_identifier) (string)] @import.name)
(import_statement source: (string) @import.name)
(import_clause [(identifier) (named_imports) (namespace_import)] @import.name)
(import_statement (import_attribute (object) @import.name))
(ui_property name: (identifier) @const.name value: (_) @const.value) @const.def
)scm";

const std::string_view PERL = R"scm(
(subroutine_declaration_statement name: (bareword) @func.name) @func.def
(method_declaration_statement name: (bareword) @func.name) @func.def
(package_statement name: (package) @class.name) @class.def
(use_statement module: (package) @import.name)
(require_expression [(bareword) (string_literal) (interpolated_string_literal)] @import.name)
(function_call_expression function: (function) @call.name)
(ambiguous_function_call_expression function: (function) @call.name)
(method_call_expression method: (method) @call.name)
)scm";

// The opening dots take the first identifier after the keyword, so "@interface A : B" gives "A"
// and not its superclass. An interface and its implementation each give a class match under the
// same name. The struct, union and enum patterns ask for no body, unlike the struct pattern of the
// C text, so a mere mention such as "struct S *p" is reported as well. Function-like macros, as in
// "#define F(x) x", are the func matches.
const std::string_view OBJECTIVEC = R"scm(
(preproc_function_def name: (identifier) @func.name) @func.def
(enum_specifier name: (type_identifier) @class.name) @class.def
(macro_type_specifier name: (identifier) @class.name) @class.def
(struct_specifier name: (type_identifier) @class.name) @class.def
(union_specifier name: (type_identifier) @class.name) @class.def
(class_interface . (identifier) @class.name) @class.def
(class_implementation . (identifier) @class.name) @class.def
(protocol_declaration . (identifier) @class.name) @class.def
(preproc_include path: [(identifier) (string_literal) (system_lib_string)] @import.name)
(module_import path: (identifier) @import.name)
)scm";

// Groovy lets a call drop its parentheses, and such a call is a juxt_function_call node: "println
// x" gives "println" through that pattern, while "a.b(1)" gives "b" through method_invocation.
// Names of juxtaposed calls may also be string literals, whose quotes stay in the capture. An
// import is matched on the direct child of the declaration, so "import a.b.C" gives "a.b.C" once,
// although the path is built of nested scoped identifiers.
const std::string_view GROOVY = R"scm(
(compact_constructor_declaration name: (identifier) @func.name) @func.def
(constructor_declaration name: (identifier) @func.name) @func.def
(function_definition name: (identifier) @func.name) @func.def
(method_declaration name: (identifier) @func.name) @func.def
(annotation_type_declaration name: (identifier) @class.name) @class.def
(class_declaration name: (identifier) @class.name) @class.def
(enum_constant name: (identifier) @class.name) @class.def
(enum_declaration name: (identifier) @class.name) @class.def
(interface_declaration name: (identifier) @class.name) @class.def
(module_declaration name: [(identifier) (scoped_identifier)] @class.name) @class.def
(record_declaration name: (identifier) @class.name) @class.def
(import_declaration [(identifier) (scoped_identifier)] @import.name)
(method_invocation name: (identifier) @call.name)
(juxt_function_call name: [(identifier) (string_literal)] @call.name)
)scm";

// The grammar wraps a callee in an expression node, and the two call patterns look through it. For
// "f(x)" the capture is on the wrapper, whose text is just "f"; for "a.b(x)" the wrapper's child
// is a member expression, so the first pattern fails and the second gives "b". A base contract
// counts as a dependency: "contract A is B" gives the class "A" and the import "B". The path in an
// import directive is captured with its quotes.
const std::string_view SOLIDITY = R"scm(
(function_definition name: (identifier) @func.name) @func.def
(contract_declaration name: (identifier) @class.name) @class.def
(interface_declaration name: (identifier) @class.name) @class.def
(library_declaration name: (identifier) @class.name) @class.def
(struct_declaration name: (identifier) @class.name) @class.def
(enum_declaration name: (identifier) @class.name) @class.def
(event_definition name: (identifier) @class.name) @class.def
(import_directive source: (string) @import.name)
(using_directive source: [(any_source_type) (type_name)] @import.name)
(inheritance_specifier ancestor: (user_defined_type) @import.name)
(call_expression function: (expression . (identifier)) @call.name)
(call_expression function: (expression (member_expression property: (_) @call.name)))
)scm";

// A module or interface name may be held by the declaration or by its ANSI or non-ANSI header, so
// each place has a pattern; when the header matches, class.def covers the header alone. Creating
// an instance counts as a call of the module: "counter u0(clk)" gives "counter", not "u0". Anchors
// separate packages from members: the import "p::x" gives "p", while the call "p::f(1)" gives "f".
// A function prototype inside a DPI import is reported both as a function and as an import.
// Built-in methods have node types of their own, hence the row of method patterns.
const std::string_view VERILOG = R"scm(
(function_body_declaration name: (_) @func.name) @func.def
(function_prototype name: (_) @func.name) @func.def
(class_declaration name: (_) @class.name) @class.def
(interface_class_declaration name: (_) @class.name) @class.def
(interface_declaration name: (_) @class.name) @class.def
(interface_ansi_header name: (_) @class.name) @class.def
(interface_nonansi_header name: (_) @class.name) @class.def
(module_declaration name: (_) @class.name) @class.def
(module_ansi_header name: (_) @class.name) @class.def
(module_nonansi_header name: (_) @class.name) @class.def
(package_declaration name: (_) @class.name) @class.def
(package_import_item . [(simple_identifier) (escaped_identifier)] @import.name)
(include_compiler_directive [(quoted_string) (system_lib_string)] @import.name)
(dpi_function_proto (function_prototype) @import.name)
(dpi_task_proto (task_prototype) @import.name)
(library_declaration (file_path_spec) @import.name)
(include_statement (file_path_spec) @import.name)
(use_clause (named_parameter_assignment) @import.name)
(tf_call (hierarchical_identifier) @call.name)
(tf_call (package_scope) . [(simple_identifier) (escaped_identifier)] @call.name)
(method_call_body name: [(simple_identifier) (escaped_identifier)] @call.name)
(array_manipulation_call (array_method_name) @call.name)
(array_or_queue_method_call (array_or_queue_method_name) @call.name)
(associative_array_method_call (associative_array_method_name) @call.name)
(enum_method_call (enum_method_name) @call.name)
(enum_or_associative_array_method_call (enum_or_associative_array_method_name) @call.name)
(queue_method_call (queue_method_name) @call.name)
(string_method_call (string_method_name) @call.name)
(randomize_call [(identifier_list) (variable_identifier_list)] @call.name)
(system_tf_call (system_tf_identifier) @call.name)
(system_tf_call (data_type) @call.name)
(method_call (class_type) @call.name)
(module_instantiation instance_type: [(simple_identifier) (escaped_identifier)] @call.name)
)scm";

}  // namespace lang::query_text
