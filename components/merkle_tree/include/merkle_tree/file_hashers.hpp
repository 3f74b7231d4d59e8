// The threads that hash a construction's files.
//
// A walk's two threads decide which files are accepted; reading and hashing
// them is most of a construction's work, so the walk hands each accepted
// regular file to `FileHashers`, whose threads make its node's path, hash it
// (hash_file.hpp) and record its node in the tree. Which files are recorded, and each digest, are
// the same as when the walk hashes them itself; only the order of the slots
// may differ, as it already does between the walk's two threads. The walk
// hands over the directories below its root too, whose branches the threads
// record: making a node's path costs as much for a directory as for a file,
// and down a deep chain the walk, one directory after another, sets the pace.
//
// Thread safety: `submit` may be called from any number of threads at once
// (a `Batcher` belongs to one thread); `finish` (and the destructor) from the
// owning thread once submitting has ended. A broken invariant on a hashing
// thread (a poisoned tree lock) stops the hashing and is raised by `finish`
// as base::Panic.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "merkle_tree/file_opener.hpp"
#include "merkle_tree/merkle_tree.hpp"

namespace merkle_tree {

class FileHashers {
 public:
  struct File {
    std::string path;  // absolute, as the walk gave it
    // From the walk's metadata; without it, the opened file's own size.
    std::optional<std::uint64_t> size;
  };
  // A directory the walk accepted, recorded as a branch.
  struct Directory {
    // Absolute, as the walk gave it; empty where its ignore node keeps the
    // same text, which then stands for it.
    std::string path;
    std::optional<ignore::Ignore> ignore;  // its ignore chain
  };
  using Item = std::variant<File, Directory>;
  // The node's path of a file, or nothing for a file that is not recorded.
  // Called from the hashing threads at once: the path of a deep directory is
  // thousands of bytes, better made beside the walk than on it.
  using TreePathOf = std::function<std::optional<std::string>(std::string_view path)>;

  // Starts up to `threads` hashing threads; with none started, `submit`
  // hashes on the calling thread.
  FileHashers(SharedMerkleTree tree, std::size_t threads, TreePathOf tree_path_of);
  ~FileHashers();
  FileHashers(const FileHashers&) = delete;
  FileHashers& operator=(const FileHashers&) = delete;

  // Queues items (taking them from `items`), waiting while the queue is full.
  void submit(std::vector<Item>& items);

  // One walk thread's files, handed over a batch at a time so that the walk
  // threads seldom meet on the queue's lock; the rest goes when it is
  // destroyed (on the walk thread, before the owner's `finish`).
  class Batcher {
   public:
    explicit Batcher(FileHashers& hashers) : hashers_(&hashers) {}
    ~Batcher();
    Batcher(const Batcher&) = delete;
    Batcher& operator=(const Batcher&) = delete;
    void add(File file);
    void add_directory(Directory dir);

   private:
    void add_item(Item item);

    FileHashers* hashers_;
    std::vector<Item> items_;
  };
  // Returns once every submitted file is recorded and the threads have ended.
  void finish();

  // The number of hashing threads a construction uses on this machine.
  static std::size_t default_threads();

 private:
  static constexpr std::size_t kQueued = 4096;
  static constexpr std::size_t kBatch = 64;
  // The queue's length at which a submit wakes a sleeping thread.
  static constexpr std::size_t kWakeAt = 4 * kBatch;

  void run();
  void record(std::vector<Item>& batch, FileOpener& opener);

  SharedMerkleTree tree_;
  TreePathOf tree_path_of_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Item> queue_;
  bool closed_ = false;
  std::optional<std::string> failure_;
  std::vector<std::thread> threads_;
};

}  // namespace merkle_tree
