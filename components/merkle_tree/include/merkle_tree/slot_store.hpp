// A generational slot store: nodes addressed by (index, version) keys.
//
// Slot 0 is reserved. A slot is occupied exactly when its version is odd;
// removing a node bumps the version (so old keys stop matching) and pushes
// the slot onto a last-in first-out vacant list, from which the next insert
// takes it before any new slot is appended. Iteration visits occupied slots
// in ascending index order. These orders are observable by the tree's users
// (construction, file listings, the embeddable-files log) and kept exactly.
//
// Thread safety: none of its own; the tree's lock guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace merkle_tree {

struct SlotKey {
  std::uint32_t index = 0;
  std::uint32_t version = 0;
  bool operator==(const SlotKey&) const = default;
};

template <typename T>
class SlotStore {
 public:
  // Slots, the reserved one included.
  static constexpr std::uint64_t kMaxSlots = 4294967294ULL;

  SlotStore() { slots_.emplace_back(); }

  SlotKey insert(T value) {
    if (free_head_ != 0) {
      const std::uint32_t index = free_head_;
      Slot& slot = slots_[index];
      free_head_ = slot.next_free;
      slot.version += 1;
      slot.value.emplace(std::move(value));
      ++len_;
      return {index, slot.version};
    }
    if (slots_.size() >= kMaxSlots) base::panic("slot store is full");
    Slot& slot = slots_.emplace_back();
    slot.version = 1;
    slot.value.emplace(std::move(value));
    ++len_;
    return {static_cast<std::uint32_t>(slots_.size() - 1), 1};
  }

  bool contains(SlotKey key) const {
    return key.index < slots_.size() && slots_[key.index].version == key.version && (key.version & 1) != 0;
  }
  T* get(SlotKey key) { return contains(key) ? &*slots_[key.index].value : nullptr; }
  const T* get(SlotKey key) const { return contains(key) ? &*slots_[key.index].value : nullptr; }
  // A key that must be valid: anything else is a broken invariant.
  T& at(SlotKey key) {
    if (!contains(key)) base::panic("invalid node key");
    return *slots_[key.index].value;
  }
  const T& at(SlotKey key) const {
    if (!contains(key)) base::panic("invalid node key");
    return *slots_[key.index].value;
  }

  std::optional<T> remove(SlotKey key) {
    if (!contains(key)) return std::nullopt;
    Slot& slot = slots_[key.index];
    std::optional<T> out = std::move(slot.value);
    slot.value.reset();
    slot.version += 1;
    slot.next_free = free_head_;
    free_head_ = key.index;
    --len_;
    return out;
  }

  // Vacates every occupied slot in ascending index order.
  void clear() {
    for (std::uint32_t i = 1; i < slots_.size(); ++i)
      if (slots_[i].version & 1) remove({i, slots_[i].version});
  }
  // clear(), the nodes moved to the end of `out` (in the same order) rather
  // than destroyed: a caller may destroy them later, elsewhere.
  void clear_into(std::vector<T>& out) {
    out.reserve(out.size() + len_);
    for (std::uint32_t i = 1; i < slots_.size(); ++i)
      if (slots_[i].version & 1) out.push_back(std::move(*remove({i, slots_[i].version})));
  }

  std::size_t size() const { return len_; }

  // Calls fn(key, node) for every occupied slot in ascending index order.
  template <typename F>
  void for_each(F&& fn) {
    for (std::uint32_t i = 1; i < slots_.size(); ++i)
      if (slots_[i].version & 1) fn(SlotKey{i, slots_[i].version}, *slots_[i].value);
  }
  template <typename F>
  void for_each(F&& fn) const {
    for (std::uint32_t i = 1; i < slots_.size(); ++i)
      if (slots_[i].version & 1) fn(SlotKey{i, slots_[i].version}, *slots_[i].value);
  }

 private:
  struct Slot {
    std::uint32_t version = 0;
    std::uint32_t next_free = 0;  // vacant slots only; 0 ends the list
    std::optional<T> value;
  };
  std::vector<Slot> slots_;
  std::uint32_t free_head_ = 0;
  std::size_t len_ = 0;
};

}  // namespace merkle_tree
