// Symbol query texts: The ten most used languages.
// Capture names: func.name/def, class.name/def, import.name, const.name/def/value,
// dflt.name/value/recv/method, call.name; captures starting with "_" only feed predicates.

#include "lang/query_source.hpp"

namespace lang::query_text {

// Each constant is a tree-sitter query that finds definitions, imports and calls in one language;
// the JavaScript and TypeScript texts also find constants and default values. Calls through a
// receiver or a path are reduced to their last name, so "obj.save()" in Python gives "save" and
// the receiver is lost. Where the same construct fits several patterns, each reports it, so a
// reader of the matches must expect repeats. Import paths captured as string nodes keep their
// quotes, except in Ruby, where the inner content is taken.
const std::string_view PYTHON = R"scm(
(function_definition name: (identifier) @func.name) @func.def
(class_definition name: (identifier) @class.name) @class.def
(import_statement name: (dotted_name) @import.name)
(import_from_statement module_name: (dotted_name) @import.name)
(call function: (identifier) @call.name)
(call function: (attribute attribute: (identifier) @call.name))
)scm";

const std::string_view JAVASCRIPT = R"scm(
(function_declaration name: (identifier) @func.name) @func.def
(method_definition name: (property_identifier) @func.name) @func.def
(class_declaration name: (identifier) @class.name) @class.def
(import_statement source: (string) @import.name)
(call_expression function: (identifier) @call.name)
(call_expression function: (member_expression property: (property_identifier) @call.name))
(lexical_declaration (variable_declarator name: (identifier) @const.name value: (_) @const.value)) @const.def
(binary_expression left: [(identifier) @dflt.name (member_expression property: (property_identifier) @dflt.name)] operator: "??" right: [(string) (number) (true) (false)] @dflt.value)
(object_assignment_pattern left: (shorthand_property_identifier_pattern) @dflt.name right: [(string) (number) (true) (false)] @dflt.value)
(assignment_pattern left: (identifier) @dflt.name right: [(string) (number) (true) (false)] @dflt.value)
(call_expression function: (member_expression object: (_) @dflt.recv property: (property_identifier) @dflt.method) arguments: (arguments . [(string) (number) (true) (false)] @dflt.value .))
)scm";

const std::string_view TYPESCRIPT = R"scm(
(function_declaration name: (identifier) @func.name) @func.def
(method_definition name: (property_identifier) @func.name) @func.def
(class_declaration name: (type_identifier) @class.name) @class.def
(interface_declaration name: (type_identifier) @class.name) @class.def
(type_alias_declaration name: (type_identifier) @class.name) @class.def
(import_statement source: (string) @import.name)
(call_expression function: (identifier) @call.name)
(call_expression function: (member_expression property: (property_identifier) @call.name))
(lexical_declaration (variable_declarator name: (identifier) @const.name value: (_) @const.value)) @const.def
(binary_expression left: [(identifier) @dflt.name (member_expression property: (property_identifier) @dflt.name)] operator: "??" right: [(string) (number) (true) (false)] @dflt.value)
(object_assignment_pattern left: (shorthand_property_identifier_pattern) @dflt.name right: [(string) (number) (true) (false)] @dflt.value)
(required_parameter pattern: (identifier) @dflt.name value: [(string) (number) (true) (false)] @dflt.value)
(optional_parameter pattern: (identifier) @dflt.name value: [(string) (number) (true) (false)] @dflt.value)
(call_expression function: (member_expression object: (_) @dflt.recv property: (property_identifier) @dflt.method) arguments: (arguments . [(string) (number) (true) (false)] @dflt.value .))
)scm";

// A method name is a field_identifier and a function name an identifier, hence two patterns; "func
// (s *S) Run()" gives "Run" without its receiver. A grouped "type ( A int; B int )" gives two
// matches that share one class.def, the whole group. An import gives its path even when renamed:
// "import f \"fmt\"" gives "\"fmt\"".
const std::string_view GO = R"scm(
(function_declaration name: (identifier) @func.name) @func.def
(method_declaration name: (field_identifier) @func.name) @func.def
(type_declaration (type_spec name: (type_identifier) @class.name)) @class.def
(import_spec path: (interpreted_string_literal) @import.name)
(call_expression function: (identifier) @call.name)
(call_expression function: (selector_expression field: (field_identifier) @call.name))
)scm";

// One call pattern is enough, since method_invocation holds the name in the same field with or
// without a receiver: "run()" and "a.run()" both give "run". The import pattern matches the direct
// child only, so "import a.b.C;" gives "a.b.C" once and not its inner parts. A constructor is
// reported as a function under the name of its class.
const std::string_view JAVA = R"scm(
(method_declaration name: (identifier) @func.name) @func.def
(constructor_declaration name: (identifier) @func.name) @func.def
(class_declaration name: (identifier) @class.name) @class.def
(interface_declaration name: (identifier) @class.name) @class.def
(import_declaration (scoped_identifier) @import.name)
(method_invocation name: (identifier) @call.name)
)scm";

