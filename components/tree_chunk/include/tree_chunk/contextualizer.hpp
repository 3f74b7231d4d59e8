#pragma once
// GreedyContextualizer: the text of requested byte ranges as whole syntactic
// pieces, with the openers and closers of the enclosing scopes and ellipsis
// markers where text was left out.
//
// Thread safety: stateless; each call keeps its own state.
#include <expected>
#include <vector>

#include "tree_chunk/chunkable.hpp"

namespace tree_chunk {

class ConfigurableSplitter;

// Relations of a chunkable's byte range [s, e) to a requested range [a, b).
inline bool range_overlaps(ByteRange c, ByteRange r) { return r.start < c.end && c.start < r.end; }
inline bool range_cuts(ByteRange c, ByteRange r) {
  return (c.start < r.start && r.start < c.end) || (c.start < r.end && r.end < c.end);
}
inline bool range_contains(ByteRange c, ByteRange r) { return r.start <= c.start && c.end <= r.end; }

struct GreedyContextualizer {
  std::expected<std::vector<ContextualizedElement>, Error> contextualize(
      RopeSlice text, const ConfigurableSplitter& splitter, std::vector<AnyChunkable> work,
      const std::vector<ByteRange>& ranges) const;
};

}  // namespace tree_chunk
