#include "merkle_tree/file_hashers.hpp"

#include <algorithm>
#include <utility>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "merkle_tree/file_opener.hpp"

namespace merkle_tree {

FileHashers::FileHashers(SharedMerkleTree tree, std::size_t threads, TreePathOf tree_path_of)
    : tree_(std::move(tree)), tree_path_of_(std::move(tree_path_of)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto started = base::spawn_thread("merkle-hash", [this] { run(); });
    if (!started) break;  // the threads that did start carry the work
    threads_.push_back(std::move(*started));
  }
}

FileHashers::~FileHashers() {
  try {
    finish();
  } catch (...) {
    // Only an owner that already failed gets here; the threads have ended.
  }
}

std::size_t FileHashers::default_threads() {
  // The walk's two threads set the pace: half the cores hash several times
  // faster than they list, and leave the walk (and the editor) cores of
  // their own.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

void FileHashers::submit(std::vector<Item>& items) {
  if (threads_.empty()) {
    FileOpener opener;
    record(items, opener);
    items.clear();
    return;
  }
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kQueued || failure_; });
    if (!failure_)  // with the tree broken nothing more is recorded
      for (Item& item : items) queue_.push_back(std::move(item));
    wake = queue_.size() >= kWakeAt;
  }
  items.clear();
  // Threads wake for several whole batches: a wake-up costs the walk more
  // than hashing a small file, and down a deep chain, where one walk thread
  // sets the pace and the hashers sleep between batches, each would cost it
  // one. A thread already awake takes every batch queued; `finish` wakes
  // them all for the rest.
  if (wake) ready_.notify_one();
}

FileHashers::Batcher::~Batcher() {
  try {
    if (!items_.empty()) hashers_->submit(items_);
  } catch (...) {
    // Out of memory while queueing: the owner's `finish` still ends the threads.
  }
}

void FileHashers::Batcher::add(File file) { add_item(std::move(file)); }

void FileHashers::Batcher::add_directory(Directory dir) { add_item(std::move(dir)); }

void FileHashers::Batcher::add_item(Item item) {
  items_.push_back(std::move(item));
  if (items_.size() >= kBatch) hashers_->submit(items_);
}

void FileHashers::finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (failure_) base::panic_formatted(std::exchange(failure_, std::nullopt).value());
}

void FileHashers::record(std::vector<Item>& batch, FileOpener& opener) {
  std::vector<FileNode> nodes;
  std::vector<BranchNode> branches;
  nodes.reserve(batch.size());
  for (Item& item : batch) {
    if (auto* d = std::get_if<Directory>(&item)) {
      auto tree_path = tree_path_of_(d->path.empty() && d->ignore ? d->ignore->dir_text() : d->path);
      if (!tree_path) base::panic("ignore::Walk did not return an absolute path");
      BranchNode& b = branches.emplace_back();
      b.path = std::move(*tree_path);
      b.ignore = std::move(d->ignore);
      b.hash.reset();
      b.dirty = true;
      continue;
    }
    File& f = std::get<File>(item);
    auto tree_path = tree_path_of_(f.path);
    if (tree_path) nodes.push_back(FileNode{std::move(*tree_path), hash_file(opener, f.path, f.size), false});
  }
  auto tree = tree_->tree.lock_or_panic();
  for (FileNode& n : nodes) tree->files.insert(std::move(n));
  for (BranchNode& b : branches) tree->branches.insert(std::move(b));
}

void FileHashers::run() {
  std::vector<Item> batch;
  // A batch is a run of the walk's files, often of one directory or of a
  // chain of them: each opens relative to the one before.
  FileOpener opener;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return queue_.size() >= kBatch || closed_; });
      if (queue_.empty()) return;
      while (!queue_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    room_.notify_all();
    try {
      record(batch, opener);
    } catch (...) {
      // Any failure, not only a standard exception: a hashing thread that
      // ended silently would leave the walk waiting for room in the queue.
      const auto report = base::describe_exception(std::current_exception());
      {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = report.text;
        queue_.clear();
      }
      room_.notify_all();
    }
  }
}

}  // namespace merkle_tree
