#pragma once
// WalkStackHandle: a tree walker standing on one syntax node plus a counted
// link to the handle it was derived from, so every handle carries the chain
// of ancestors as they were walked (selectors read it to tell top-level nodes
// and parents). Moves consume the handle they start from.
//
// Thread safety: handles, their parent links and the iterators belong to one
// thread; the link counts are not atomic.
#include <tree_sitter/api.h>

#include <cstddef>
#include <optional>

namespace tree_chunk {

class WalkStackHandle {
 public:
  // The root handle: a walker over the whole node, no parent.
  static WalkStackHandle root(TSNode node);

  WalkStackHandle(WalkStackHandle&& other) noexcept;
  WalkStackHandle& operator=(WalkStackHandle&& other) noexcept;
  WalkStackHandle(const WalkStackHandle&) = delete;
  WalkStackHandle& operator=(const WalkStackHandle&) = delete;
  ~WalkStackHandle();

  TSNode node() const { return node_; }
  // The handle this one was derived from; null for the root handle.
  const WalkStackHandle* parent() const;

  static std::optional<WalkStackHandle> first_child(WalkStackHandle handle);
  static std::optional<WalkStackHandle> first_named_child(WalkStackHandle handle);
  static std::optional<WalkStackHandle> last_named_child(WalkStackHandle handle);
  static std::optional<WalkStackHandle> child_by_field_id(WalkStackHandle handle, TSFieldId field);

  // A new handle on the same node with a fresh walker and the same parent.
  WalkStackHandle scoped_clone() const;
  // A handle whose walker is a copy of this one's (same position), same
  // node, same parent; it can step to siblings when this one can.
  WalkStackHandle copy() const;

  // Steps this handle's own walker to the next sibling; false when there is
  // none (the handle is unchanged then).
  bool step_to_next_sibling();

 private:
  struct Link;
  WalkStackHandle(TSTreeCursor cursor, TSNode node, Link* parent);
  void release();
  static void release_link(Link* link);
  static std::optional<WalkStackHandle> adopt(TSNode child, WalkStackHandle from);
  Link* share_parent() const;

  TSTreeCursor cursor_{};
  bool has_cursor_ = false;
  TSNode node_{};
  Link* parent_ = nullptr;

  friend class SiblingIterator;
};

class ChildIterator {
 public:
  explicit ChildIterator(std::optional<WalkStackHandle> first) : next_(std::move(first)) {}
  std::optional<WalkStackHandle> next();

 private:
  std::optional<WalkStackHandle> next_;
};

class SiblingIterator {
 public:
  // The run of siblings from `start` through `end` (inclusive, by node
  // identity); to the last sibling when `end` is never met.
  static SiblingIterator siblings(WalkStackHandle start, WalkStackHandle end);
  std::optional<WalkStackHandle> next();

 private:
  SiblingIterator() = default;
  std::optional<WalkStackHandle> next_;
  std::optional<WalkStackHandle> end_;
};

}  // namespace tree_chunk
