// The tree reads behind `MerkleClient`'s queries: file lists, a subtree's
// digest, the exported tree, the simhash, the embeddable count and the
// important-paths ranking.
//
// Each read locks the client's shared tree for its whole pass and builds its
// result under the lock; a poisoned lock gives the tree's lock error. Reads
// change nothing. They block (they may walk the whole tree) and run on the
// runtime's blocking pool.
//
// Thread safety: any thread; the tree's lock orders reads against the actor's
// updates and against each other.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "merkle_tree/merkle_tree.hpp"

namespace workspace_native::merkle {

struct ServiceError {
  enum class Kind : std::uint8_t {
    Tree,            // the tree's own error
    FileNoHash,      // "File at {} has no hash"
    FileNotFound,    // "File not found"
    BranchNotFound,  // "Branch not found"
    NotSubtree,      // "path at {} is not a subtree"
  };
  Kind kind = Kind::Tree;
  std::string text;
  std::string message() const { return text; }
};

template <typename T>
using Read = std::expected<T, ServiceError>;

using merkle_tree::SharedMerkleTree;

// Absolute paths of the files that have a digest, in slot order.
Read<std::vector<std::string>> embeddable_files(const SharedMerkleTree& tree);
Read<std::uint64_t> embeddable_count(const SharedMerkleTree& tree);
// Every file below the directory at `absolute`, with or without digest.
Read<std::vector<std::string>> dir_files(const SharedMerkleTree& tree, const std::string& absolute);
// The digest of the node at `absolute`; a directory's may be absent.
Read<std::optional<merkle_tree::Digest>> subtree_hash(const SharedMerkleTree& tree, const std::string& absolute);
// The root exported with its descendants; nothing before the first build.
Read<std::optional<merkle_tree::ExportedNode>> tree_structure(const SharedMerkleTree& tree);
// 256 elements in [-1, 1], or none for a tree without files.
Read<std::vector<float>> simhash(const SharedMerkleTree& tree);
// Up to `limit` (compared as unsigned) absolute file paths, best first.
Read<std::vector<std::string>> important_paths(const SharedMerkleTree& tree, std::int64_t limit);

// The weight of a file name in the ranking: 1.0 for readme.md, 0.3 for build
// manifests, 0.1 for main source files, 0 otherwise (case-insensitive).
double name_weight(std::string_view tree_path);

// `getSubtreeHash`'s argument as an absolute path: one leading "./" (else
// ".\") removed, then the tree's path lookup.
Read<std::string> subtree_lookup_path(const SharedMerkleTree& tree, std::string_view given);

}  // namespace workspace_native::merkle
