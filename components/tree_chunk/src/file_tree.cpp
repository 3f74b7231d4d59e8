/*
 * Parses text with tree-sitter under a time limit and offers chunking, context, compression and
 * outline on the resulting tree. A parser is created for one language and reused by parse_file,
 * which returns a real tree, a zero-chunk tree for input it will not parse, or an error. Each
 * query on a real tree splits the root anew through root_pieces and hands the pieces to its own
 * walker as a work stack.
 */
#include "tree_chunk/file_tree.hpp"

#include <algorithm>
#include <chrono>

#include "tree_chunk/compressor.hpp"
#include "tree_chunk/contextualizer.hpp"
#include "tree_chunk/greedy_chunker.hpp"
#include "tree_chunk/indentlang.h"

namespace tree_chunk {
namespace {

// Hands tree-sitter one contiguous piece of the rope at a time; it calls again with a later offset
// until a read yields zero bytes, which means end of input.
const char* read_rope(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const auto* text = static_cast<const RopeSlice*>(payload);
  std::string_view piece = text->chunk_at_byte(byte_index);
  *bytes_read = static_cast<uint32_t>(piece.size());
  // An empty view may hold a null pointer, so a valid empty string is returned instead.
  return piece.empty() ? "" : piece.data();
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
};

// Returning true makes tree-sitter cancel the parse, which then yields a null tree.
bool past_deadline(TSParseState* state) {
  const auto* deadline = static_cast<const Deadline*>(state->payload);
  return std::chrono::steady_clock::now() >= deadline->at;
}

bool holds_nul(RopeSlice text) {
  size_t pos = 0;
  while (pos < text.len_bytes()) {
    std::string_view piece = text.chunk_at_byte(pos);
    if (piece.find('\0') != std::string_view::npos) return true;
    pos += piece.size();
  }
  return false;
}

}  // namespace

std::expected<std::unique_ptr<TreeSitterFileTreeParser>, Error> TreeSitterFileTreeParser::create_parser(
    const TSLanguage* language) {
  TSParser* parser = ts_parser_new();
  if (language == nullptr || !ts_parser_set_language(parser, language)) {
    // No wrapper owns the parser yet, so it is freed here; on success the destructor does it.
    ts_parser_delete(parser);
    return std::unexpected(Error("Error loading grammar"));
  }
  return std::unique_ptr<TreeSitterFileTreeParser>(new TreeSitterFileTreeParser(parser, language));
}

TreeSitterFileTreeParser::~TreeSitterFileTreeParser() { ts_parser_delete(parser_); }

std::expected<std::unique_ptr<FileTreeOps>, Error> TreeSitterFileTreeManager::parse_file(
    TreeSitterFileTreeParser& parser, RopeSlice text) const {
  // The indentation scanner reads a NUL as the end of input and would spin
  // until the time limit; such a file is not chunked.
  if (parser.language() == tree_sitter_indentlang() && holds_nul(text)) {
    return std::make_unique<ZeroChunkTree>(text);
  }
  // Clears state left by an earlier parse; tree-sitter would otherwise resume a cancelled one with
  // the new text.
  ts_parser_reset(parser.raw());
  // Tree-sitter counts bytes in 32 bits, so longer text cannot be addressed.
  if (text.len_bytes() > UINT32_MAX) return std::make_unique<ZeroChunkTree>(text);
  TSInput input{};
  input.payload = &text;
  input.read = read_rope;
  input.encoding = TSInputEncodingUTF8;
  // The deadline, like the input, lives on this stack frame and is only needed until the parse
  // call returns.
  Deadline deadline{std::chrono::steady_clock::now() + parser.time_limit()};
  TSParseOptions options{};
  options.payload = &deadline;
  options.progress_callback = past_deadline;
  // The null old tree asks for a full parse, not an incremental one.
  TSTree* tree = ts_parser_parse_with_options(parser.raw(), nullptr, input, options);
  if (tree != nullptr) return std::make_unique<TreeSitterFileTree>(splitter_, tree, text);
  ts_parser_reset(parser.raw());
  // After a stopped parse, text with a NUL or above the size limit counts as unchunkable; other
  // text is reported as an error.
  if (holds_nul(text) || text.len_bytes() > kMaxParseTimeoutBytes) return std::make_unique<ZeroChunkTree>(text);
  return std::unexpected(Error("Failed to parse code"));
}

std::expected<std::vector<AnyChunkable>, Error> TreeSitterFileTree::root_pieces() const {
  auto pieces = splitter_->split(text_, WalkStackHandle::root(ts_tree_root_node(tree_)));
  // The walkers pop from the back, so the order is reversed to have the first piece handled first.
  if (pieces) std::reverse(pieces->begin(), pieces->end());
  return pieces;
}

std::expected<std::vector<Chunk>, Error> TreeSitterFileTree::chunk(size_t min_chunk_size,
                                                                   size_t max_chunk_size) const {
  auto work = root_pieces();
  if (!work) return std::unexpected(work.error());
  return GreedyChunker{min_chunk_size, max_chunk_size}.chunk(text_, *splitter_, std::move(*work));
}

std::expected<std::vector<ContextualizedElement>, Error> TreeSitterFileTree::contextualize(
    const std::vector<ByteRange>& ranges) const {
  auto work = root_pieces();
  if (!work) return std::unexpected(work.error());
  return GreedyContextualizer{}.contextualize(text_, *splitter_, std::move(*work), ranges);
}

std::expected<std::vector<OutlineElement>, Error> TreeSitterFileTree::compress(const std::vector<ByteRange>& ranges,
                                                                               size_t depth_limit,
                                                                               std::optional<uint8_t> threshold) const {
  auto work = root_pieces();
  if (!work) return std::unexpected(work.error());
  return DepthLimitedCompressor{depth_limit, threshold}.compress(text_, *splitter_, std::move(*work), ranges);
}

std::expected<std::vector<OutlineElement>, Error> TreeSitterFileTree::get_outline() const {
  auto work = root_pieces();
  if (!work) return std::unexpected(work.error());
  // A single range over the whole text, so the outline is not narrowed to a part.
  return Outliner{}.outline(text_, *splitter_, std::move(*work), {ByteRange{0, text_.len_bytes()}});
}

}  // namespace tree_chunk
