// Full construction of a Merkle tree from the disk.
//
// `construct` clears the tree, walks its roots one after another (each with
// the product's ignore layers on two walker threads of its own), hashes and
// records every accepted file and directory as an unlinked node, and ends
// with `MerkleTree::final_construction`, which links the nodes, computes the
// directory digests and appends the embeddable-files log. The walker threads
// hand accepted files, and the directories below the root, to the walk's
// hashing threads (file_hashers.hpp), which make their nodes (reading and
// hashing the files) outside the tree's lock; recording takes the lock
// briefly, so readers meanwhile see an uninitialized, partly filled tree.
//
// Thread safety: `construct` may be called from any thread without the tree
// lock held; constructions of one tree wait for each other (the cell's
// construction lock). A poisoned tree lock, or a panic on a walker or
// hashing thread, is raised as base::Panic on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ignore/parallel_walk.hpp"
#include "merkle_tree/file_hashers.hpp"
#include "merkle_tree/merkle_tree.hpp"

namespace merkle_tree {

// The configuration of one build, as the editor gives it.
struct WalkDirConfig {
  std::int64_t max_num_files = 0;                             // maxNumFiles
  std::optional<std::string> log_file_path;                   // logFilePath
  std::optional<std::string> blocklist_path;                  // blocklistPath
  std::optional<std::string> unified_json_blocklist_path;     // unifiedJsonBlocklistPath
  std::optional<std::string> global_dorvil_ignore_patterns;  // globalDorvilIgnorePatterns
};

// The largest file budget a construction accepts: 2^61 - 1.
inline constexpr std::int64_t kMaxNumFilesLimit = 2305843009213693951LL;

// Files a construction may still hash, shared by all its roots and workers.
class FileBudget {
 public:
  explicit FileBudget(std::uint64_t units) : left_(units) {}
  // Takes one unit; false when none is left. Units are never returned.
  bool take() {
    std::uint64_t v = left_.load(std::memory_order_relaxed);
    while (v != 0 && !left_.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
    return v != 0;
  }
  bool exhausted() const { return left_.load(std::memory_order_relaxed) == 0; }

 private:
  std::atomic<std::uint64_t> left_;
};

// What one root's walk works on; shared by the walk's workers.
struct RootJob {
  std::string root_dir;
  std::optional<std::string> root_name;  // with two or more roots only
  std::optional<std::string> log_file_path;
  std::optional<std::string> blocklist_path;
  std::optional<std::string> unified_json_blocklist_path;
  std::optional<std::string> global_dorvil_ignore_patterns;
  SharedMerkleTree tree;
  std::shared_ptr<FileBudget> budget;
};

using DisposedFlag = std::shared_ptr<const std::atomic<bool>>;

namespace local_construction {

// The root digest of the rebuilt tree, or the error of the walk set-up or of
// final construction.
std::expected<Digest, MerkleError> construct(SharedMerkleTree tree, WalkDirConfig config, DisposedFlag disposed);

// Walks one root and records its nodes; fails only when the walk cannot be
// set up. Ends early, without error, when `disposed` is set.
std::expected<void, MerkleError> walk_root(std::shared_ptr<const RootJob> job, DisposedFlag disposed);

// One walk item: records the node of an accepted directory or regular file;
// with `hashers`, an accepted file, or a directory below the root, is handed
// to hashing threads to record.
ignore::VisitAction visit_entry(const RootJob& job, ignore::WalkItem item,
                                const std::optional<ignore::Ignore>& dir_ignore,
                                FileHashers::Batcher* hashers = nullptr);

// Paths the walk never records ("/proc/", "/usr/lib/", ...); a path that is
// not valid UTF-8 is never one.
bool is_system_path(std::string_view path);

}  // namespace local_construction
}  // namespace merkle_tree
