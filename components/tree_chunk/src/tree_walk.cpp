#include "tree_chunk/tree_walk.hpp"

#include <utility>

namespace tree_chunk {

struct WalkStackHandle::Link {
  size_t refs;
  WalkStackHandle handle;
};

WalkStackHandle::WalkStackHandle(TSTreeCursor cursor, TSNode node, Link* parent)
    : cursor_(cursor), has_cursor_(true), node_(node), parent_(parent) {}

WalkStackHandle WalkStackHandle::root(TSNode node) {
  return WalkStackHandle(ts_tree_cursor_new(node), node, nullptr);
}

WalkStackHandle::WalkStackHandle(WalkStackHandle&& other) noexcept
    : cursor_(other.cursor_), has_cursor_(other.has_cursor_), node_(other.node_), parent_(other.parent_) {
  other.has_cursor_ = false;
  other.parent_ = nullptr;
}

WalkStackHandle& WalkStackHandle::operator=(WalkStackHandle&& other) noexcept {
  if (this != &other) {
    release();
    cursor_ = other.cursor_;
    has_cursor_ = other.has_cursor_;
    node_ = other.node_;
    parent_ = other.parent_;
    other.has_cursor_ = false;
    other.parent_ = nullptr;
  }
  return *this;
}

WalkStackHandle::~WalkStackHandle() { release(); }

void WalkStackHandle::release() {
  if (has_cursor_) {
    ts_tree_cursor_delete(&cursor_);
    has_cursor_ = false;
  }
  Link* parent = std::exchange(parent_, nullptr);
  release_link(parent);
}

// Iterative, so releasing a long chain of ancestors never recurses.
void WalkStackHandle::release_link(Link* link) {
  while (link != nullptr && --link->refs == 0) {
    Link* next = std::exchange(link->handle.parent_, nullptr);
    delete link;
    link = next;
  }
}

WalkStackHandle::Link* WalkStackHandle::share_parent() const {
  if (parent_ != nullptr) ++parent_->refs;
  return parent_;
}

const WalkStackHandle* WalkStackHandle::parent() const {
  return parent_ == nullptr ? nullptr : &parent_->handle;
}

std::optional<WalkStackHandle> WalkStackHandle::first_child(WalkStackHandle handle) {
  TSTreeCursor cursor = ts_tree_cursor_new(handle.node_);
  if (!ts_tree_cursor_goto_first_child(&cursor)) {
    ts_tree_cursor_delete(&cursor);
    return std::nullopt;
  }
  TSNode child = ts_tree_cursor_current_node(&cursor);
  auto* link = new Link{1, std::move(handle)};
  return WalkStackHandle(cursor, child, link);
}

// A handle on `child` with a fresh walker rooted there; `from` becomes its
// parent. Absent (and `from` released) for a null node.
std::optional<WalkStackHandle> WalkStackHandle::adopt(TSNode child, WalkStackHandle from) {
  if (ts_node_is_null(child)) return std::nullopt;
  return WalkStackHandle(ts_tree_cursor_new(child), child, new Link{1, std::move(from)});
}

std::optional<WalkStackHandle> WalkStackHandle::first_named_child(WalkStackHandle handle) {
  if (ts_node_named_child_count(handle.node_) == 0) return std::nullopt;
  TSNode child = ts_node_named_child(handle.node_, 0);
  return adopt(child, std::move(handle));
}

std::optional<WalkStackHandle> WalkStackHandle::last_named_child(WalkStackHandle handle) {
  uint32_t count = ts_node_named_child_count(handle.node_);
  if (count == 0) return std::nullopt;
  TSNode child = ts_node_named_child(handle.node_, count - 1);
  return adopt(child, std::move(handle));
}

std::optional<WalkStackHandle> WalkStackHandle::child_by_field_id(WalkStackHandle handle, TSFieldId field) {
  if (field == 0) return std::nullopt;
  TSNode child = ts_node_child_by_field_id(handle.node_, field);
  return adopt(child, std::move(handle));
}

WalkStackHandle WalkStackHandle::scoped_clone() const {
  return WalkStackHandle(ts_tree_cursor_new(node_), node_, share_parent());
}

WalkStackHandle WalkStackHandle::copy() const {
  return WalkStackHandle(ts_tree_cursor_copy(&cursor_), node_, share_parent());
}

bool WalkStackHandle::step_to_next_sibling() {
  if (!has_cursor_ || !ts_tree_cursor_goto_next_sibling(&cursor_)) return false;
  node_ = ts_tree_cursor_current_node(&cursor_);
  return true;
}

std::optional<WalkStackHandle> ChildIterator::next() {
  if (!next_) return std::nullopt;
  WalkStackHandle yielded = next_->scoped_clone();
  if (!next_->step_to_next_sibling()) next_.reset();
  return yielded;
}

SiblingIterator SiblingIterator::siblings(WalkStackHandle start, WalkStackHandle end) {
  SiblingIterator it;
  const WalkStackHandle* parent = start.parent();
  if (parent == nullptr) return it;
  // Re-derive the start through its parent: a walker rooted at the start
  // node itself could not reach the following siblings.
  WalkStackHandle parent_handle = parent->scoped_clone();
  TSNode target = start.node();
  {
    WalkStackHandle released = std::move(start);
  }
  auto child = WalkStackHandle::first_child(std::move(parent_handle));
  if (!child) return it;
  while (!ts_node_eq(child->node(), target)) {
    if (!child->step_to_next_sibling()) return it;
  }
  it.next_ = std::move(child);
  it.end_ = std::move(end);
  return it;
}

std::optional<WalkStackHandle> SiblingIterator::next() {
  if (!next_) return std::nullopt;
  WalkStackHandle yielded = next_->scoped_clone();
  if (end_ && ts_node_eq(yielded.node(), end_->node())) {
    next_.reset();
  } else if (!next_->step_to_next_sibling()) {
    next_.reset();
  }
  return yielded;
}

}  // namespace tree_chunk
