#include "tree_chunk/language_chunkers.hpp"

#include <cstring>
#include <initializer_list>

#include "tree_chunk/indentlang.h"

extern "C" {
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_go(void);
}

namespace tree_chunk {

const TSLanguage* grammar_language(Grammar grammar) {
  switch (grammar) {
    case Grammar::TypeScript: return tree_sitter_typescript();
    case Grammar::Tsx: return tree_sitter_tsx();
    case Grammar::JavaScript: return tree_sitter_javascript();
    case Grammar::Python: return tree_sitter_python();
    case Grammar::Rust: return tree_sitter_rust();
    case Grammar::Cpp: return tree_sitter_cpp();
    case Grammar::C: return tree_sitter_c();
    case Grammar::Java: return tree_sitter_java();
    case Grammar::Go: return tree_sitter_go();
    case Grammar::Indentlang: return tree_sitter_indentlang();
  }
  return nullptr;
}

std::expected<std::unique_ptr<FileTreeOps>, Error> SplitterChunker::parse_file(TreeSitterFileTreeParser& parser,
                                                                               std::string_view,
                                                                               RopeSlice text) const {
  return parse_.parse_file(parser, text);
}

std::string SplitterChunker::format_range(const FileRange& range) const {
  return std::string(range_prefix_) + std::to_string(range.start.line) + "-l" + std::to_string(range.end.line);
}

namespace {

// Builds selectors and extractors from the grammar's names.
class Names {
 public:
  explicit Names(const TSLanguage* language) : language_(language) {}

  // A kind the grammar lacks gets id 0, which no parsed node carries.
  TSSymbol kind(const char* name) const {
    return ts_language_symbol_for_name(language_, name, static_cast<uint32_t>(std::strlen(name)), true);
  }
  std::expected<TSFieldId, Error> field(const char* name) const {
    TSFieldId id = ts_language_field_id_for_name(language_, name, static_cast<uint32_t>(std::strlen(name)));
    if (id == 0) return std::unexpected(Error("Field name not found"));
    return id;
  }

  SelectorPtr kinds(std::initializer_list<const char*> names) const {
    SelectorPtr out;
    for (const char* n : names) {
      SelectorPtr one = std::make_unique<NodeKindSelector>(kind(n));
      out = out ? std::make_unique<UnionNodeSelector>(std::move(out), std::move(one)) : std::move(one);
    }
    return out;
  }

