#include "tree_chunk/splitter.hpp"

namespace tree_chunk {
namespace {

std::expected<PositionedText, Error> positioned(RopeSlice text, TextPosition start, TextPosition end) {
  auto slice = text.slice(start.byte, end.byte);
  if (!slice) return std::unexpected(slice.error());
  return PositionedText{start, end, *slice};
}

// Emits the gap before a child, the child, and its annotation marker.
std::expected<void, Error> emit_child(std::vector<AnyChunkable>& out, RopeSlice text, WalkStackHandle child,
                                      TextPosition& position, const NodeSelector& annotation_selector,
                                      const NodeSelector& comment_selector) {
  TSNode node = child.node();
  TextPosition start = start_position(node);
  TextPosition end = end_position(node);
  if (position.byte < start.byte) {
    auto gap = positioned(text, position, start);
    if (!gap) return std::unexpected(gap.error());
    bool ws = gap->is_whitespace();
    out.emplace_back(TextChunkable{*gap, ws});
  }
  bool annotated = annotation_selector.matches(child);
  bool comment = comment_selector.matches(child);
  auto node_text = positioned(text, start, end);
  if (!node_text) return std::unexpected(node_text.error());
  out.emplace_back(NodeChunkable{*node_text, std::move(child), comment});
  if (annotated) out.emplace_back(AnnotatedChunkable{});
  position = end;
  return {};
}

}  // namespace

std::expected<std::vector<AnyChunkable>, Error> WrapperSplitterHandler::split(
    RopeSlice text, WalkStackHandle handle, const NodeSelector& annotation_selector,
    const NodeSelector& comment_selector) const {
  TSNode node = handle.node();
  auto range = range_extractor_->extract(HandleRange{handle.scoped_clone(), handle.scoped_clone()});
  if (!range) {
    range = NamedChildrenRangeExtractor().extract(HandleRange{handle.scoped_clone(), std::move(handle)});
    if (!range) return std::vector<AnyChunkable>{};
  }
  TextPosition node_start = start_position(node);
  TextPosition inner_start = start_position(range->start.node());
  TextPosition inner_end = end_position(range->end.node());
  TextPosition node_end = end_position(node);

  auto opener = positioned(text, node_start, inner_start);
  if (!opener) return std::unexpected(opener.error());
  auto closer = positioned(text, inner_end, node_end);
  if (!closer) return std::unexpected(closer.error());

  std::vector<AnyChunkable> out;
  out.emplace_back(PrefixChunkable{ContextElement{std::nullopt, ellipsis_, *opener},
                                   ContextElement{ellipsis_, std::nullopt, *closer}, element_kind_});
  TextPosition position = inner_start;
  auto siblings = SiblingIterator::siblings(std::move(range->start), std::move(range->end));
  while (auto sibling = siblings.next()) {
    auto ok = emit_child(out, text, std::move(*sibling), position, annotation_selector, comment_selector);
    if (!ok) return std::unexpected(ok.error());
  }
  if (position.byte != inner_end.byte) {
    auto rest = positioned(text, position, inner_end);
    if (!rest) return std::unexpected(rest.error());
    bool ws = rest->is_whitespace();
    out.emplace_back(TextChunkable{*rest, ws});
  }
  out.emplace_back(SuffixChunkable{ContextElement{std::nullopt, std::nullopt, *closer}, element_kind_});
  return out;
}

std::expected<std::vector<AnyChunkable>, Error> FallbackHandler::split(RopeSlice text, WalkStackHandle handle,
                                                                       const NodeSelector& annotation_selector,
                                                                       const NodeSelector& comment_selector) const {
  TSNode node = handle.node();
  std::vector<AnyChunkable> out;
  out.reserve(ts_node_child_count(node));
  TextPosition position = start_position(node);
  TextPosition node_end = end_position(node);
  ChildIterator children(WalkStackHandle::first_child(std::move(handle)));
  while (auto child = children.next()) {
    auto ok = emit_child(out, text, std::move(*child), position, annotation_selector, comment_selector);
    if (!ok) return std::unexpected(ok.error());
  }
  if (position.byte != node_end.byte) {
    auto rest = positioned(text, position, node_end);
    if (!rest) return std::unexpected(rest.error());
    bool ws = rest->is_whitespace();
    out.emplace_back(TextChunkable{*rest, ws});
  }
  return out;
}

const Handler& ConfigurableSplitter::handler_for(const WalkStackHandle& handle) const {
  for (const auto& rule : rules_) {
    if (rule.selector->matches(handle)) return *rule.handler;
  }
  return fallback_;
}

std::expected<std::vector<AnyChunkable>, Error> ConfigurableSplitter::split(RopeSlice text,
                                                                            WalkStackHandle handle) const {
  const Handler& handler = handler_for(handle);
  return handler.split(text, std::move(handle), *annotation_selector_, *comment_selector_);
}

}  // namespace tree_chunk
