// The Merkle tree actor: one detached thread per client that applies the
// editor's file events and the refresh requests to the shared tree, in the
// order in which they were sent.
//
// Data flow. `MerkleTreeHandle` owns the sending end of an unbounded request
// channel; the actor thread owns the receiving end, a reference to the shared
// tree and the disposed flag. File events travel without a reply; a refresh
// carries a one-shot reply that the requesting runtime task awaits. The actor
// keeps one private status: `NeedRebuild` (the next refresh rebuilds the tree
// from the disk, file events are dropped) or `Ready` (events reshape the tree,
// a refresh rehashes what they marked dirty). Queries never pass through the
// actor: they lock the shared tree themselves. `full_rebuild` rebuilds the
// tree outside the actor.
//
// Thread safety: the handle's members run on the JavaScript thread, except
// `refresh` and `full_rebuild`, whose tasks run on the shared runtime. A
// broken invariant on the actor thread (a panic, a poisoned tree lock) ends
// that actor only: its receiving end goes, so later refreshes fail and events
// are dropped; a lock it held stays poisoned. The process lives on.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "merkle_tree/local_construction.hpp"
#include "merkle_tree/merkle_tree.hpp"

namespace merkle_tree {

// The log target of the actor and the handle, spelled as the editor's
// log filters expect it.
inline constexpr std::string_view kActorTarget = "merkle_tree::r#async";

enum class MerkleTreeStatus { NeedRebuild, Ready };
std::string_view status_name(MerkleTreeStatus status);

// Why a handle operation failed: the tree's own error, or the state of the
// handle and its channels.
struct HandleError {
  enum class Kind {
    Tree,          // the tree operation's error text
    Roots,         // a bad root map: the message names it
    Disposed,      // "Disposed"
    ChannelClosed, // "sending on a closed channel": the actor has ended
    NoReply,       // "channel closed": the actor ended before replying
    Thread,        // the actor thread could not be started: the system's text
    Panic,         // a task failed: its text
  };
  Kind kind = Kind::Tree;
  std::string text;
  std::string message() const { return text; }

  static HandleError tree(const MerkleError& e) { return {Kind::Tree, e.message()}; }
};

using RefreshResult = std::expected<Digest, MerkleError>;

struct RefreshRequest {
  WalkDirConfig config;
  base::rt::OneshotSender<RefreshResult> reply;
};
struct FileModified {
  std::string path;
};
struct FileCreated {
  std::string path;
};
struct FileDeleted {
  std::string path;
};
using MerkleRequest = std::variant<RefreshRequest, FileModified, FileCreated, FileDeleted>;

// The actor loop; returns when the channel is disconnected and drained.
// A broken invariant is raised as base::Panic.
void run_merkle_actor(base::chan::Receiver<MerkleRequest> requests, SharedMerkleTree tree, DisposedFlag disposed);

class MerkleTreeHandle {
 public:
  // Checks the roots (name to absolute directory), creates the empty tree and
  // starts the detached actor thread with `stack_size` bytes of stack (0: the
  // system's default). A single root is kept under the empty name. On failure
  // nothing is left behind.
  static std::expected<std::unique_ptr<MerkleTreeHandle>, HandleError> create(const Roots& roots,
                                                                              std::size_t stack_size = 0);
  ~MerkleTreeHandle() = default;
  MerkleTreeHandle(const MerkleTreeHandle&) = delete;
  MerkleTreeHandle& operator=(const MerkleTreeHandle&) = delete;

  // Sends a refresh request now, on the calling thread (so it follows the
  // events sent before it); the task awaits the actor's reply without
  // blocking a worker.
  base::rt::Task<std::expected<Digest, HandleError>> refresh(WalkDirConfig config) const;
  // A task that rebuilds the tree on the current runtime's blocking pool,
  // without the actor and whether or not the handle was disposed. It holds
  // its own references: the handle may go meanwhile.
  base::rt::Task<std::expected<Digest, HandleError>> full_rebuild(WalkDirConfig config) const;

  // Queue a file event; never wait. Dropped after `dispose`.
  void on_did_change(std::string path);
  void on_did_create(std::string path);
  void on_did_delete(std::string path);

  // Sets the disposed flag and closes the request channel; harmless twice.
  void dispose();

  const SharedMerkleTree& tree() const { return tree_; }

 private:
  MerkleTreeHandle(std::optional<base::chan::Sender<MerkleRequest>> sender, SharedMerkleTree tree,
                   std::shared_ptr<std::atomic<bool>> disposed)
      : sender_(std::move(sender)), tree_(std::move(tree)), disposed_(std::move(disposed)) {}
  void send_event(MerkleRequest request);

  std::optional<base::chan::Sender<MerkleRequest>> sender_;
  SharedMerkleTree tree_;
  std::shared_ptr<std::atomic<bool>> disposed_;
};

}  // namespace merkle_tree
