#pragma once
// Vocabulary of the chunking library: positions, positioned texts, context
// elements, chunks, outline and contextualized elements, and the interfaces
// through which a parsed file, a language's chunker and a grammar's parser
// factory are driven.
//
// Thread safety: the value types are plain data; objects implementing
// FileTreeOps, MutFileTreeManager and TreeParserFactory are immutable and
// may be used from several threads at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tree_chunk/error.hpp"
#include "tree_chunk/rope.hpp"

namespace tree_chunk {

struct TextPosition {
  size_t byte = 0;
  size_t line = 0;
  size_t column = 0;
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

struct FileRange {
  TextPosition start;
  TextPosition end;
  friend bool operator==(const FileRange&, const FileRange&) = default;
};

// A piece of the file with its place; `text` borrows the file's rope.
struct PositionedText {
  TextPosition start;
  TextPosition end;
  RopeSlice text;
  bool is_whitespace() const { return text.is_whitespace(); }
};

// Indicator texts are static strings configured in the splitter rules.
struct ContextElement {
  std::optional<std::string_view> leading_indicator;
  std::optional<std::string_view> trailing_indicator;
  PositionedText positioned_text;
};

struct Chunk {
  std::vector<ContextElement> prefixes;
  std::vector<ContextElement> suffixes;
  std::vector<PositionedText> content;
};

struct OutlinePrefix {
  uint8_t element_kind = 0;
  ContextElement context;
  FileRange file_range;
};
struct OutlineSuffix {
  uint8_t element_kind = 0;
  ContextElement context;
};
using OutlineElement = std::variant<OutlinePrefix, OutlineSuffix>;

struct ContextInner {
  PositionedText text;
};
struct ContextPrefix {
  ContextElement context;
  FileRange file_range;
};
struct ContextSuffix {
  ContextElement context;
};
struct ContextEllipsis {};
using ContextualizedElement = std::variant<ContextInner, ContextPrefix, ContextSuffix, ContextEllipsis>;

// A half-open byte range of the file text.
struct ByteRange {
  size_t start = 0;
  size_t end = 0;
};

// A parsed file.
class FileTreeOps {
 public:
  virtual ~FileTreeOps() = default;
  virtual std::expected<std::vector<Chunk>, Error> chunk(size_t min_chunk_size,
                                                         size_t max_chunk_size) const = 0;
  virtual std::expected<std::vector<ContextualizedElement>, Error> contextualize(
      const std::vector<ByteRange>& ranges) const = 0;
  virtual std::expected<std::vector<OutlineElement>, Error> compress(
      const std::vector<ByteRange>& ranges, size_t depth_limit,
      std::optional<uint8_t> threshold) const = 0;
  virtual std::expected<std::vector<OutlineElement>, Error> get_outline() const = 0;
};

class TreeSitterFileTreeParser;

// A language's chunker.
class MutFileTreeManager {
 public:
  virtual ~MutFileTreeManager() = default;
  // `text` must outlive the returned object (it borrows the rope).
  virtual std::expected<std::unique_ptr<FileTreeOps>, Error> parse_file(
      TreeSitterFileTreeParser& parser, std::string_view path, RopeSlice text) const = 0;
  virtual std::string format_range(const FileRange& range) const = 0;
  virtual std::string_view ellipsis_format() const = 0;
};

// Makes parsers of one grammar.
class TreeParserFactory {
 public:
  virtual ~TreeParserFactory() = default;
  virtual std::expected<std::unique_ptr<TreeSitterFileTreeParser>, Error> create_parser() const = 0;
};

}  // namespace tree_chunk
