#pragma once
// Language chunkers (TypeScript family, Python, and the rule-less no-op
// chunker) and the grammars they parse with.
//
// Thread safety: chunkers and factories are immutable after construction and
// may be used from several threads at once.
#include <tree_sitter/api.h>

#include <memory>
#include <string>

#include "tree_chunk/file_tree.hpp"
#include "tree_chunk/types.hpp"

namespace tree_chunk {

enum class Grammar { TypeScript, Tsx, JavaScript, Python, Rust, Cpp, C, Java, Go, Indentlang };

const TSLanguage* grammar_language(Grammar grammar);

// Makes parsers of one grammar.
class GrammarTreeParserFactory final : public TreeParserFactory {
 public:
  explicit GrammarTreeParserFactory(Grammar grammar) : grammar_(grammar) {}
  std::expected<std::unique_ptr<TreeSitterFileTreeParser>, Error> create_parser() const override {
    return TreeSitterFileTreeParser::create_parser(grammar_language(grammar_));
  }

 private:
  Grammar grammar_;
};

// A MutFileTreeManager around a splitter, with its marker texts.
class SplitterChunker : public MutFileTreeManager {
 public:
  SplitterChunker(std::shared_ptr<const ConfigurableSplitter> splitter, std::string_view range_prefix,
                  std::string_view ellipsis)
      : parse_(std::move(splitter)), range_prefix_(range_prefix), ellipsis_(ellipsis) {}

  std::expected<std::unique_ptr<FileTreeOps>, Error> parse_file(TreeSitterFileTreeParser& parser,
                                                                std::string_view path,
                                                                RopeSlice text) const override;
  std::string format_range(const FileRange& range) const override;
  std::string_view ellipsis_format() const override { return ellipsis_; }
  const ConfigurableSplitter& splitter() const { return *parse_.splitter(); }

 private:
  TreeSitterFileTreeManager parse_;
  std::string_view range_prefix_;
  std::string_view ellipsis_;
};

class TypeScriptChunker final : public SplitterChunker {
 public:
  // For the TypeScript, TSX and JavaScript grammars; fails with
  // "Field name not found" when the grammar lacks a field the rules use.
  static std::expected<std::shared_ptr<const ConfigurableSplitter>, Error> new_splitter(const TSLanguage* language);
  static std::expected<std::shared_ptr<TypeScriptChunker>, Error> create(const TSLanguage* language);
  explicit TypeScriptChunker(std::shared_ptr<const ConfigurableSplitter> splitter)
      : SplitterChunker(std::move(splitter), "// l", "// ...") {}
};

class PythonChunker final : public SplitterChunker {
 public:
  static std::expected<std::shared_ptr<PythonChunker>, Error> create(const TSLanguage* language);
  explicit PythonChunker(std::shared_ptr<const ConfigurableSplitter> splitter)
      : SplitterChunker(std::move(splitter), "# l", "# ...") {}
};

class NoopChunker final : public SplitterChunker {
 public:
  static std::shared_ptr<NoopChunker> create();
  explicit NoopChunker(std::shared_ptr<const ConfigurableSplitter> splitter)
      : SplitterChunker(std::move(splitter), "// l", "// ...") {}
};

}  // namespace tree_chunk
