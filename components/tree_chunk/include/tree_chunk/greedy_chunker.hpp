#pragma once
// GreedyChunker: packs a file's chunkables into chunks under a byte budget,
// splitting a syntax node only when it does not fit, keeping leading trivia
// with what follows it and giving each chunk the openers and closers of the
// scopes that enclose it.
//
// Thread safety: a configuration value; each call keeps its own state.
#include <expected>
#include <vector>

#include "tree_chunk/chunkable.hpp"

namespace tree_chunk {

class ConfigurableSplitter;

struct GreedyChunker {
  size_t min_chunk_size = 0;
  size_t max_chunk_size = 0;

  // `work` holds the root's chunkables in reverse document order.
  std::expected<std::vector<Chunk>, Error> chunk(RopeSlice text, const ConfigurableSplitter& splitter,
                                                 std::vector<AnyChunkable> work) const;
};

}  // namespace tree_chunk
