// Symbol query texts: Shell, markup, style, data, schema and build languages.
// Capture names: func.name/def, class.name/def, import.name, const.name/def/value,
// dflt.name/value/recv/method, call.name; captures starting with "_" only feed predicates.

#include "lang/query_source.hpp"

namespace lang::query_text {

// Both backslashes reach the query text because the literal is raw; the query's own string syntax
// reduces them to one, so the regex matches a literal dot. Thus `. lib.sh` gives the import
// lib.sh, and `.` is also a call.name through the next pattern.
const std::string_view SHELL = R"scm(
(function_definition name: (word) @func.name) @func.def
(command name: (command_name) @_head argument: (word) @import.name (#match? @_head "^(source|\\.)$"))
(command name: (command_name) @call.name)
(variable_assignment name: (variable_name) @const.name value: (_) @const.value) @const.def
)scm";

// The bracketed choice takes `src=a.js` and `src="a.js"` alike and captures the inner value, so
// the quotes stay out of import.name. The regex is anchored at both ends, which is why data-src
// needs its own entry beside src.
const std::string_view HTML = R"scm(
(script_element (start_tag (tag_name) @func.name)) @func.def
(style_element (start_tag (tag_name) @func.name)) @func.def
(element (start_tag (tag_name) @class.name)) @class.def
(element (self_closing_tag (tag_name) @class.name)) @class.def
(attribute (attribute_name) @_attr [(attribute_value) @import.name (quoted_attribute_value (attribute_value) @import.name)] (#match? @_attr "^(src|href|data-src|srcset)$"))
)scm";

// A rule's whole selector list is one class name: `a, b {}` gives `a, b`. The value wildcard
// matches one node at a time, so `margin: 0 auto` gives two matches for margin, one with 0 and one
// with auto.
const std::string_view CSS = R"scm(
(keyframes_statement (keyframes_name) @func.name) @func.def
(rule_set (selectors) @class.name) @class.def
(import_statement [(string_value) (keyword_query)] @import.name)
(call_expression (function_name) @call.name)
(declaration (property_name) @const.name (_) @const.value) @const.def
)scm";

// The leading dot ties the key to the first child, the table's header. `[a.b]` is captured whole
// as a.b. Pairs accept bare keys only, so `a.b = 1` gives no constant.
const std::string_view TOML = R"scm(
(table . [(bare_key) (dotted_key) (quoted_key)] @class.name) @class.def
(table_array_element . [(bare_key) (dotted_key) (quoted_key)] @class.name) @class.def
(pair (bare_key) @const.name (_) @const.value) @const.def
)scm";

// Names come from the start tag or the empty-element tag, so `<a></a>` counts once. Entity
// references count as calls by bare name: `&foo;` gives foo.
const std::string_view XML = R"scm(
(element (STag (Name) @class.name)) @class.def
(element (EmptyElemTag (Name) @class.name)) @class.def
(doctypedecl (Name) @import.name)
(EntityRef (Name) @call.name)
(PEReference (Name) @call.name)
)scm";

// Columns play the part of functions, and tables, views and types that of classes. The name field
// leaves out a schema prefix: `CREATE TABLE app.users` gives users. A new CREATE form needs its
// own pattern.
const std::string_view SQL = R"scm(
(column_definition name: [(identifier) (literal)] @func.name) @func.def
(table_option name: (identifier) @class.name) @class.def
(create_table (object_reference name: (identifier) @class.name)) @class.def
(create_view (object_reference name: (identifier) @class.name)) @class.def
(create_query name: (identifier) @class.name) @class.def
(create_type (object_reference name: (identifier) @class.name)) @class.def
(invocation (object_reference name: (identifier) @call.name))
(invocation [(keyword_distinct) (keyword_from) (keyword_separator) (literal)] @call.name)
)scm";

