// A set of object ids stored flat: one open-addressed table of ids, about
// 27 bytes per member, where a node-based set takes about twice that. A pack
// of a large history holds hundreds of thousands of ids.
//
// Thread safety: a plain value.
#pragma once

#include <cstddef>
#include <vector>

#include "snapvault/oid.hpp"

namespace codebase_snapshot_history {

class OidSet {
 public:
  bool contains(const snapvault::Oid& id) const;
  void insert(const snapvault::Oid& id);
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  // The slot of `id`, or the empty slot where it would go.
  std::size_t slot_of(const snapvault::Oid& id) const;
  void grow();

  std::vector<snapvault::Oid> slots_;  // the all-zero id marks an empty slot
  std::size_t size_ = 0;               // members, the all-zero id included
  bool has_zero_ = false;
};

}  // namespace codebase_snapshot_history
