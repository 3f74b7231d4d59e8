#include "base/free_memory.hpp"
#include "merkle_tree/merkle_tree.hpp"

namespace merkle_tree {

std::size_t MerkleTree::approximate_bytes() const {
  std::size_t bytes = 0;
  files.for_each([&](SlotKey, const FileNode& f) { bytes += sizeof(FileNode) + f.path.capacity(); });
  branches.for_each([&](SlotKey, const BranchNode& b) {
    bytes += sizeof(BranchNode) + b.path.capacity();
    // A directory's own ignore node holds its whole path too.
    if (b.ignore) bytes += b.ignore->own_bytes();
    // A table entry: its node, the key's text and a bucket.
    for (const auto& [name, key] : b.children) bytes += 48 + sizeof(key) + name.capacity();
  });
  return bytes;
}

MerkleTreeCell::ReleaseWhenGone::~ReleaseWhenGone() {
  if (cell->footprint.load(std::memory_order_relaxed) > kReleaseAbove) base::release_free_memory();
}

}  // namespace merkle_tree
