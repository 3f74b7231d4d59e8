#pragma once
// ConfigurableSplitter: cuts one syntax node into chunkables by an ordered
// list of rules (selector + handler); a node no rule claims is cut into its
// children by the fallback handler.
//
// Thread safety: immutable after construction; used from several threads.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tree_chunk/chunkable.hpp"
#include "tree_chunk/selectors.hpp"

namespace tree_chunk {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::expected<std::vector<AnyChunkable>, Error> split(RopeSlice text, WalkStackHandle handle,
                                                                const NodeSelector& annotation_selector,
                                                                const NodeSelector& comment_selector) const = 0;
};

// For nodes wrapping a body: emits the opener (node start to body start),
// the body's pieces, and the closer (body end to node end).
class WrapperSplitterHandler final : public Handler {
 public:
  WrapperSplitterHandler(std::optional<std::string_view> ellipsis, RangeExtractorPtr range_extractor,
                         uint8_t element_kind)
      : ellipsis_(ellipsis), range_extractor_(std::move(range_extractor)), element_kind_(element_kind) {}
  std::expected<std::vector<AnyChunkable>, Error> split(RopeSlice text, WalkStackHandle handle,
                                                        const NodeSelector& annotation_selector,
                                                        const NodeSelector& comment_selector) const override;

 private:
  std::optional<std::string_view> ellipsis_;
  RangeExtractorPtr range_extractor_;
  uint8_t element_kind_;
};

// Cuts a node into all of its children and the text between them.
class FallbackHandler final : public Handler {
 public:
  std::expected<std::vector<AnyChunkable>, Error> split(RopeSlice text, WalkStackHandle handle,
                                                        const NodeSelector& annotation_selector,
                                                        const NodeSelector& comment_selector) const override;
};

struct SpltiterRule {
  SelectorPtr selector;
  std::unique_ptr<Handler> handler;
};

class ConfigurableSplitter {
 public:
  ConfigurableSplitter(SelectorPtr annotation_selector, SelectorPtr comment_selector)
      : annotation_selector_(std::move(annotation_selector)), comment_selector_(std::move(comment_selector)) {}

  ConfigurableSplitter&& add_rule(SelectorPtr selector, std::unique_ptr<Handler> handler) && {
    rules_.push_back(SpltiterRule{std::move(selector), std::move(handler)});
    return std::move(*this);
  }
  ConfigurableSplitter& add_rule(SelectorPtr selector, std::unique_ptr<Handler> handler) & {
    rules_.push_back(SpltiterRule{std::move(selector), std::move(handler)});
    return *this;
  }

  // The handler of the first matching rule, else the fallback handler.
  const Handler& handler_for(const WalkStackHandle& handle) const;
  std::expected<std::vector<AnyChunkable>, Error> split(RopeSlice text, WalkStackHandle handle) const;

  const NodeSelector& annotation_selector() const { return *annotation_selector_; }
  const NodeSelector& comment_selector() const { return *comment_selector_; }

 private:
  std::vector<SpltiterRule> rules_;
  SelectorPtr annotation_selector_;
  SelectorPtr comment_selector_;
  FallbackHandler fallback_;
};

}  // namespace tree_chunk
