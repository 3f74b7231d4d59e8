// The actor thread, its loop and the handle that feeds it.
#include "merkle_tree/actor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>

#include "base/debug_quote.hpp"
#include "base/free_memory.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/os_error.hpp"
#include "base/path.hpp"

namespace merkle_tree {

namespace path = base::path;

namespace {

// Runs one Merkle tree on a thread of its own, fed through a channel by a handle. The handle's
// calls become requests; the actor takes them one by one and applies each under the tree's lock.
// File events only adjust a tree that is ready, and a failed event marks it for rebuilding, so
// that the next refresh constructs it from disk instead of updating it. Refresh results return
// through a one-shot reply, while a full rebuild bypasses the channel and runs on the runtime's
// blocking pool. Disposal sets a shared flag and then closes the channel, which ends the thread.
constexpr std::string_view kBaseTarget = "merkle_tree";

// Merges several lambdas into one callable, so that std::visit picks the handler by the request's
// type.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::string elapsed_since(std::chrono::steady_clock::time_point start) {
  return base::log::format_fixed_duration(std::chrono::steady_clock::now() - start);
}

// Rewrites the embeddable-files log after an incremental refresh: one line
// per file that has a digest, in slot order. Failures are logged only.
void rewrite_embeddable_files_log(const MerkleTree& tree, const std::string& log_path) {
  // Truncating first means files gone since the last refresh leave no stale lines.
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    LOG_ERROR(kActorTarget, fmt::format("Failed to update embeddable_files log at {}: {}",
                                        base::debug_quote(path::display(log_path)), base::os_error_text(errno)));
    return;
  }
  // Kept outside the loop so that its buffer is reused from file to file.
  std::string line;
  tree.files.for_each([&](FileKey, const FileNode& f) {
    if (!f.hash) return;
    line = path::display(f.path);
    line.push_back('\n');
    std::size_t done = 0;
    // A write may take only part of the line: of 10 bytes, if 4 are written, `done` is 4 and the
    // next call sends the remaining 6. An interrupted call is repeated unchanged.
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of zero bytes sets no errno, so it is reported as a full disk.
        LOG_ERROR(kBaseTarget, fmt::format("Failed to write to embeddable_files.txt: {}",
                                           base::os_error_text(n < 0 ? errno : ENOSPC)));
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  });
  ::close(fd);
}

// Entries follow the hash map's unspecified order. A single root is stored under the empty name,
// so its entry reads ": /w" for the directory /w.
std::string roots_debug_list(const Roots& roots) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, dir] : roots) {
    if (!first) out += ", ";
    first = false;
    out += base::debug_quote(name + ": " + path::display(dir));
  }
  out += "]";
  return out;
}

class Actor {
 public:
  Actor(SharedMerkleTree tree, DisposedFlag disposed) : tree_(std::move(tree)), disposed_(std::move(disposed)) {}

  void handle(MerkleRequest& request) {
    // The guard spans the whole visit, so readers never see an event half applied. Only a
    // rebuilding refresh gives it up early, which is why `refresh` takes the guard itself and not
    // the tree.
    auto guard = tree_->tree.lock_or_panic();
    std::visit(Overloaded{
                   [&](RefreshRequest& r) { refresh(guard, r); },
                   [&](FileModified& e) { file_event(*guard, "FileModified", e.path, &MerkleTree::apply_file_modified); },
                   [&](FileCreated& e) { file_event(*guard, "FileCreated", e.path, &MerkleTree::apply_file_created); },
                   [&](FileDeleted& e) { file_event(*guard, "FileDeleted", e.path, &MerkleTree::apply_file_deleted); },
               },
               request);
  }

  // Once a disposed client's last event is applied, the directories' ignore
  // chains serve nothing (the queries never read them, a later full build
  // records nothing): they go, and with them most of a deep tree's memory.
  void drop_event_state() {
    // Without the flag, a closed channel alone leaves the chains in place.
    if (!disposed_ || !disposed_->load(std::memory_order_relaxed)) return;
    // Declared outside the locked block: the chains are moved here under the lock and destroyed
    // after it is released, so readers don't wait for that.
    std::vector<ignore::Ignore> chains;
    {
      // A poisoned lock just ends the cleanup here, as the thread is finishing anyway.
      auto guard = tree_->tree.lock();
      if (!guard) return;
      (*guard)->branches.for_each([&](SlotKey, BranchNode& b) {
        // Moving from the chain leaves the optional engaged, so the reset after it is what marks
        // the directory as having none.
        if (b.ignore) chains.push_back(std::move(*b.ignore));
        b.ignore.reset();
      });
    }
    // The chains must be destroyed before free memory is handed back, or theirs would not be part
    // of it.
    chains.clear();
    if (tree_->footprint.load(std::memory_order_relaxed) > MerkleTreeCell::kReleaseAbove) base::release_free_memory();
  }

