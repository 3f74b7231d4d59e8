#include "codebase_snapshot_history/oid_set.hpp"

namespace codebase_snapshot_history {
namespace {

constexpr std::size_t kFirstCapacity = 1024;

bool is_zero(const snapvault::Oid& id) { return id == snapvault::Oid{}; }

}  // namespace

std::size_t OidSet::slot_of(const snapvault::Oid& id) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = snapvault::OidHash{}(id) & mask;; slot = (slot + 1) & mask)
    if (slots_[slot] == id || is_zero(slots_[slot])) return slot;
}

bool OidSet::contains(const snapvault::Oid& id) const {
  if (is_zero(id)) return has_zero_;
  return !slots_.empty() && slots_[slot_of(id)] == id;
}

void OidSet::insert(const snapvault::Oid& id) {
  if (is_zero(id)) {
    size_ += has_zero_ ? 0 : 1;
    has_zero_ = true;
    return;
  }
  // At most three quarters full, so that every probe ends at an empty slot.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  snapvault::Oid& slot = slots_[slot_of(id)];
  if (slot == id) return;
  slot = id;
  ++size_;
}

void OidSet::grow() {
  std::vector<snapvault::Oid> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstCapacity : old.size() * 2, snapvault::Oid{});
  for (const snapvault::Oid& id : old)
    if (!is_zero(id)) slots_[slot_of(id)] = id;
}

}  // namespace codebase_snapshot_history
