// Breadth-first listing of every non-directory entry of one commit's tree
// (regular and executable files, symbolic links, submodule entries), fed to
// the index builder's file workers through a bounded channel.
//
// Order: the non-directory entries of the root in stored order, then those of
// each first-level directory in the order the directories were met, then the
// second level, and so on. Names are bytes as the tree stores them.
//
// Thread safety: `walk_tree` runs on one thread with a repository handle that
// belongs to that thread. The channel's sender and receivers may be used from
// any threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {

struct TreeFileEntry {
  Oid id;            // blob id; the recorded commit for a submodule entry
  std::string path;  // from the repository root, "/"-separated, raw bytes
};

inline constexpr std::size_t kTreeEntryChannelCapacity = 256;

namespace detail {
struct TreeEntryChannelState;
}

class TreeEntryReceiver;

// The only producer end of a tree-entry channel. Move-only; destroying it (or
// calling `close`) is the end of input: receivers drain what is queued and
// then see the end.
class TreeEntrySender {
 public:
  TreeEntrySender(TreeEntrySender&&) noexcept = default;
  TreeEntrySender& operator=(TreeEntrySender&& other) noexcept;
  ~TreeEntrySender();

  // Queues an entry, waiting while the channel is full. False when every
  // receiver is gone (the entry is dropped).
  //
  // With an inline consumer set, a full channel never makes the caller wait:
  // the entry is handed to the consumer on the calling thread instead. This
  // keeps a build going when the walking thread is the only thread left that
  // could drain the channel (a one-thread pool, or every worker busy).
  bool send(TreeFileEntry entry);

  void set_inline_consumer(std::function<void(TreeFileEntry&&)> consumer) {
    inline_consumer_ = std::move(consumer);
  }

  void close();

 private:
  friend std::pair<TreeEntrySender, TreeEntryReceiver> make_tree_entry_channel(std::size_t);
  explicit TreeEntrySender(std::shared_ptr<detail::TreeEntryChannelState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::TreeEntryChannelState> state_;
  std::function<void(TreeFileEntry&&)> inline_consumer_;
};

// A consumer end. Copies are further receivers of the same channel; the
// sender fails once the last one is destroyed.
class TreeEntryReceiver {
 public:
  TreeEntryReceiver(const TreeEntryReceiver& other);
  TreeEntryReceiver& operator=(const TreeEntryReceiver& other);
  TreeEntryReceiver(TreeEntryReceiver&&) noexcept = default;
  TreeEntryReceiver& operator=(TreeEntryReceiver&& other) noexcept;
  ~TreeEntryReceiver();

  // Waits for an entry; none once the sender is closed and the queue is empty.
  std::optional<TreeFileEntry> recv() const;
  // Never waits; none when nothing is queued right now.
  std::optional<TreeFileEntry> try_recv() const;
  // Number of queued entries.
  std::size_t size() const;

 private:
  friend std::pair<TreeEntrySender, TreeEntryReceiver> make_tree_entry_channel(std::size_t);
  explicit TreeEntryReceiver(std::shared_ptr<detail::TreeEntryChannelState> state);
  void release();

  std::shared_ptr<detail::TreeEntryChannelState> state_;
};

std::pair<TreeEntrySender, TreeEntryReceiver> make_tree_entry_channel(
    std::size_t capacity = kTreeEntryChannelCapacity);

// Sends every non-directory entry of `commit_id`'s tree. The sender is closed
// on every way out. Errors are the library's (or the decoder's) unchanged; an
// error before the first send means nothing was sent. When every receiver is
// gone the walk stops with the cancellation error (`is_walk_cancelled`).
GitResult<void> walk_tree(git_repository& repository, const Oid& commit_id, TreeEntrySender sender);

// The same walk, collected into a list in the same order (for builds that
// process a list rather than a channel).
GitResult<std::vector<TreeFileEntry>> list_tree_files(git_repository& repository, const Oid& commit_id);

bool is_walk_cancelled(const GitError& error);

}  // namespace varno::git