 private:
  using Guard = base::PoisonMutex<MerkleTree>::Guard;
  using Apply = std::expected<void, MerkleError> (MerkleTree::*)(std::string_view, std::string_view);

  // Updates a ready tree in place, or constructs it anew. Each path that returns normally sends
  // exactly one reply.
  void refresh(Guard& guard, RefreshRequest& request) {
    LOG_DEBUG(kActorTarget, fmt::format("Processing Refresh (current Merkle state: {})", status_name(status_)));
    if (status_ == MerkleTreeStatus::Ready) {
      MerkleTree& tree = *guard;
      // Stays all zero when there is no root digest yet; it is used for the log line only.
      Digest before{};
      if (tree.root)
        if (const BranchNode* b = tree.branches.get(*tree.root); b && b->hash) before = *b->hash;
      auto after = tree.update_dirty_hashes();
      if (!after) {
        LOG_ERROR(kActorTarget, fmt::format("Refresh failed, will rebuild: {}", after.error().message()));
        // The error still goes to the requester; the rebuild waits for the next refresh.
        status_ = MerkleTreeStatus::NeedRebuild;
      } else {
        // Done before the reply, so a requester that has its answer finds the log already
        // rewritten, unless writing failed.
        if (request.config.log_file_path) rewrite_embeddable_files_log(tree, *request.config.log_file_path);
        LOG_DEBUG(kActorTarget, fmt::format("before_hash = {}", to_hex(before)));
        LOG_DEBUG(kActorTarget, fmt::format("after_hash = {}", to_hex(*after)));
      }
      request.reply.send(std::move(after));
      return;
    }
    // The roots are read while the lock is still held; the guard is given up right after.
    LOG_DEBUG(kActorTarget, fmt::format("Starting full rebuild for roots: {}", roots_debug_list(guard->roots)));
    { auto release = std::move(guard); }  // construction takes the lock itself
    const auto start = std::chrono::steady_clock::now();
    auto built = local_construction::construct(tree_, std::move(request.config), disposed_);
    if (built) {
      LOG_DEBUG(kActorTarget, fmt::format("Rebuild complete in {}", elapsed_since(start)));
      // Set on success only: after a failed construction the status stays NeedRebuild and the next
      // refresh tries again.
      status_ = MerkleTreeStatus::Ready;
    } else {
      LOG_ERROR(kActorTarget, fmt::format("Construction failed: {}", built.error().message()));
    }
    request.reply.send(std::move(built));
  }

  void file_event(MerkleTree& tree, std::string_view kind, const std::string& event_path, Apply apply) {
    // A rebuild reads the disk afresh, so events before it need no applying. After one failed
    // event, later ones are skipped here until a refresh has rebuilt the tree.
    if (status_ == MerkleTreeStatus::NeedRebuild) return;
    auto applied = [&]() -> std::expected<void, MerkleError> {
      if (!tree.root) return std::unexpected(MerkleError::make(MerkleError::Kind::NotInitialized));
      auto rel = tree.relative_path(event_path);
      if (!rel) return std::unexpected(std::move(rel.error()));
      // Refusing an ignore file is deliberate: the error leads to NeedRebuild below, as changed
      // ignore rules can alter which files belong in the tree.
      if (auto ok = check_not_ignore_file(*rel); !ok) return ok;
      return (tree.*apply)(*rel, event_path);
    }();
    if (applied) return;
    LOG_ERROR(kActorTarget, fmt::format("Failed to process {}({}): {}", kind, base::debug_quote(event_path),
                                        applied.error().message()));
    status_ = MerkleTreeStatus::NeedRebuild;
  }

  SharedMerkleTree tree_;
  DisposedFlag disposed_;
  // Used by the actor's thread alone, so it needs no lock. It starts as NeedRebuild, which makes
  // the first refresh a full construction.
  MerkleTreeStatus status_ = MerkleTreeStatus::NeedRebuild;
};

