/*
 * Flattens a stack of chunkable pieces into outline elements. Both walks pop the last piece, skip
 * annotated ones, and either split a node and push its pieces back or pass the piece to activate,
 * which emits only for prefixes and suffixes. One walk opens nodes near the given ranges down to a
 * depth limit and filters by importance, while the other opens each openable node that overlaps a
 * range and filters nothing. A failed split ends either walk with its error.
 */
#include "tree_chunk/compressor.hpp"

#include <algorithm>

#include "tree_chunk/contextualizer.hpp"
#include "tree_chunk/splitter.hpp"

namespace tree_chunk {
namespace {

// Indexed by element kind; a threshold of 4 keeps kinds 0 to 3, 7 and 8.
constexpr uint8_t kImportance[13] = {4, 4, 4, 4, 2, 2, 3, 5, 5, 1, 1, 1, 0};

// Appends the outline element of an opener or closer when the filter keeps it.
void activate(const AnyChunkable& c, std::optional<uint8_t> threshold, std::vector<OutlineElement>& out) {
  auto keep = [&](uint8_t kind) { return !threshold || importance_level(kind) >= *threshold; };
  if (const auto* p = std::get_if<PrefixChunkable>(&c)) {
    if (keep(p->element_kind)) {
      // The file range runs from the start of the opener to the end of its closer, so it spans the
      // whole scope.
      out.emplace_back(OutlinePrefix{p->element_kind, p->prefix,
                                     FileRange{p->prefix.positioned_text.start, p->suffix.positioned_text.end}});
    }
  } else if (const auto* s = std::get_if<SuffixChunkable>(&c)) {
    if (keep(s->element_kind)) out.emplace_back(OutlineSuffix{s->element_kind, s->suffix});
  }
}

}  // namespace

uint8_t importance_level(uint8_t element_kind) {
  // Kinds from 13 up rank 0, so they pass only without a threshold or with threshold 0.
  return element_kind < 13 ? kImportance[element_kind] : 0;
}

std::expected<std::vector<OutlineElement>, Error> DepthLimitedCompressor::compress(
    RopeSlice text, const ConfigurableSplitter& splitter, std::vector<AnyChunkable> work,
    const std::vector<ByteRange>& ranges) const {
  std::vector<OutlineElement> out;
  // Parallel to work: both must be popped and extended together, or pieces get the wrong depth.
  std::vector<size_t> depths(work.size(), 0);
  while (!work.empty()) {
    AnyChunkable c = std::move(work.back());
    work.pop_back();
    size_t depth = depths.back();
    depths.pop_back();
    if (std::holds_alternative<AnnotatedChunkable>(c)) continue;
    ByteRange r = *byte_range(c);
    bool overlaps = std::any_of(ranges.begin(), ranges.end(), [&](ByteRange q) { return range_overlaps(r, q); });
    // A node that fails these tests stays closed and adds nothing, because activate ignores nodes.
    if (overlaps && depth < depth_limit && is_openable_node(c) &&
        std::any_of(ranges.begin(), ranges.end(),
                    [&](ByteRange q) { return range_cuts(r, q) || range_contains(r, q); })) {
      auto pieces = split(std::move(c), text, splitter);
      if (!pieces) return std::unexpected(pieces.error());
      // The count is read before pieces is moved from. With a limit of 2, nodes at depths 0 and 1
      // can open.
      depths.insert(depths.end(), pieces->size(), depth + 1);
      push_pieces(work, std::move(*pieces));
      continue;
    }
    activate(c, threshold, out);
  }
  return out;
}

std::expected<std::vector<OutlineElement>, Error> Outliner::outline(RopeSlice text,
                                                                    const ConfigurableSplitter& splitter,
                                                                    std::vector<AnyChunkable> work,
                                                                    const std::vector<ByteRange>& ranges) const {
  std::vector<OutlineElement> out;
  while (!work.empty()) {
    AnyChunkable c = std::move(work.back());
    work.pop_back();
    if (std::holds_alternative<AnnotatedChunkable>(c)) continue;
    ByteRange r = *byte_range(c);
    // Unlike compress, this drops openers and closers outside the ranges too.
    if (std::none_of(ranges.begin(), ranges.end(), [&](ByteRange q) { return range_overlaps(r, q); })) continue;
    if (is_openable_node(c)) {
      auto pieces = split(std::move(c), text, splitter);
      if (!pieces) return std::unexpected(pieces.error());
      push_pieces(work, std::move(*pieces));
      continue;
    }
    activate(c, std::nullopt, out);
  }
  return out;
}

}  // namespace tree_chunk
