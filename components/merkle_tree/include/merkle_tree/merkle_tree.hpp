// The workspace Merkle tree: file digests and directory digests of one
// workspace (one root directory or several).
//
// Data flow. A full construction (local_construction.hpp) clears the tree,
// walks every root with the product's ignore layers, hashes each accepted
// file (hash_file.hpp) and records one unlinked node per file and directory;
// `final_construction` links them by path, picks the root branch, computes
// all directory digests and writes the embeddable-files log. Between
// constructions the editor's file events (`apply_file_*`) only reshape the
// tree and mark paths dirty; `update_dirty_hashes` rehashes the dirty files
// and recomputes the digests above them. Readers find nodes by absolute
// path, export subtrees and scan the file store.
//
// Nodes live in two generational slot stores (slot_store.hpp), addressed by
// keys. A directory's digest is SHA-256 over the sorted hexadecimal digests
// of its children, so it depends on contents only, never on names.
//
// Paths. A tree path is relative to the one root directory, or, with several
// roots, starts with the root's name; the top of the tree is the empty path
// and, as an absolute path, the text "<root>". Paths are raw bytes compared
// component by component (base/path.hpp).
//
// Thread safety: a MerkleTree has no locking of its own. It is shared as a
// `MerkleTreeCell`, whose poisoning mutex guards every read and write; a
// broken invariant (an invalid key, a store overflow) throws base::Panic,
// which poisons the mutex while unwinding. The cell's construction lock
// keeps two constructions of one tree from interleaving.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/poison_mutex.hpp"
#include "ignore/dir.hpp"
#include "merkle_tree/digest.hpp"
#include "merkle_tree/error.hpp"
#include "merkle_tree/hash_file.hpp"
#include "merkle_tree/slot_store.hpp"

namespace merkle_tree {

inline constexpr std::string_view kTopAlias = "<root>";

using FileKey = SlotKey;
using BranchKey = SlotKey;

struct NodeKey {
  enum class Kind : std::uint8_t { File, Branch };
  Kind kind = Kind::File;
  SlotKey key;

  static NodeKey file(FileKey k) { return {Kind::File, k}; }
  static NodeKey branch(BranchKey k) { return {Kind::Branch, k}; }
  bool is_file() const { return kind == Kind::File; }
  bool operator==(const NodeKey&) const = default;
};

struct FileNode {
  std::string path;  // tree path
  FileHash hash;     // digest, or why the file has none
  bool dirty = false;
};

struct BranchNode {
  std::string path;  // tree path; empty for the top of the tree
  std::unordered_map<std::string, NodeKey> children;
  // The directory's ignore chain as the walk built it; filters later creations.
  std::optional<ignore::Ignore> ignore;
  bool is_top_root = false;
  std::optional<Digest> hash;
  bool dirty = false;

  // Empty path, no children, the digest of empty input, clean.
  static BranchNode make(bool is_top_root);
};

// Root name to absolute root directory. One root has the empty name.
using Roots = std::unordered_map<std::string, std::string>;

struct ExportedNode {
  std::string path;                                  // unencryptedRelativePath
  std::optional<std::string> hash;                   // hash
  std::optional<std::vector<ExportedNode>> children; // children (branches only)
};

struct MerkleTree {
  explicit MerkleTree(Roots r) : roots(std::move(r)) {}

  SlotStore<FileNode> files;
  SlotStore<BranchNode> branches;
  Roots roots;
  std::optional<BranchKey> root;

  bool initialized() const { return root.has_value(); }

  // Paths.
  std::expected<std::string, MerkleError> root_for_path(std::string_view tree_path) const;
  std::expected<std::string, MerkleError> lookup_path(std::string_view tree_path) const;
  std::expected<std::string, MerkleError> relative_path(std::string_view absolute) const;
  std::expected<NodeKey, MerkleError> find_node(std::string_view absolute) const;

  // Reading.
  std::optional<ExportedNode> export_node(NodeKey key) const;
  void collect_dir_files(BranchKey key, std::vector<std::string>& out) const;

  // The nodes a clear took out of the tree, still to be destroyed.
  struct ClearedNodes {
    std::vector<FileNode> files;
    std::vector<BranchNode> branches;
  };
  // Empties the tree; the nodes it held are handed back, as destroying
  // thousands of them (long paths, ignore chains) is better done without
  // the tree's lock, beside other work.
  ClearedNodes clear();
  // The heap the nodes hold, roughly: paths, child tables and each
  // directory's own ignore node (not the matchers they share).
  std::size_t approximate_bytes() const;

  // Digests.
  std::optional<Digest> branch_hash(const BranchNode& branch) const;
  void update_branch_hashes(BranchKey key);
  std::expected<Digest, MerkleError> update_dirty_hashes();

  // File events: `tree_path` from relative_path, `event_path` as sent.
  std::expected<void, MerkleError> apply_file_created(std::string_view tree_path, std::string_view event_path);
  std::expected<void, MerkleError> apply_file_modified(std::string_view tree_path, std::string_view event_path);
  std::expected<void, MerkleError> apply_file_deleted(std::string_view tree_path, std::string_view event_path);

  // The last step of a construction; `log_fd` (or -1) is closed on return.
  std::expected<Digest, MerkleError> final_construction(int log_fd);

 private:
  std::string first_root_dir() const;
  // Removes a node and, for a branch, everything below it.
  void remove_subtree(NodeKey key);
};

// Refuses ".gitignore", ".dorvilignore" and ".dorvilindexingignore".
std::expected<void, MerkleError> check_not_ignore_file(std::string_view tree_path);

// The error of a service operation that found the tree's lock poisoned.
MerkleError merkle_lock_error(const base::PoisonError& poisoned);

// The shared tree: one poisoning lock around it, and the lock that keeps its
// constructions apart (always taken before the tree's lock). `footprint` is
// the tree's approximate heap size after its last construction, readable
// without the lock (the editor's garbage collector is told of it). A large
// tree gives its memory back to the system once it is gone.
struct MerkleTreeCell {
  explicit MerkleTreeCell(Roots roots) : tree(std::move(roots)) {}

  // Below this a dropped tree leaves its memory to the allocator's reuse.
  static constexpr std::size_t kReleaseAbove = 8u << 20;

  std::atomic<std::size_t> footprint{0};

 private:
  // Destroyed after the tree, before the footprint it reads.
  struct ReleaseWhenGone {
    const MerkleTreeCell* cell;
    ~ReleaseWhenGone();
  } release_when_gone_{this};

 public:
  base::PoisonMutex<MerkleTree> tree;
  std::mutex construction;
};

using SharedMerkleTree = std::shared_ptr<MerkleTreeCell>;

}  // namespace merkle_tree