// Carries the thread's arguments through pthread_create's single pointer.
struct ActorStart {
  base::chan::Receiver<MerkleRequest> requests;
  SharedMerkleTree tree;
  DisposedFlag disposed;
};

void* actor_thread(void* arg) {
  // Takes ownership of the block allocated in `create`, freeing it however the actor ends.
  std::unique_ptr<ActorStart> start(static_cast<ActorStart*>(arg));
  // An exception must not leave a thread's start function, as that would terminate the whole
  // process.
  try {
    run_merkle_actor(std::move(start->requests), std::move(start->tree), std::move(start->disposed));
  } catch (...) {
    // A broken invariant ends this actor only; its channel goes with it.
    const base::PanicReport report = base::describe_exception(std::current_exception());
    LOG_ERROR(kActorTarget, "Merkle tree actor ended by a broken invariant", {"panic", report.text});
  }
  return nullptr;
}

// Whether `a` lies under `b` (or is `b`), component by component.
bool nested(const std::string& a, const std::string& b) { return path::starts_with(a, b); }

// Wraps a known result as a task, so that a plain function can answer at once with the type its
// coroutine paths return.
template <typename T>
base::rt::Task<T> ready(T value) {
  co_return value;
}

// The receiver is taken by value so that it lives in the coroutine's frame while suspended.
base::rt::Task<std::expected<Digest, HandleError>> await_reply(base::rt::OneshotReceiver<RefreshResult> reply) {
  auto op = reply.recv();
  auto received = co_await std::move(op);
  // Two layers of failure are told apart: no reply came at all, or a reply came that carries the
  // tree's error.
  if (!received) co_return std::unexpected(HandleError{HandleError::Kind::NoReply, received.error().message()});
  if (!*received) co_return std::unexpected(HandleError::tree(received->error()));
  co_return **received;
}

// Works beside the actor and leaves its status alone: an actor at NeedRebuild still constructs the
// tree on its next refresh.
base::rt::Task<std::expected<Digest, HandleError>> rebuild_on_pool(SharedMerkleTree tree, WalkDirConfig config,
                                                                   DisposedFlag disposed) {
  auto* rt = base::rt::Runtime::current();
  if (rt == nullptr) base::panic("a full rebuild needs a current runtime");
  // The lambda is mutable because it moves its captures on into `construct`.
  auto job = rt->spawn_blocking([tree = std::move(tree), config = std::move(config),
                                 disposed = std::move(disposed)]() mutable -> RefreshResult {
    LOG_DEBUG(kActorTarget, "Starting full rebuild");
    const auto start = std::chrono::steady_clock::now();
    auto built = local_construction::construct(std::move(tree), std::move(config), std::move(disposed));
    if (built) LOG_DEBUG(kActorTarget, fmt::format("Rebuild complete in {}", elapsed_since(start)));
    else LOG_ERROR(kActorTarget, fmt::format("Rebuild failed in {}: {}", elapsed_since(start), built.error().message()));
    return built;
  });
  auto op = job.join();
  auto joined = co_await std::move(op);
  // The outer error means the job itself did not finish normally; the inner one is an error
  // `construct` returned.
  if (!joined) co_return std::unexpected(HandleError{HandleError::Kind::Panic, joined.error().message()});
  if (!*joined) co_return std::unexpected(HandleError::tree(joined->error()));
  co_return **joined;
}

}  // namespace

std::string_view status_name(MerkleTreeStatus status) {
  return status == MerkleTreeStatus::Ready ? "Ready" : "NeedRebuild";
}

// Handles requests in the order received until the channel yields no more. An exception from a
// request ends the loop and passes to the caller.
void run_merkle_actor(base::chan::Receiver<MerkleRequest> requests, SharedMerkleTree tree, DisposedFlag disposed) {
  Actor actor(std::move(tree), std::move(disposed));
  for (;;) {
    auto request = requests.recv();
    if (!request) {
      actor.drop_event_state();
      return;
    }
    try {
      actor.handle(*request);
    } catch (...) {
      // Close the channel before the request (and its reply) goes, so that a
      // requester told "channel closed" finds every later send refused.
      { auto gone = std::move(requests); }
      throw;
    }
  }
}

