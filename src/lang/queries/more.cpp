// Symbol query texts: General-purpose languages, second half.
// Capture names: func.name/def, class.name/def, import.name, const.name/def/value,
// dflt.name/value/recv/method, call.name; captures starting with "_" only feed predicates.

#include "lang/query_source.hpp"

namespace lang::query_text {

// The use and library patterns capture the list node, not its members: `library a, b;` gives one
// import with the text `a, b`. An entity and its architectures are separate classes, each under
// its own name, and opening a file counts as an import.
const std::string_view VHDL = R"scm(
(function_specification (identifier) @func.name) @func.def
(procedure_specification (identifier) @func.name) @func.def
(entity_declaration (identifier) @class.name) @class.def
(architecture_definition (identifier) @class.name) @class.def
(package_declaration (identifier) @class.name) @class.def
(use_clause (selected_name_list) @import.name)
(library_clause (logical_name_list) @import.name)
(file_open_information (file_logical_name) @import.name)
(function_call (name) @call.name)
)scm";

// Functions and subroutines match twice, as func and as class. The def capture is on the opening
// statement, so it covers that statement and not the body. `use kinds, only: dp => real64` gives
// the imports kinds and dp, the local name of the alias. Arguments of open and formats of read are
// imports too.
const std::string_view FORTRAN = R"scm(
(function_statement name: (name) @func.name) @func.def
(subroutine_statement name: (name) @func.name) @func.def
(derived_type_statement (type_name) @class.name) @class.def
(function_statement name: (name) @class.name) @class.def
(subroutine_statement name: (name) @class.name) @class.def
(program_statement (name) @class.name) @class.def
(module_statement (name) @class.name) @class.def
(submodule_statement (name) @class.name) @class.def
(use_statement (module_name) @import.name)
(include_statement path: (filename) @import.name)
(use_statement (included_items (use_alias (local_name) @import.name)))
(preproc_include path: [(string_literal) (system_lib_string) (identifier)] @import.name)
(open_statement [(unit_identifier) (keyword_argument)] @import.name)
(read_statement (format_identifier) @import.name)
(call_expression (identifier) @call.name)
(subroutine_call subroutine: (identifier) @call.name)
)scm";

// Plain and qualified names need separate patterns: `procedure TFoo.Bar` gives Bar from the right
// side of the dot, and the type `TList<T>` gives TList without its parameter. Enum values are
// reported as classes. A constant must have a default value to match.
const std::string_view PASCAL = R"scm(
(declProc name: (identifier) @func.name) @func.def
(declProc name: (genericDot rhs: (identifier) @func.name)) @func.def
(declType name: (identifier) @class.name) @class.def
(declType name: (genericTpl entity: (identifier) @class.name)) @class.def
(declEnumValue name: (identifier) @class.name) @class.def
(declUses (moduleName) @import.name)
(exprCall entity: (identifier) @call.name)
(exprCall entity: (exprDot rhs: (identifier) @call.name))
(declConst name: (identifier) @const.name defaultValue: (defaultValue) @const.value) @const.def
)scm";

// Yields only functions and calls, with no class, import or const captures. A call through a dot
// gives the right side: `obj.run(x)` gives run, not obj.
const std::string_view NIM = R"scm(
(proc_declaration name: (_) @func.name) @func.def
(func_declaration name: (_) @func.name) @func.def
(call function: (identifier) @call.name)
(call function: (dot_expression right: (_) @call.name))
)scm";

// Going through type_name to its name field drops type parameters, so `Box(a)` gives Box. An
// import gives the module and its unqualified members: `import a/b.{c}` gives a/b and c. In an
// external function's body the anchor takes the first string only, so a second one is not an
// import.
const std::string_view GLEAM = R"scm(
(function name: (identifier) @func.name) @func.def
(external_function name: (identifier) @func.name) @func.def
(type_definition (type_name name: (type_identifier) @class.name)) @class.def
(external_type (type_name name: (type_identifier) @class.name)) @class.def
(import module: (module) @import.name)
(unqualified_import name: [(identifier) (type_identifier)] @import.name)
(external_function_body . (string) @import.name)
(function_call function: (identifier) @call.name)
)scm";