// Functions inside an impl block are function_item nodes too, so methods need no pattern of their
// own. The callee takes three shapes, "f()", "x.f()" and "a::f()", and each gives "f". Macro uses
// such as "println!" are a different node type and are not reported as calls. "use a::b;" gives
// the full path, and the second use pattern is for a single name as in "use a;".
const std::string_view RUST = R"scm(
(function_item name: (identifier) @func.name) @func.def
(struct_item name: (type_identifier) @class.name) @class.def
(enum_item name: (type_identifier) @class.name) @class.def
(trait_item name: (type_identifier) @class.name) @class.def
(use_declaration argument: (scoped_identifier) @import.name)
(use_declaration argument: (identifier) @import.name)
(call_expression function: (identifier) @call.name)
(call_expression function: (field_expression field: (field_identifier) @call.name))
(call_expression function: (scoped_identifier name: (identifier) @call.name))
)scm";

// The body condition on structs keeps uses such as "struct S *p" out of the definitions; enums
// have no such condition, so "enum E x;" does report "E". Functions are matched on the declarator,
// which prototypes and definitions share: for "int f(int a) { return a; }" func.def covers "f(int
// a)", without the return type or the body. "typedef struct S { int n; } T;" gives both "S" and
// "T".
const std::string_view C = R"scm(
(struct_specifier name: (type_identifier) @class.name body:(_)) @class.def
(declaration type: (union_specifier name: (type_identifier) @class.name)) @class.def
(function_declarator declarator: (identifier) @func.name) @func.def
(type_definition declarator: (type_identifier) @class.name) @class.def
(enum_specifier name: (type_identifier) @class.name) @class.def
(preproc_include path: [(identifier) (string_literal) (system_lib_string)] @import.name)
(call_expression function: (identifier) @call.name)
(call_expression function: (field_expression field: (field_identifier) @call.name))
)scm";

// Beyond the C patterns this adds classes, using declarations and the C++ callee shapes. Member
// functions declared inside a class have a field_identifier as their name, so they need a second
// declarator pattern. "ns::f(1)" gives "f", and a conversion written as a call, such as "int(x)",
// gives "int" because a primitive type stands in the place of the function.
const std::string_view CPP = R"scm(
(struct_specifier name: (type_identifier) @class.name body:(_)) @class.def
(declaration type: (union_specifier name: (type_identifier) @class.name)) @class.def
(function_declarator declarator: (identifier) @func.name) @func.def
(function_declarator declarator: (field_identifier) @func.name) @func.def
(type_definition declarator: (type_identifier) @class.name) @class.def
(enum_specifier name: (type_identifier) @class.name) @class.def
(class_specifier name: (type_identifier) @class.name) @class.def
(call_expression function: (primitive_type) @call.name)
(preproc_include path: [(identifier) (string_literal) (system_lib_string)] @import.name)
(using_declaration [(identifier) (qualified_identifier)] @import.name)
(call_expression function: (identifier) @call.name)
(call_expression function: (field_expression field: (field_identifier) @call.name))
(call_expression function: (qualified_identifier name: (identifier) @call.name))
)scm";

// The wildcard in the last using_directive pattern matches each named child of the directive, so a
// dotted namespace such as "System.Text" is captured whole. In an alias directive it takes both
// the alias and its target, and the alias is also reported by the narrower name pattern. "Run()"
// and "a.Run()" give the same call name through separate patterns. Namespaces with a plain name
// join the class group.
const std::string_view CSHARP = R"scm(
(class_declaration name: (identifier) @class.name) @class.def
(interface_declaration name: (identifier) @class.name) @class.def
(method_declaration name: (identifier) @func.name) @func.def
(invocation_expression function: (member_access_expression name: (identifier) @call.name))
(namespace_declaration name: (identifier) @class.name) @class.def
(extern_alias_directive name: (identifier) @import.name)
(using_directive name: (identifier) @import.name)
(using_statement (variable_declaration) @import.name)
(using_directive (_) @import.name)
(invocation_expression function: (identifier) @call.name)
)scm";

// The alternations put def inside the brackets, on the method or class node, so comments before it
// stay outside the extent. "def self.f" gives "f" and "class A::B" gives "B". Ruby can call a
// method without parentheses, so a bare identifier may be a call; the unrestricted pattern reports
// each identifier and constant, local variables included, and "foo(1)" gives "foo" twice. The
// require pattern captures the string content, so "require 'set'" gives "set" without quotes.
const std::string_view RUBY = R"scm(
( (comment)* . [ (method name: (_) @func.name) @func.def (singleton_method name: (_) @func.name) @func.def ] )
(alias name: (_) @func.name) @func.def
( (comment)* . [ (class name: [ (constant) @class.name (scope_resolution name: (_) @class.name) ]) @class.def (singleton_class value: [ (constant) @class.name (scope_resolution name: (_) @class.name) ]) @class.def ] )
( (module name: [ (constant) @class.name (scope_resolution name: (_) @class.name) ]) @class.def )
(call method: (identifier) @call.name)
( [(identifier) (constant)] @call.name )
(call method: (identifier) @_c arguments: (argument_list (string (string_content) @import.name)) (#match? @_c "^(require|require_relative|load)$"))
)scm";

}  // namespace lang::query_text
