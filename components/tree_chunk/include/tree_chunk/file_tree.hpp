#pragma once
// The one place where a file is parsed, the pooled parser object, and the
// parsed-file objects answering the FileTreeOps requests.
//
// Thread safety: a TreeSitterFileTreeParser is used by one thread at a time;
// TreeSitterFileTreeManager, TreeSitterFileTree and ZeroChunkTree are
// immutable and may be shared between threads.
#include <tree_sitter/api.h>

#include <chrono>
#include <memory>

#include "tree_chunk/splitter.hpp"
#include "tree_chunk/types.hpp"

namespace tree_chunk {

class TreeSitterFileTreeParser {
 public:
  // Fails with "Error loading grammar" when the runtime refuses the grammar.
  static std::expected<std::unique_ptr<TreeSitterFileTreeParser>, Error> create_parser(const TSLanguage* language);
  ~TreeSitterFileTreeParser();
  TreeSitterFileTreeParser(const TreeSitterFileTreeParser&) = delete;
  TreeSitterFileTreeParser& operator=(const TreeSitterFileTreeParser&) = delete;

  TSParser* raw() { return parser_; }
  const TSLanguage* language() const { return language_; }
  std::chrono::microseconds time_limit() const { return time_limit_; }
  // One second unless changed (tests shorten it to provoke time-outs).
  void set_time_limit(std::chrono::microseconds limit) { time_limit_ = limit; }

 private:
  TreeSitterFileTreeParser(TSParser* parser, const TSLanguage* language) : parser_(parser), language_(language) {}
  TSParser* parser_;
  const TSLanguage* language_;
  std::chrono::microseconds time_limit_{1'000'000};
};

// Texts larger than this whose parse times out still give a (empty) file tree.
inline constexpr size_t kMaxParseTimeoutBytes = 1'000'000;

class TreeSitterFileTreeManager {
 public:
  explicit TreeSitterFileTreeManager(std::shared_ptr<const ConfigurableSplitter> splitter)
      : splitter_(std::move(splitter)) {}

  // `text` must outlive the result. Fails with "Failed to parse code" when
  // the parse times out on a text that is neither over the size limit nor
  // holds a NUL character.
  std::expected<std::unique_ptr<FileTreeOps>, Error> parse_file(TreeSitterFileTreeParser& parser,
                                                                RopeSlice text) const;

  const std::shared_ptr<const ConfigurableSplitter>& splitter() const { return splitter_; }

 private:
  std::shared_ptr<const ConfigurableSplitter> splitter_;
};

class TreeSitterFileTree final : public FileTreeOps {
 public:
  TreeSitterFileTree(std::shared_ptr<const ConfigurableSplitter> splitter, TSTree* tree, RopeSlice text)
      : splitter_(std::move(splitter)), tree_(tree), text_(text) {}
  ~TreeSitterFileTree() override { ts_tree_delete(tree_); }
  TreeSitterFileTree(const TreeSitterFileTree&) = delete;
  TreeSitterFileTree& operator=(const TreeSitterFileTree&) = delete;

  std::expected<std::vector<Chunk>, Error> chunk(size_t min_chunk_size, size_t max_chunk_size) const override;
  std::expected<std::vector<ContextualizedElement>, Error> contextualize(
      const std::vector<ByteRange>& ranges) const override;
  std::expected<std::vector<OutlineElement>, Error> compress(const std::vector<ByteRange>& ranges,
                                                             size_t depth_limit,
                                                             std::optional<uint8_t> threshold) const override;
  std::expected<std::vector<OutlineElement>, Error> get_outline() const override;

  const TSTree* tree() const { return tree_; }

 private:
  std::expected<std::vector<AnyChunkable>, Error> root_pieces() const;

  std::shared_ptr<const ConfigurableSplitter> splitter_;
  TSTree* tree_;
  RopeSlice text_;
};

// A file that is not chunked: every operation gives an empty list.
class ZeroChunkTree final : public FileTreeOps {
 public:
  explicit ZeroChunkTree(RopeSlice text) : text_(text) {}
  std::expected<std::vector<Chunk>, Error> chunk(size_t, size_t) const override { return {}; }
  std::expected<std::vector<ContextualizedElement>, Error> contextualize(
      const std::vector<ByteRange>&) const override {
    return {};
  }
  std::expected<std::vector<OutlineElement>, Error> compress(const std::vector<ByteRange>&, size_t,
                                                             std::optional<uint8_t>) const override {
    return {};
  }
  std::expected<std::vector<OutlineElement>, Error> get_outline() const override { return {}; }

 private:
  RopeSlice text_;
};

}  // namespace tree_chunk