// The anchor takes the identifier that opens the left side: `add x y = x + y` gives add. A call's
// name is the whole qualified id, so `List.map f xs` gives List.map rather than map. The module
// declaration itself is a class.
const std::string_view ELM = R"scm(
(value_declaration functionDeclarationLeft: (function_declaration_left . (lower_case_identifier) @func.name)) @func.def
(type_declaration name: (upper_case_identifier) @class.name) @class.def
(module_declaration name: (upper_case_qid) @class.name) @class.def
(import_clause moduleName: (upper_case_qid) @import.name)
(function_call_expr target: (value_expr name: (value_qid) @call.name))
)scm";

// The function pattern is repeated for each container (file, named module, nested module,
// namespace) because it follows direct children only; a let inside a function's body therefore
// does not match. A member with a self name, `this.Foo`, gives Foo through the method field; the
// pattern anchored on both sides handles a member with a single identifier. In calls the trailing
// anchor picks the last part: `List.map f xs` gives map.
const std::string_view FSHARP = R"scm(
(file (declaration_expression (function_or_value_defn (function_declaration_left . (identifier) @func.name)))) @func.def
(named_module (declaration_expression (function_or_value_defn (function_declaration_left . (identifier) @func.name)))) @func.def
(module_defn (declaration_expression (function_or_value_defn (function_declaration_left . (identifier) @func.name)))) @func.def
(namespace (declaration_expression (function_or_value_defn (function_declaration_left . (identifier) @func.name)))) @func.def
(member_defn (method_or_prop_defn name: (property_or_ident method: (identifier) @func.name))) @func.def
(member_defn (method_or_prop_defn name: (property_or_ident . (identifier) @func.name .))) @func.def
(named_module name: (long_identifier) @class.name) @class.def
(module_defn (identifier) @class.name) @class.def
(namespace name: (long_identifier) @class.name) @class.def
(file (named_module name: (long_identifier) @class.name)) @class.def
(type_definition (_ (type_name type_name: (_) @class.name))) @class.def
(exception_definition exception_name: (long_identifier) @class.name) @class.def
(import_decl (long_identifier) @import.name)
(module_abbrev (identifier) @import.name)
(application_expression . (long_identifier_or_op (identifier) @call.name))
(application_expression . (long_identifier_or_op (long_identifier (identifier) @call.name .)))
(srtp_call_expression (type_argument) @call.name)
)scm";