// Checks the roots before anything is allocated, then starts the thread; a handle is returned only
// once the thread exists.
std::expected<std::unique_ptr<MerkleTreeHandle>, HandleError> MerkleTreeHandle::create(const Roots& roots,
                                                                                      std::size_t stack_size) {
  auto fail = [](std::string text) { return std::unexpected(HandleError{HandleError::Kind::Roots, std::move(text)}); };
  if (roots.empty()) return fail("At least one root path is required");
  for (const auto& [name, dir] : roots) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
      return fail(fmt::format("root directory '{}' for root name '{}' does not exist", path::display(dir), name));
  }
  // Each pair is tried in both orders, so nesting is found whichever root is the inner one. /w/a
  // with /w is refused, and so are two names for the same directory; /w with /work passes, as
  // whole components are compared.
  for (const auto& [name_a, dir_a] : roots)
    for (const auto& [name_b, dir_b] : roots)
      if (name_a != name_b && nested(dir_a, dir_b))
        return fail(fmt::format("Root path '{}' is a subfolder of '{}'", path::display(dir_a), path::display(dir_b)));

  // One root is kept under the empty name, whatever it was called.
  Roots kept = roots.size() == 1 ? Roots{{"", roots.begin()->second}} : roots;
  auto tree = std::make_shared<MerkleTreeCell>(std::move(kept));
  auto disposed = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = base::chan::unbounded<MerkleRequest>();

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(HandleError{HandleError::Kind::Thread, base::os_error_text(rc)});
  // A stack size of zero keeps the platform's default.
  int rc = stack_size != 0 ? pthread_attr_setstacksize(&attr, stack_size) : 0;
  // Nobody joins the thread; detached, it frees its own resources on ending, and its shared
  // pointers keep the tree alive until then.
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread owns this block only if pthread_create succeeds; on failure it must be deleted
  // here.
  auto* start = new ActorStart{std::move(receiver), tree, disposed};
  pthread_t thread;
  // The pthread calls return their error code instead of setting errno, so `rc` carries the first
  // failure down to the check below.
  if (rc == 0) rc = pthread_create(&thread, &attr, &actor_thread, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;  // the receiver goes, and with the sender below the channel
    return std::unexpected(HandleError{HandleError::Kind::Thread, base::os_error_text(rc)});
  }
  return std::unique_ptr<MerkleTreeHandle>(new MerkleTreeHandle(std::move(sender), std::move(tree), std::move(disposed)));
}

// Not a coroutine itself: the request is queued during the call, not when the task is awaited, so
// it keeps its place among events sent before and after it.
base::rt::Task<std::expected<Digest, HandleError>> MerkleTreeHandle::refresh(WalkDirConfig config) const {
  using Result = std::expected<Digest, HandleError>;
  if (!sender_) return ready<Result>(std::unexpected(HandleError{HandleError::Kind::Disposed, "Disposed"}));
  auto [reply, receiver] = base::rt::oneshot<RefreshResult>();
  if (!sender_->send(RefreshRequest{std::move(config), std::move(reply)}))
    return ready<Result>(std::unexpected(HandleError{HandleError::Kind::ChannelClosed, "sending on a closed channel"}));
  return await_reply(std::move(receiver));
}

base::rt::Task<std::expected<Digest, HandleError>> MerkleTreeHandle::full_rebuild(WalkDirConfig config) const {
  return rebuild_on_pool(tree_, std::move(config), disposed_);
}

void MerkleTreeHandle::send_event(MerkleRequest request) {
  if (sender_) (void)sender_->send(std::move(request));  // a failed send (actor gone) is dropped
}

void MerkleTreeHandle::on_did_change(std::string path) {
  // Logged before the path is moved into the request.
  LOG_DEBUG(kActorTarget, fmt::format("FileModified({})", base::debug_quote(path)));
  send_event(FileModified{std::move(path)});
}

void MerkleTreeHandle::on_did_create(std::string path) {
  LOG_DEBUG(kActorTarget, fmt::format("FileCreated({})", base::debug_quote(path)));
  send_event(FileCreated{std::move(path)});
}

void MerkleTreeHandle::on_did_delete(std::string path) {
  LOG_DEBUG(kActorTarget, fmt::format("FileDeleted({})", base::debug_quote(path)));
  send_event(FileDeleted{std::move(path)});
}

void MerkleTreeHandle::dispose() {
  // The flag must be set before the sender goes: the actor reads it once it finds the channel
  // closed, and in the reverse order could miss it and keep the ignore chains. It also makes a
  // running walk end early.
  disposed_->store(true);
  sender_.reset();
}

}  // namespace merkle_tree
