// Tag queries of the definition index, one pattern per line; every capture
// name is a definition kind. Layout whitespace means nothing to the query
// language, but the patterns' order does: for a node that two patterns
// capture, the one listed first decides the kind.
#include "index_build/definition_extraction.hpp"

extern "C" {
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace varno {
namespace {
constexpr std::string_view kTypeScriptQuery =
    "(function_declaration name: (identifier) @function)\n"
    "(generator_function_declaration name: (identifier) @function)\n"
    "(function_signature name: (identifier) @function)\n"
    "(class_declaration name: (type_identifier) @class)\n"
    "(abstract_class_declaration name: (type_identifier) @class)\n"
    "(interface_declaration name: (type_identifier) @interface)\n"
    "(type_alias_declaration name: (type_identifier) @type)\n"
    "(enum_declaration name: (identifier) @enum)\n"
    "(internal_module name: (identifier) @namespace)\n"
    "(method_definition name: (property_identifier) @method)\n"
    "(method_signature name: (property_identifier) @method)\n"
    "(abstract_method_signature name: (property_identifier) @method)\n"
    "(property_signature name: (property_identifier) @property)\n"
    "(public_field_definition name: (property_identifier) @field)\n"
    "(variable_declarator name: (identifier) @variable)\n";
constexpr std::string_view kJavaScriptQuery =
    "(function_declaration name: (identifier) @function)\n"
    "(generator_function_declaration name: (identifier) @function)\n"
    "(class_declaration name: (identifier) @class)\n"
    "(method_definition name: (property_identifier) @method)\n"
    "(field_definition property: (property_identifier) @field)\n"
    "(variable_declarator name: (identifier) @variable)\n";
constexpr std::string_view kPythonQuery =
    "(function_definition name: (identifier) @function)\n"
    "(class_definition name: (identifier) @class)\n"
    "(module (expression_statement (assignment left: (identifier) @variable)))\n"
    "(class_definition body: (block (expression_statement (assignment left: (identifier) @field))))\n";
constexpr std::string_view kGoQuery =
    "(function_declaration name: (identifier) @function)\n"
    "(method_declaration name: (field_identifier) @method)\n"
    "(type_spec name: (type_identifier) @type)\n"
    "(const_spec name: (identifier) @constant)\n"
    "(var_spec name: (identifier) @variable)\n"
    "(field_declaration name: (field_identifier) @field)\n";
constexpr std::string_view kRustQuery =
    "(function_item name: (identifier) @function)\n"
    "(struct_item name: (type_identifier) @struct)\n"
    "(enum_item name: (type_identifier) @enum)\n"
    "(enum_variant name: (identifier) @enum_member)\n"
    "(union_item name: (type_identifier) @union)\n"
    "(trait_item name: (type_identifier) @trait)\n"
    "(type_item name: (type_identifier) @type)\n"
    "(mod_item name: (identifier) @module)\n"
    "(const_item name: (identifier) @constant)\n"
    "(static_item name: (identifier) @variable)\n"
    "(macro_definition name: (identifier) @macro)\n"
    "(field_declaration name: (field_identifier) @field)\n";
constexpr std::string_view kJavaQuery =
    "(class_declaration name: (identifier) @class)\n"
    "(interface_declaration name: (identifier) @interface)\n"
    "(enum_declaration name: (identifier) @enum)\n"
    "(record_declaration name: (identifier) @record)\n"
    "(annotation_type_declaration name: (identifier) @annotation)\n"
    "(method_declaration name: (identifier) @method)\n"
    "(constructor_declaration name: (identifier) @constructor)\n"
    "(field_declaration declarator: (variable_declarator name: (identifier) @field))\n"
    "(enum_constant name: (identifier) @enum_member)\n";
constexpr std::string_view kCQuery =
    "(function_declarator declarator: (identifier) @function)\n"
    "(type_definition declarator: (type_identifier) @type)\n"
    "(struct_specifier name: (type_identifier) @struct)\n"
    "(union_specifier name: (type_identifier) @union)\n"
    "(enum_specifier name: (type_identifier) @enum)\n"
    "(enumerator name: (identifier) @enum_member)\n"
    "(init_declarator declarator: (identifier) @variable)\n"
    "(preproc_def name: (identifier) @constant)\n"
    "(preproc_function_def name: (identifier) @macro)\n"
    "(field_declaration declarator: (field_identifier) @field)\n";
constexpr std::string_view kCppQuery =
    "(function_declarator declarator: (identifier) @function)\n"
    "(function_declarator declarator: (field_identifier) @method)\n"
    "(function_declarator declarator: (qualified_identifier name: (identifier) @method))\n"
    "(type_definition declarator: (type_identifier) @type)\n"
    "(alias_declaration name: (type_identifier) @type)\n"
    "(class_specifier name: (type_identifier) @class)\n"
    "(struct_specifier name: (type_identifier) @struct)\n"
    "(union_specifier name: (type_identifier) @union)\n"
    "(enum_specifier name: (type_identifier) @enum)\n"
    "(enumerator name: (identifier) @enum_member)\n"
    "(init_declarator declarator: (identifier) @variable)\n"
    "(preproc_def name: (identifier) @constant)\n"
    "(preproc_function_def name: (identifier) @macro)\n"
    "(field_declaration declarator: (field_identifier) @field)\n"
    "(namespace_definition name: (namespace_identifier) @namespace)\n";
constexpr std::string_view kCSharpQuery =
    "(class_declaration name: (identifier) @class)\n"
    "(interface_declaration name: (identifier) @interface)\n"
    "(struct_declaration name: (identifier) @struct)\n"
    "(enum_declaration name: (identifier) @enum)\n"
    "(record_declaration name: (identifier) @record)\n"
    "(delegate_declaration name: (identifier) @delegate)\n"
    "(method_declaration name: (identifier) @method)\n"
    "(constructor_declaration name: (identifier) @constructor)\n"
    "(property_declaration name: (identifier) @property)\n"
    "(enum_member_declaration name: (identifier) @enum_member)\n"
    "(variable_declarator name: (identifier) @variable)\n";
constexpr std::string_view kRubyQuery =
    "(method name: (identifier) @method)\n"
    "(singleton_method name: (identifier) @method)\n"
    "(class name: (constant) @class)\n"
    "(module name: (constant) @module)\n"
    "(assignment left: (constant) @constant)\n";
constexpr std::string_view kPhpQuery =
    "(function_definition name: (name) @function)\n"
    "(method_declaration name: (name) @method)\n"
    "(class_declaration name: (name) @class)\n"
    "(interface_declaration name: (name) @interface)\n"
    "(trait_declaration name: (name) @trait)\n"
    "(enum_declaration name: (name) @enum)\n"
    "(const_element (name) @constant)\n";
}  // namespace

std::string_view definition_query_source(DefinitionLanguage language) {
  switch (language) {
    case DefinitionLanguage::TypeScript:
    case DefinitionLanguage::Tsx: return kTypeScriptQuery;
    case DefinitionLanguage::JavaScript: return kJavaScriptQuery;
    case DefinitionLanguage::Python: return kPythonQuery;
    case DefinitionLanguage::Go: return kGoQuery;
    case DefinitionLanguage::Rust: return kRustQuery;
    case DefinitionLanguage::Java: return kJavaQuery;
    case DefinitionLanguage::C: return kCQuery;
    case DefinitionLanguage::Cpp: return kCppQuery;
    case DefinitionLanguage::CSharp: return kCSharpQuery;
    case DefinitionLanguage::Ruby: return kRubyQuery;
    case DefinitionLanguage::Php: return kPhpQuery;
  }
  return {};
}

const TSLanguage* definition_grammar(DefinitionLanguage language) {
  switch (language) {
    case DefinitionLanguage::TypeScript: return tree_sitter_typescript();
    case DefinitionLanguage::Tsx: return tree_sitter_tsx();
    case DefinitionLanguage::JavaScript: return tree_sitter_javascript();
    case DefinitionLanguage::Python: return tree_sitter_python();
    case DefinitionLanguage::Go: return tree_sitter_go();
    case DefinitionLanguage::Rust: return tree_sitter_rust();
    case DefinitionLanguage::Java: return tree_sitter_java();
    case DefinitionLanguage::C: return tree_sitter_c();
    case DefinitionLanguage::Cpp: return tree_sitter_cpp();
    case DefinitionLanguage::CSharp: return tree_sitter_c_sharp();
    case DefinitionLanguage::Ruby: return tree_sitter_ruby();
    case DefinitionLanguage::Php: return tree_sitter_php();
  }
  return nullptr;
}

}  // namespace varno
