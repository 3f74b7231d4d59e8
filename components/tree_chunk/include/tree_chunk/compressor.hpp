#pragma once
// Outlines of a file: the depth-limited compressor opens only nodes that
// overlap the requested ranges, down to a depth limit, and can drop elements
// below an importance threshold; the outliner opens everything that overlaps.
//
// Thread safety: configuration values; each call keeps its own state.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tree_chunk/chunkable.hpp"

namespace tree_chunk {

class ConfigurableSplitter;

// Importance level of an element kind (0 to 12); unknown kinds rank 0.
uint8_t importance_level(uint8_t element_kind);

struct DepthLimitedCompressor {
  size_t depth_limit = 0;
  std::optional<uint8_t> threshold;

  std::expected<std::vector<OutlineElement>, Error> compress(RopeSlice text, const ConfigurableSplitter& splitter,
                                                             std::vector<AnyChunkable> work,
                                                             const std::vector<ByteRange>& ranges) const;
};

struct Outliner {
  std::expected<std::vector<OutlineElement>, Error> outline(RopeSlice text, const ConfigurableSplitter& splitter,
                                                            std::vector<AnyChunkable> work,
                                                            const std::vector<ByteRange>& ranges) const;
};

}  // namespace tree_chunk
