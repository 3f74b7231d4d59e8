#pragma once
// Node selectors (predicates on a walk handle) and range extractors (map a
// run of sibling handles to an inner run), composed once by the language
// chunkers. None keeps state between calls.
//
// Thread safety: immutable after construction; shareable between threads
// that each walk their own tree.
#include <tree_sitter/api.h>

#include <memory>
#include <optional>

#include "tree_chunk/tree_walk.hpp"

namespace tree_chunk {

class NodeSelector {
 public:
  virtual ~NodeSelector() = default;
  virtual bool matches(const WalkStackHandle& handle) const = 0;
};
using SelectorPtr = std::unique_ptr<NodeSelector>;

class NoNodeSelector final : public NodeSelector {
 public:
  bool matches(const WalkStackHandle&) const override { return false; }
};

class NodeKindSelector final : public NodeSelector {
 public:
  explicit NodeKindSelector(TSSymbol kind) : kind_(kind) {}
  bool matches(const WalkStackHandle& handle) const override;

 private:
  TSSymbol kind_;
};

class UnionNodeSelector final : public NodeSelector {
 public:
  UnionNodeSelector(SelectorPtr left, SelectorPtr right) : left_(std::move(left)), right_(std::move(right)) {}
  bool matches(const WalkStackHandle& handle) const override {
    return left_->matches(handle) || right_->matches(handle);
  }

 private:
  SelectorPtr left_, right_;
};

class IntersectionNodeSelector final : public NodeSelector {
 public:
  IntersectionNodeSelector(SelectorPtr left, SelectorPtr right)
      : left_(std::move(left)), right_(std::move(right)) {}
  bool matches(const WalkStackHandle& handle) const override {
    return left_->matches(handle) && right_->matches(handle);
  }

 private:
  SelectorPtr left_, right_;
};

// The node was reached as a direct child of the root handle.
class IsTopLevelNode final : public NodeSelector {
 public:
  bool matches(const WalkStackHandle& handle) const override {
    const WalkStackHandle* parent = handle.parent();
    return parent != nullptr && parent->parent() == nullptr;
  }
};

class ParentNodeSelector final : public NodeSelector {
 public:
  explicit ParentNodeSelector(SelectorPtr inner) : inner_(std::move(inner)) {}
  bool matches(const WalkStackHandle& handle) const override {
    const WalkStackHandle* parent = handle.parent();
    return parent != nullptr && inner_->matches(*parent);
  }

 private:
  SelectorPtr inner_;
};

class AnyChildMatches final : public NodeSelector {
 public:
  explicit AnyChildMatches(SelectorPtr inner) : inner_(std::move(inner)) {}
  bool matches(const WalkStackHandle& handle) const override;

 private:
  SelectorPtr inner_;
};

// Maps one handle to an optional handle (consuming it).
class NodeExtractor {
 public:
  virtual ~NodeExtractor() = default;
  virtual std::optional<WalkStackHandle> extract(WalkStackHandle handle) const = 0;
};

class NamedChildExtractor final : public NodeExtractor {
 public:
  explicit NamedChildExtractor(TSFieldId field) : field_(field) {}
  std::optional<WalkStackHandle> extract(WalkStackHandle handle) const override {
    return WalkStackHandle::child_by_field_id(std::move(handle), field_);
  }

 private:
  TSFieldId field_;
};

class NodeExtractorMatches final : public NodeSelector {
 public:
  NodeExtractorMatches(std::unique_ptr<NodeExtractor> extractor, SelectorPtr inner)
      : extractor_(std::move(extractor)), inner_(std::move(inner)) {}
  bool matches(const WalkStackHandle& handle) const override {
    auto extracted = extractor_->extract(handle.scoped_clone());
    return extracted && inner_->matches(*extracted);
  }

 private:
  std::unique_ptr<NodeExtractor> extractor_;
  SelectorPtr inner_;
};

// A run of sibling handles, `end` included.
struct HandleRange {
  WalkStackHandle start;
  WalkStackHandle end;
};

class RangeExtractor {
 public:
  virtual ~RangeExtractor() = default;
  // Consumes the range: moved into the result or released.
  virtual std::optional<HandleRange> extract(HandleRange range) const = 0;
};
using RangeExtractorPtr = std::unique_ptr<RangeExtractor>;

class NamedChildRangeExtractor final : public RangeExtractor {
 public:
  explicit NamedChildRangeExtractor(TSFieldId field) : field_(field) {}
  std::optional<HandleRange> extract(HandleRange range) const override;

 private:
  TSFieldId field_;
};

class NamedChildrenRangeExtractor final : public RangeExtractor {
 public:
  std::optional<HandleRange> extract(HandleRange range) const override;
};

class FallbackRangeExtractor final : public RangeExtractor {
 public:
  FallbackRangeExtractor(RangeExtractorPtr first, RangeExtractorPtr second)
      : first_(std::move(first)), second_(std::move(second)) {}
  std::optional<HandleRange> extract(HandleRange range) const override;

 private:
  RangeExtractorPtr first_, second_;
};

class ChainRangeExtractor final : public RangeExtractor {
 public:
  ChainRangeExtractor(RangeExtractorPtr first, RangeExtractorPtr second)
      : first_(std::move(first)), second_(std::move(second)) {}
  std::optional<HandleRange> extract(HandleRange range) const override {
    auto mid = first_->extract(std::move(range));
    if (!mid) return std::nullopt;
    return second_->extract(std::move(*mid));
  }

 private:
  RangeExtractorPtr first_, second_;
};

}  // namespace tree_chunk
