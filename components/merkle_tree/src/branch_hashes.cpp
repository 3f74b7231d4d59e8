// Directory digests and the update pass.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "merkle_tree/merkle_tree.hpp"

namespace merkle_tree {

std::optional<Digest> MerkleTree::branch_hash(const BranchNode& branch) const {
  std::vector<Digest> digests;
  digests.reserve(branch.children.size());
  for (const auto& [name, child] : branch.children) {
    if (child.is_file()) {
      const FileNode* f = files.get(child.key);
      if (f && f->hash) digests.push_back(*f->hash);
    } else {
      const BranchNode* b = branches.get(child.key);
      if (b && b->hash) digests.push_back(*b->hash);
    }
  }
  if (branch.path.empty()) {
    if (digests.empty()) return sha256("");
    if (branch.is_top_root && digests.size() == 1) return digests[0];
  } else if (digests.empty()) {
    return std::nullopt;
  }
  std::sort(digests.begin(), digests.end());
  Sha256 sha;
  for (const Digest& d : digests) sha.update(to_hex(d));
  return sha.finish();
}

void MerkleTree::update_branch_hashes(BranchKey key) {
  BranchNode& b = branches.at(key);
  for (const auto& [name, child] : b.children)
    if (!child.is_file()) update_branch_hashes(child.key);
  // The children's recursion inserts nothing, so `b` is still in place.
  b.hash = branch_hash(b);
  b.dirty = false;
}

std::expected<Digest, MerkleError> MerkleTree::update_dirty_hashes() {
  if (!root) return std::unexpected(MerkleError::make(MerkleError::Kind::NotInitialized));
  std::vector<NodeKey> stack{NodeKey::branch(*root)};
  std::vector<NodeKey> work;
  while (!stack.empty()) {
    const NodeKey k = stack.back();
    stack.pop_back();
    if (k.is_file()) {
      if (files.at(k.key).dirty) work.push_back(k);
      continue;
    }
    const BranchNode& b = branches.at(k.key);
    if (!b.dirty) continue;
    work.push_back(k);
    for (const auto& [name, child] : b.children) stack.push_back(child);
  }
  for (auto it = work.rbegin(); it != work.rend(); ++it) {
    if (!it->is_file()) {
      BranchNode& b = branches.at(it->key);
      b.hash = branch_hash(b);
      b.dirty = false;
      continue;
    }
    FileNode& f = files.at(it->key);
    auto abs = lookup_path(f.path);
    if (!abs) continue;
    struct stat st {};
    if (::stat(abs->c_str(), &st) != 0) f.hash = std::unexpected(metadata_error(errno));
    // A created event may have led through a directory that is a link.
    else f.hash = hash_file(*abs, static_cast<std::uint64_t>(st.st_size), *root_for_path(f.path));
    f.dirty = false;
  }
  const BranchNode& top = branches.at(*root);
  if (!top.hash) base::panic("root hash cannot be None");
  return *top.hash;
}

}  // namespace merkle_tree
