/*
 * Builds a reading context for byte ranges: the text inside them, the openers and closers around
 * them, and ellipses for what is left out. Pieces are popped from the back of work, and nodes cut
 * by a range are split and pushed back. The gap flag carries the fact that something was skipped
 * to the next inner piece.
 */
#include "tree_chunk/contextualizer.hpp"

#include <algorithm>

#include "tree_chunk/splitter.hpp"

namespace tree_chunk {

std::expected<std::vector<ContextualizedElement>, Error> GreedyContextualizer::contextualize(
    RopeSlice text, const ConfigurableSplitter& splitter, std::vector<AnyChunkable> work,
    const std::vector<ByteRange>& ranges) const {
  std::vector<ContextualizedElement> elements;
  // Starts true, so the first inner piece gets an ellipsis before it.
  bool gap = true;
  while (!work.empty()) {
    AnyChunkable c = std::move(work.back());
    work.pop_back();
    if (std::holds_alternative<AnnotatedChunkable>(c)) {
      gap = true;
      continue;
    }
    ByteRange r = *byte_range(c);
    bool overlaps = std::any_of(ranges.begin(), ranges.end(), [&](ByteRange q) { return range_overlaps(r, q); });
    if (!overlaps) {
      if (auto* p = std::get_if<PrefixChunkable>(&c)) {
        elements.emplace_back(ContextPrefix{
            p->prefix, FileRange{p->prefix.positioned_text.start, p->suffix.positioned_text.end}});
      } else if (auto* s = std::get_if<SuffixChunkable>(&c)) {
        elements.emplace_back(ContextSuffix{s->suffix});
      }
      // Set for openers and closers too: a skipped opener, an inner piece and a skipped closer
      // give prefix, ellipsis, inner, suffix, ellipsis.
      gap = true;
      continue;
    }
    bool cut = std::any_of(ranges.begin(), ranges.end(), [&](ByteRange q) { return range_cuts(r, q); });
    if (cut && is_openable_node(c)) {
      auto pieces = split(std::move(c), text, splitter);
      if (!pieces) return std::unexpected(pieces.error());
      push_pieces(work, std::move(*pieces));
      continue;
    }
    bool contained = std::any_of(ranges.begin(), ranges.end(), [&](ByteRange q) { return range_contains(r, q); });
    if (cut || contained) {
      if (gap) {
        elements.emplace_back(ContextEllipsis{});
        gap = false;
      }
      elements.emplace_back(ContextInner{*positioned_text(c)});
    }
  }
  // Without elements there is nothing to trail, so the result stays empty.
  if (gap && !elements.empty()) elements.emplace_back(ContextEllipsis{});
  return elements;
}

}  // namespace tree_chunk