// A pattern matches direct children only, so a type's class name is not mixed up with the names of
// its fields. An operation without a name, such as `{ me }`, has no name child and gives no
// function. Fragments are classes where defined and imports where spread.
const std::string_view GRAPHQL = R"scm(
(field_definition (name) @func.name) @func.def
(directive_definition (name) @func.name) @func.def
(operation_definition (name) @func.name) @func.def
(object_type_definition (name) @class.name) @class.def
(interface_type_definition (name) @class.name) @class.def
(enum_type_definition (name) @class.name) @class.def
(input_object_type_definition (name) @class.name) @class.def
(union_type_definition (name) @class.name) @class.def
(scalar_type_definition (name) @class.name) @class.def
(fragment_definition (fragment_name) @class.name) @class.def
(fragment_spread (fragment_name) @import.name)
(field (name) @call.name)
)scm";

// The last pattern matches once per type in an rpc: `rpc Get(Req) returns (Res)` gives the calls
// Req and Res. The file's own package name is reported as an import.
const std::string_view PROTO = R"scm(
(rpc (rpc_name) @func.name) @func.def
(message (message_name) @class.name) @class.def
(enum (enum_name) @class.name) @class.def
(service (service_name) @class.name) @class.def
(import (string) @import.name)
(package (full_ident) @import.name)
(rpc (message_or_enum_type) @call.name)
)scm";

// The anchor keeps only the block's leading keyword: `variable "region" {}` gives the class
// variable, and the label region is not captured.
const std::string_view HCL = R"scm(
(block . (identifier) @class.name) @class.def
(function_call . (identifier) @call.name)
(attribute (identifier) @const.name (expression) @const.value) @const.def
)scm";

// The anchor before the argument matters: `add_library(core a.cpp)` gives the class core and
// leaves a.cpp out. The import pattern has no such anchor, so `find_package(Foo REQUIRED)` gives
// both Foo and REQUIRED. The last pattern has no predicate, so these commands are calls as well.
const std::string_view CMAKE = R"scm(
(function_def (function_command (argument_list . (argument) @func.name))) @func.def
(macro_def (macro_command (argument_list . (argument) @func.name))) @func.def
(normal_command (identifier) @_head (argument_list . (argument) @class.name) (#match? @_head "^(add_library|add_executable|add_custom_target|project)$")) @class.def
(normal_command (identifier) @_head (argument_list (argument) @import.name) (#match? @_head "^(include|add_subdirectory|find_package|find_library|include_directories)$"))
(normal_command (identifier) @call.name)
)scm";

// Target and include lists are captured as single nodes: the rule `a b: c` gives one function
// named `a b`. A define block's value is its raw text, which may span lines.
const std::string_view MAKE = R"scm(
(rule (targets) @func.name) @func.def
(include_directive filenames: (list) @import.name)
(variable_assignment name: (word) @const.name value: (text) @const.value) @const.def
(define_directive name: (word) @const.name value: (raw_text) @const.value) @const.def
)scm";

// One ENV line can hold several pairs: `ENV A=1 B=2` gives two constants. The default field is
// required, so a plain `ARG X` gives none.
const std::string_view DOCKERFILE = R"scm(
(from_instruction (image_spec) @import.name)
(env_pair name: (_) @const.name value: (_) @const.value) @const.def
(arg_pair name: (_) @const.name default: (_) @const.value) @const.def
)scm";

// Each declaration's anchor takes its first identifier: the column `id Int` gives the function id,
// not its type.
const std::string_view PRISMA = R"scm(
(column_declaration . (identifier) @func.name) @func.def
(model_declaration . (identifier) @class.name) @class.def
(enum_declaration . (identifier) @class.name) @class.def
(type_declaration . (identifier) @class.name) @class.def
(view_declaration . (identifier) @class.name) @class.def
(datasource_declaration . (identifier) @class.name) @class.def
(generator_declaration . (identifier) @class.name) @class.def
(call_expression . [(identifier) (string) (type_expression)] @call.name)
)scm";