 private:
  const TSLanguage* language_;
};

SelectorPtr either(SelectorPtr a, SelectorPtr b) { return std::make_unique<UnionNodeSelector>(std::move(a), std::move(b)); }
SelectorPtr both(SelectorPtr a, SelectorPtr b) {
  return std::make_unique<IntersectionNodeSelector>(std::move(a), std::move(b));
}
SelectorPtr top_level(SelectorPtr inner) { return both(std::make_unique<IsTopLevelNode>(), std::move(inner)); }

RangeExtractorPtr field_children(TSFieldId field) {
  return std::make_unique<ChainRangeExtractor>(std::make_unique<NamedChildRangeExtractor>(field),
                                               std::make_unique<NamedChildrenRangeExtractor>());
}

std::unique_ptr<Handler> wrapper(std::optional<std::string_view> ellipsis, RangeExtractorPtr range, uint8_t kind) {
  return std::make_unique<WrapperSplitterHandler>(ellipsis, std::move(range), kind);
}

constexpr std::string_view kSlashEllipsis = "// ...";
constexpr std::string_view kHashEllipsis = "# ...";

}  // namespace

std::expected<std::shared_ptr<const ConfigurableSplitter>, Error> TypeScriptChunker::new_splitter(
    const TSLanguage* language) {
  Names n(language);
  auto body = n.field("body");
  if (!body) return std::unexpected(body.error());
  auto value = n.field("value");
  if (!value) return std::unexpected(value.error());
  auto declaration = n.field("declaration");
  if (!declaration) return std::unexpected(declaration.error());

  SelectorPtr annotation = n.kinds(
      {"class_declaration", "method_definition", "interface_declaration", "export_statement", "type_alias_declaration"});
  annotation = either(std::move(annotation), top_level(n.kinds({"function_declaration"})));
  annotation = either(std::move(annotation), top_level(n.kinds({"generator_function_declaration"})));
  // A top-level constant bound to an arrow function.
  annotation = either(
      std::move(annotation),
      top_level(both(n.kinds({"lexical_declaration"}),
                     std::make_unique<AnyChildMatches>(std::make_unique<NodeExtractorMatches>(
                         std::make_unique<NamedChildExtractor>(*value), n.kinds({"arrow_function"}))))));
  annotation = either(std::move(annotation),
                      top_level(both(n.kinds({"expression_statement"}),
                                     std::make_unique<AnyChildMatches>(n.kinds({"call_expression"})))));

  auto splitter = std::make_shared<ConfigurableSplitter>(std::move(annotation), n.kinds({"comment"}));
  splitter->add_rule(n.kinds({"class_declaration"}), wrapper(kSlashEllipsis, field_children(*body), 0))
      .add_rule(n.kinds({"interface_declaration"}), wrapper(kSlashEllipsis, field_children(*body), 1))
      .add_rule(n.kinds({"type_alias_declaration"}),
                wrapper(std::nullopt, std::make_unique<NamedChildRangeExtractor>(*value), 6))
      .add_rule(n.kinds({"function_declaration", "method_definition", "generator_function_declaration",
                         "generator_function"}),
                wrapper(kSlashEllipsis, field_children(*body), 4))
      .add_rule(n.kinds({"while_statement", "for_statement", "arrow_function"}),
                wrapper(kSlashEllipsis, field_children(*body), 12))
      .add_rule(n.kinds({"variable_declarator"}), wrapper(std::nullopt, field_children(*value), 9))
      .add_rule(n.kinds({"export_statement"}),
                wrapper(std::nullopt,
                        std::make_unique<FallbackRangeExtractor>(std::make_unique<NamedChildRangeExtractor>(*declaration),
                                                                 std::make_unique<NamedChildRangeExtractor>(*value)),
                        12))
      .add_rule(n.kinds({"lexical_declaration", "call_expression"}),
                wrapper(std::nullopt, std::make_unique<NamedChildrenRangeExtractor>(), 12))
      .add_rule(n.kinds({"ambient_declaration"}),
                wrapper(std::nullopt, std::make_unique<NamedChildrenRangeExtractor>(), 12))
      .add_rule(n.kinds({"module"}), wrapper(kSlashEllipsis, std::make_unique<NamedChildrenRangeExtractor>(), 7));
  return std::shared_ptr<const ConfigurableSplitter>(std::move(splitter));
}

std::expected<std::shared_ptr<TypeScriptChunker>, Error> TypeScriptChunker::create(const TSLanguage* language) {
  auto splitter = new_splitter(language);
  if (!splitter) return std::unexpected(splitter.error());
  return std::make_shared<TypeScriptChunker>(std::move(*splitter));
}

std::expected<std::shared_ptr<PythonChunker>, Error> PythonChunker::create(const TSLanguage* language) {
  Names n(language);
  auto body = n.field("body");
  if (!body) return std::unexpected(body.error());
  auto definition = n.field("definition");
  if (!definition) return std::unexpected(definition.error());

  SelectorPtr annotation = top_level(n.kinds({"function_definition"}));
  annotation = either(std::move(annotation), top_level(n.kinds({"class_definition"})));
  annotation = either(std::move(annotation), top_level(n.kinds({"decorated_definition"})));
  auto splitter = std::make_shared<ConfigurableSplitter>(std::move(annotation), n.kinds({"comment"}));
  splitter
      ->add_rule(n.kinds({"class_definition"}),
                 wrapper(kHashEllipsis, std::make_unique<NamedChildRangeExtractor>(*body), 0))
      .add_rule(n.kinds({"function_definition"}),
                wrapper(kHashEllipsis, std::make_unique<NamedChildRangeExtractor>(*body), 4))
      .add_rule(n.kinds({"decorated_definition"}),
                wrapper(std::nullopt, std::make_unique<NamedChildRangeExtractor>(*definition), 12));
  return std::make_shared<PythonChunker>(std::move(splitter));
}

std::shared_ptr<NoopChunker> NoopChunker::create() {
  auto splitter =
      std::make_shared<const ConfigurableSplitter>(std::make_unique<NoNodeSelector>(), std::make_unique<NoNodeSelector>());
  return std::make_shared<NoopChunker>(std::move(splitter));
}

}  // namespace tree_chunk
