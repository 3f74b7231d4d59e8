#include "tree_chunk/selectors.hpp"

namespace tree_chunk {

bool NodeKindSelector::matches(const WalkStackHandle& handle) const {
  return ts_node_symbol(handle.node()) == kind_;
}

bool AnyChildMatches::matches(const WalkStackHandle& handle) const {
  ChildIterator children(WalkStackHandle::first_child(handle.scoped_clone()));
  while (auto child = children.next()) {
    if (inner_->matches(*child)) return true;
  }
  return false;
}

std::optional<HandleRange> NamedChildRangeExtractor::extract(HandleRange range) const {
  auto start = WalkStackHandle::child_by_field_id(std::move(range.start), field_);
  if (!start) return std::nullopt;  // the end is released with `range`
  auto end = WalkStackHandle::child_by_field_id(std::move(range.end), field_);
  if (!end) return std::nullopt;
  return HandleRange{std::move(*start), std::move(*end)};
}

std::optional<HandleRange> NamedChildrenRangeExtractor::extract(HandleRange range) const {
  auto start = WalkStackHandle::first_named_child(std::move(range.start));
  if (!start) return std::nullopt;
  auto end = WalkStackHandle::last_named_child(std::move(range.end));
  if (!end) return std::nullopt;
  return HandleRange{std::move(*start), std::move(*end)};
}

std::optional<HandleRange> FallbackRangeExtractor::extract(HandleRange range) const {
  auto first = first_->extract(HandleRange{range.start.copy(), range.end.copy()});
  if (first) return first;
  return second_->extract(std::move(range));
}

}  // namespace tree_chunk
