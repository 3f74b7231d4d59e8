#pragma once
// Chunkables: the pieces of a file in document order that every algorithm
// of the library works on. A splitter turns a syntax node into a list of
// them; algorithms keep them on a work stack (reverse document order).
//
// Thread safety: a chunkable owns a walk handle and belongs to one thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "tree_chunk/tree_walk.hpp"
#include "tree_chunk/types.hpp"

namespace tree_chunk {

struct NodeChunkable {
  PositionedText text;
  WalkStackHandle handle;
  bool is_comment = false;
};
struct TextChunkable {
  PositionedText text;
  bool is_whitespace = false;
};
struct PrefixChunkable {
  ContextElement prefix;
  ContextElement suffix;
  uint8_t element_kind = 0;
};
struct SuffixChunkable {
  ContextElement suffix;
  uint8_t element_kind = 0;
};
struct AnnotatedChunkable {};

using AnyChunkable =
    std::variant<NodeChunkable, TextChunkable, PrefixChunkable, SuffixChunkable, AnnotatedChunkable>;

class ConfigurableSplitter;

// Bytes the greedy chunker counts for a chunkable (0 for closers and markers).
size_t measure(const AnyChunkable& c);
// Byte range compared with requested ranges; none for Annotated.
std::optional<ByteRange> byte_range(const AnyChunkable& c);
// What adding the chunkable to an output puts there; null for Annotated.
const PositionedText* positioned_text(const AnyChunkable& c);
// True for a Node chunkable whose node has at least one child.
bool is_openable_node(const AnyChunkable& c);

// Splits a Node chunkable with the splitter; any other variant is an error
// ("TextChunkable is not splittable", ...).
std::expected<std::vector<AnyChunkable>, Error> split(AnyChunkable c, RopeSlice text,
                                                      const ConfigurableSplitter& splitter);

// Pushes a split's pieces on a work stack so that the first is taken next.
void push_pieces(std::vector<AnyChunkable>& stack, std::vector<AnyChunkable>&& pieces);

TextPosition start_position(TSNode node);
TextPosition end_position(TSNode node);

}  // namespace tree_chunk