// Directives count as calls by name: `v-if="ok"` gives v-if. Attribute imports are limited to src
// and href, a shorter list than in HTML.
const std::string_view VUE = R"scm(
(script_element (start_tag (tag_name) @func.name)) @func.def
(style_element (start_tag (tag_name) @func.name)) @func.def
(element (start_tag (tag_name) @class.name)) @class.def
(element (self_closing_tag (tag_name) @class.name)) @class.def
(attribute (attribute_name) @_attr [(attribute_value) @import.name (quoted_attribute_value (attribute_value) @import.name)] (#match? @_attr "^(src|href)$"))
(directive_attribute (directive_name) @call.name)
)scm";

// The patterns equal the first five of VUE, without the directive one. With the regex anchored at
// both ends, srcset does not pass as src.
const std::string_view SVELTE = R"scm(
(script_element (start_tag (tag_name) @func.name)) @func.def
(style_element (start_tag (tag_name) @func.name)) @func.def
(element (start_tag (tag_name) @class.name)) @class.def
(element (self_closing_tag (tag_name) @class.name)) @class.def
(attribute (attribute_name) @_attr [(attribute_value) @import.name (quoted_attribute_value (attribute_value) @import.name)] (#match? @_attr "^(src|href)$"))
)scm";

// Pattern for pattern the same as SVELTE. Nothing ties the two texts together, so a change meant
// for both has to be made twice.
const std::string_view ASTRO = R"scm(
(script_element (start_tag (tag_name) @func.name)) @func.def
(style_element (start_tag (tag_name) @func.name)) @func.def
(element (start_tag (tag_name) @class.name)) @class.def
(element (self_closing_tag (tag_name) @class.name)) @class.def
(attribute (attribute_name) @_attr [(attribute_value) @import.name (quoted_attribute_value (attribute_value) @import.name)] (#match? @_attr "^(src|href)$"))
)scm";

// The wildcard in the name fields accepts whatever node kind the grammar puts there. An import
// gives both its types and its path: `import { Button } from "w.slint";` gives Button and the path
// string.
const std::string_view SLINT = R"scm(
(function_definition name: (_) @func.name) @func.def
(component_definition name: (_) @class.name) @class.def
(enum_definition name: (_) @class.name) @class.def
(enum_block name: (_) @class.name) @class.def
(struct_definition name: (_) @class.name) @class.def
(struct_block name: (_) @class.name) @class.def
(import_statement (import_type) @import.name)
(import_statement (string_value) @import.name)
(function_call name: [(simple_identifier) (linear_gradient_identifier) (radial_gradient_identifier)] @call.name)
)scm";

// A component is matched twice, as a function and as a class. Imports are captured at several
// levels: in a grouped import holding `f "fmt"`, the whole list, the spec `f "fmt"` and the alias
// f each give an import.name.
const std::string_view TEMPL = R"scm(
(function_declaration name: (identifier) @func.name) @func.def
(method_declaration name: (field_identifier) @func.name) @func.def
(method_elem name: (field_identifier) @func.name) @func.def
(component_declaration name: (component_identifier) @func.name) @func.def
(component_declaration name: (component_identifier) @class.name) @class.def
(component_import name: (component_identifier) @class.name) @class.def
(type_alias name: (type_identifier) @class.name) @class.def
(type_spec name: (type_identifier) @class.name) @class.def
(import_spec) @import.name
(import_declaration (import_spec_list) @import.name)
(import_spec name: [(package_identifier) (blank_identifier)] @import.name)
)scm";

// An import gives its source and its name separately: `import "a" as foo;` gives the string and
// foo. An include has no name, so only its source counts.
const std::string_view JQ = R"scm(
(function_definition name: (identifier) @func.name) @func.def
(import_statement source: (string) @import.name)
(import_statement name: [(identifier) (variable)] @import.name)
(include_statement source: (string) @import.name)
(call_expression function: [(identifier) (variable)] @call.name)
)scm";

}  // namespace lang::query_text