// Definitions are plain lists here, so the predicates decide by the first symbol: `(defn area [r]
// ...)` gives the function area. Inside ns, `(:require [a.b :as c] [d.e])` gives a.b and d.e,
// since the vector's anchor keeps only its first symbol. The last pattern takes the remaining
// lists as calls, so a head added to a pattern above must also join its exclusion list, or each
// such definition counts as a call to that head too.
const std::string_view CLOJURE = R"scm(
(list_lit . (sym_lit name: (sym_name) @_head) . (sym_lit name: (sym_name) @func.name) (#match? @_head "^(defn|defn-|defmacro|definline|defmulti|defmethod)$")) @func.def
(list_lit . (sym_lit name: (sym_name) @_head) . (sym_lit name: (sym_name) @class.name) (#match? @_head "^(defrecord|deftype|defprotocol|definterface|defstruct)$")) @class.def
(list_lit . (sym_lit name: (sym_name) @_head) . [(sym_lit name: (sym_name) @import.name) (quoting_lit (sym_lit name: (sym_name) @import.name)) (quoting_lit (vec_lit . (sym_lit name: (sym_name) @import.name)))] (#match? @_head "^(ns|require|use|import|load)$"))
(list_lit . (kwd_lit name: (kwd_name) @_kw) [(sym_lit name: (sym_name) @import.name) (vec_lit . (sym_lit name: (sym_name) @import.name))] (#any-of? @_kw "require" "use" "import" "load"))
(list_lit . (sym_lit name: (sym_name) @call.name) (#not-match? @call.name "^(defn|defn-|defmacro|definline|defmulti|defmethod|def|defonce|defrecord|deftype|defprotocol|definterface|defstruct|ns|require|use|import|load|let|if|when|when-not|if-not|fn|do|cond|condp|case|loop|recur|try|catch|finally|throw|quote|for|doseq|binding)$"))
)scm";

// Functions have their own header node, while classes are lists told apart by their head. Two
// import patterns are needed because the argument may be quoted or not. The call pattern has no
// exclusion list, unlike in CLOJURE, so `(defclass point ...)` gives the class point and also the
// call defclass.
const std::string_view COMMONLISP = R"scm(
(defun_header function_name: (sym_lit) @func.name) @func.def
(list_lit . (sym_lit) @_head . (sym_lit) @class.name (#any-of? @_head "defclass" "defstruct" "define-condition" "defpackage" "deftype")) @class.def
(list_lit . (sym_lit) @_head . (quoting_lit [(fancy_literal) (path_lit)] @import.name) (#any-of? @_head "require" "load" "use-package" "in-package"))
(list_lit . (sym_lit) @_head . [(fancy_literal) (path_lit)] @import.name (#any-of? @_head "require" "load" "use-package" "in-package"))
(list_lit . [(sym_lit) (package_lit)] @call.name)
)scm";

// Functions come in two shapes: `(define (f x) ...)` gives f from the inner list, and `(define f
// (lambda (x) ...))` gives f because the value's head is in the any-of list. `(define n (+ 1 2))`
// fits neither, so n is no function. `(import (scheme base))` gives scheme, the first symbol of
// the inner list. Heads named in the patterns above are repeated in the last exclusion list and
// have to be kept in step with it.
const std::string_view SCHEME = R"scm(
(list . (symbol) @_head . (list . (symbol) @func.name) (#match? @_head "^(define|define-public|define-syntax|define-syntax-rule|define-inlinable|define-integrable)$")) @func.def
(list . (symbol) @_head . (symbol) @func.name . (list . (symbol) @_lambda) (#match? @_head "^(define|define-public|define-syntax|define-syntax-rule)$") (#any-of? @_lambda "lambda" "syntax-rules" "case-lambda")) @func.def
(list . (symbol) @_head . [(symbol) @class.name (list . (symbol) @class.name)] (#match? @_head "^(define-record-type|define-structure|define-class|define-condition-type)$")) @class.def
(list . (symbol) @_head (list . (symbol) @import.name) (#match? @_head "^(import|use-modules|require|load)$"))
(list . (symbol) @_head (symbol) @import.name (#match? @_head "^(import|use-modules|require|load|include)$"))
(list . (symbol) @call.name (#not-match? @call.name "^(define|define-public|define-syntax|define-syntax-rule|define-inlinable|define-integrable|define-record-type|define-structure|define-class|define-condition-type|import|use-modules|require|load|include|lambda|let|letrec|if|cond|case|when|unless|begin|quote|quasiquote|set!|and|or|do|else|named-lambda)$"))
)scm";

// Follows the two function shapes of SCHEME, with λ accepted beside lambda: `(define f (λ (x) x))`
// gives f. The import pattern has no anchor after the head, so `(require "a.rkt" racket/list)`
// gives both the string and the symbol. A new defining head must also be added to the exclusion
// list of the call pattern.
const std::string_view RACKET = R"scm(
(list . (symbol) @_head . (list . (symbol) @func.name) (#match? @_head "^(define|define-values|define-syntax|define-syntax-rule|define/contract)$")) @func.def
(list . (symbol) @_head . (symbol) @func.name . (list . (symbol) @_lambda) (#match? @_head "^(define|define-syntax|define-syntax-rule|define/contract)$") (#any-of? @_lambda "lambda" "λ" "case-lambda" "syntax-rules")) @func.def
(list . (symbol) @_head . [(symbol) @class.name (list . (symbol) @class.name)] (#match? @_head "^(define-struct|struct|define-type|define-class|define-signature)$")) @class.def
(list . (symbol) @_head [(symbol) (string)] @import.name (#match? @_head "^(require|include|load)$"))
(list . (symbol) @call.name (#not-match? @call.name "^(define|define-values|define-syntax|define-syntax-rule|define/contract|define-struct|struct|define-type|define-class|define-signature|require|provide|include|load|lambda|let|let-values|letrec|if|cond|case|when|unless|begin|quote|set!|and|or|for|module|match)$"))
)scm";

// A preload or load counts as an import only if its first argument is a string: `preload("a.gd")`
// matches, `preload(path)` does not. It is a call as well, since the next pattern has no
// predicate. `node.run()` gives run.
const std::string_view GDSCRIPT = R"scm(
(function_definition name: (name) @func.name) @func.def
(class_definition name: (name) @class.name) @class.def
(class_name_statement name: (name) @class.name) @class.def
(enum_definition name: (name) @class.name) @class.def
(extends_statement [(type) (string)] @import.name)
(call (identifier) @_head arguments: (arguments . (string) @import.name) (#any-of? @_head "preload" "load"))
(call (identifier) @call.name)
(attribute_call (identifier) @call.name)
)scm";

// In `Point :: struct {...}` the name comes first, and the anchor keeps later identifiers out. The
// tag is compared with its `#`, so `#load("a.bin")` gives its argument as an import. Tags are not
// among the node kinds of the call pattern, so the directive is not a call too.
const std::string_view ODIN = R"scm(
(procedure_declaration . (identifier) @func.name) @func.def
(struct_declaration . (identifier) @class.name) @class.def
(enum_declaration . (identifier) @class.name) @class.def
(union_declaration . (identifier) @class.name) @class.def
(import_declaration (string) @import.name)
(foreign_block (identifier) @import.name)
(call_expression function: (tag) @_tag argument: (expression) @import.name (#any-of? @_tag "#load" "#load_directory"))
(call_expression function: [(identifier) (distinct_type) (literal) (map_type)] @call.name)
)scm";

// Constructors, destructors and postblits have no name of their own, so their func.name is the
// keyword `this`. A module declaration matches twice, once with the whole module as its definition
// and once with the declaration alone. `import std.stdio : writeln;` gives std.stdio and writeln.
// The trailing anchor in the last pattern takes the end of a chain: `a.b.run()` gives run.
// Manifest constants and members of anonymous enums count as classes.
const std::string_view D = R"scm(
(function_declaration (identifier) @func.name) @func.def
(constructor (this) @func.name) @func.def
(destructor (this) @func.name) @func.def
(postblit (this) @func.name) @func.def
(module_def (module_declaration (module_fqn) @class.name)) @class.def
(module_declaration (module_fqn) @class.name) @class.def
(struct_declaration (identifier) @class.name) @class.def
(interface_declaration (identifier) @class.name) @class.def
(enum_declaration (identifier) @class.name) @class.def
(class_declaration (identifier) @class.name) @class.def
(union_declaration (identifier) @class.name) @class.def
(manifest_declarator . (identifier) @class.name) @class.def
(anonymous_enum_declaration (enum_member . (identifier) @class.name)) @class.def
(imported (module_fqn) @import.name)
(import_bind (identifier) @import.name)
(import_expression (expression) @import.name)
(call_expression . (identifier) @call.name)
(call_expression . (property_expression (identifier) @call.name .))
)scm";

// Calls and indexing share the syntax `a(3)` and the same node, so indexing a variable is reported
// as a call to a. `obj.run(1)` gives run.
const std::string_view MATLAB = R"scm(
(function_definition name: (identifier) @func.name) @func.def
(class_definition name: (identifier) @class.name) @class.def
(call_or_subscript value: (identifier) @call.name)
(call_or_subscript value: (attribute attribute: (identifier) @call.name))
)scm";

// Several clauses are captured whole and again by their inner part: `USING SCOPE mine` gives both
// the clause and mine. Creating an object is a call to its type, but only for a plain type name:
// `new Foo()` gives Foo, while the generic `new List<Foo>()` does not match.
const std::string_view APEX = R"scm(
(method_declaration name: (identifier) @func.name) @func.def
(class_declaration name: (identifier) @class.name) @class.def
(interface_declaration name: (identifier) @class.name) @class.def
(enum_declaration name: (identifier) @class.name) @class.def
(sosl_using_clause [(using_advanced_search) (using_phrase_search)] @import.name)
(using_listview_clause (identifier) @import.name)
(using_listview_clause) @import.name
(using_lookup_clause) @import.name
(using_lookup_bind_clause) @import.name
(using_scope_clause) @import.name
(using_lookup_bind_clause (using_lookup_bind_expression) @import.name)
(using_scope_clause (using_scope_type) @import.name)
(with_clause (with_type) @import.name)
(method_invocation name: (identifier) @call.name)
(object_creation_expression type: (type_identifier) @call.name)
)scm";

// Command names ignore case in this language, hence `(?i)`: without it the usual spelling
// Import-Module would not match. ipmo is the alias of the same command. The anchor in the class
// pattern keeps base types out: `class A : B` gives A.
const std::string_view POWERSHELL = R"scm(
(function_statement (function_name) @func.name) @func.def
(class_method_definition (simple_name) @func.name) @func.def
(class_statement . (simple_name) @class.name) @class.def
(command command_name: (command_name) @_head command_elements: (command_elements (array_literal_expression (unary_expression [(string_literal) (integer_literal) (real_literal) (hash_literal_expression)] @import.name))) (#match? @_head "(?i)^(import-module|ipmo)$"))
(command command_name: (command_name) @call.name)
)scm";

// Only the first argument of load is an import: `load(":a.bzl", "x")` gives the file label and
// leaves out the symbol x. The items of a with statement count as imports too, and load is also
// reported as a call.
const std::string_view STARLARK = R"scm(
(function_definition name: (identifier) @func.name) @func.def
(call function: (identifier) @_head arguments: (argument_list . (expression) @import.name) (#match? @_head "^load$"))
(with_statement (with_clause (with_item) @import.name))
(call function: (identifier) @call.name)
(call function: (attribute attribute: (identifier) @call.name))
)scm";

// A function has no name of its own, so the name comes from the binding whose value it is:
// `lib.add = a: b: a + b;` gives add, the last part of the path. func.def is on the function
// expression, so the name lies outside it. `f a b` is two nested applications, and only the inner
// one has f as its function, so the call counts once.
const std::string_view NIX = R"scm(
(binding attrpath: (attrpath (identifier) @func.name .) expression: (function_expression) @func.def)
(apply_expression function: (variable_expression name: (identifier) @_head) argument: (_) @import.name (#match? @_head "^(import|fetchurl|fetchTarball|fetchGit)$"))
(apply_expression function: (variable_expression name: (identifier) @call.name))
(apply_expression function: (select_expression attrpath: (attrpath (identifier) @call.name .)))
)scm";

// Covers methods, classes and calls only; there are no import or const captures. A call gives the
// method's name without its receiver: `obj.run(1)` gives run.
const std::string_view CRYSTAL = R"scm(
(method_definition name: (identifier) @func.name) @func.def
(class_declaration name: (constant) @class.name) @class.def
(call method: (identifier) @call.name)
)scm";

// Each way of naming a function has its own pattern: `function f()`, `function M.f()` and
// `function M:f()` all give f. A require counts as an import only with a string argument, so one
// that takes an expression is left out.
const std::string_view LUAU = R"scm(
(function_declaration name: (identifier) @func.name) @func.def
(function_declaration name: (dot_index_expression field: (identifier) @func.name)) @func.def
(function_declaration name: (method_index_expression method: (identifier) @func.name)) @func.def
(type_definition name: (_) @class.name) @class.def
(function_call name: (identifier) @_head arguments: (arguments (string) @import.name) (#match? @_head "^require$"))
(function_call name: (variable) @call.name)
)scm";

// A predicate gives one function per clause, so three clauses of area give three. The last pattern
// matches every compound term, clause heads included: `area(X) :- mul(X, Y).` gives the function
// area and the calls area and mul. The directive `:- use_module(library(lists)).` gives the import
// library(lists).
const std::string_view PROLOG = R"scm(
(clause head: (atom) @func.name) @func.def
(clause head: (compound_term functor: (atom) @func.name)) @func.def
(directive (compound_term functor: (atom) @_head (_) @import.name) (#match? @_head "^(use_module|ensure_loaded|consult|include)$"))
(compound_term functor: (atom) @call.name)
)scm";

// A package's declaration and its body are separate classes of the same name. The name wildcard
// lets dotted names such as Parent.Child through whole. `with A; use A;` gives the import A twice,
// once per clause. Object declarations count as classes too.
const std::string_view ADA = R"scm(
(function_specification name: (_) @func.name) @func.def
(procedure_specification name: (_) @func.name) @func.def
(package_declaration name: (_) @class.name) @class.def
(package_body name: (_) @class.name) @class.def
(package_renaming_declaration name: (_) @class.name) @class.def
(object_declaration (identifier) @class.name) @class.def
(formal_object_declaration (identifier) @class.name) @class.def
(with_clause [(identifier) (selected_component) (string_literal) (character_literal) (gnatprep_identifier)] @import.name)
(use_clause [(identifier) (selected_component)] @import.name)
(function_call name: [(identifier) (string_literal) (character_literal) (gnatprep_identifier)] @call.name)
(procedure_call_statement name: [(identifier) (gnatprep_identifier)] @call.name)
)scm";

// A call is the atom that opens an expression: `f x y` gives f and not its arguments. An import
// directive adds the names it lists to the module: `open M using (a; b)` gives M, a and b.
const std::string_view AGDA = R"scm(
(function (lhs (atom (qid) @func.name))) @func.def
(data (data_name) @class.name) @class.def
(open (module_name) @import.name)
(open (atom (qid) @import.name))
(module_macro (module_application (atom) @import.name))
(import_directive (id) @import.name)
(import_directive (renaming) @import.name)
(expr . (atom) @call.name)
(module_application (module_name) @call.name)
)scm";

// Names such as (_expr) and (_op) are node kinds of the grammar, not the underscore captures that
// feed predicates. USE and HIDE bodies are captured whole and again by their parts, so one
// statement can give several nested imports. The anchor in the instance pattern takes the module
// and not the names substituted after it: `INSTANCE M WITH x <- y` gives M.
const std::string_view TLAPLUS = R"scm(
(function_definition name: (identifier) @func.name) @func.def
(module name: (identifier) @class.name) @class.def
(module_definition name: (identifier) @class.name) @class.def
(extends (identifier_ref) @import.name)
(instance . (identifier_ref) @import.name)
(module_ref (identifier_ref) @import.name)
(use_or_hide (use_body) @import.name)
(use_body [(use_body_def) (use_body_expr)] @import.name)
(use_body_def [(_expr) (_op) (module_ref)] @import.name)
(use_body_expr [(_expr) (module_ref)] @import.name)
(pcal_macro_call name: (identifier) @call.name)
(pcal_proc_call name: (identifier) @call.name)
)scm";

// The name sits two declarators deep: `vec3 shade(vec3 n) {...}` gives shade. A prototype has no
// body and is not a function_definition, so it gives nothing. A macro counts as a function only if
// it takes parameters, such as `#define SQ(x)`. A call on a member gives the field:
// `lights.length()` gives length.
const std::string_view GLSL = R"scm(
(preproc_function_def name: (identifier) @func.name) @func.def
(function_definition declarator: (function_declarator declarator: (identifier) @func.name)) @func.def
(enum_specifier name: (type_identifier) @class.name) @class.def
(macro_type_specifier name: (identifier) @class.name) @class.def
(struct_specifier name: (type_identifier) @class.name) @class.def
(union_specifier name: (type_identifier) @class.name) @class.def
(preproc_include path: [(identifier) (string_literal) (system_lib_string)] @import.name)
(call_expression function: (identifier) @call.name)
(call_expression function: (field_expression field: (field_identifier) @call.name))
)scm";

}  // namespace lang::query_text
