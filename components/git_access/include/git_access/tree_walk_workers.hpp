// Runs the tree walk beside a set of file workers on a thread pool: the
// walk on the calling thread, the workers on the pool's other threads, each
// with its own consumer state, until every entry has been handled.
//
// The walk never waits for a free worker: when the channel is full it hands
// the entry to a consumer of its own on the calling thread. So a pool with a
// single thread, or one whose threads are all busy, still finishes.
//
// Thread safety: `make_consumer` is called once per worker task and at most
// once on the walking thread, possibly from several threads at once; each
// consumer is used by one thread at a time. Consumers must not throw.
#pragma once

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <optional>

#include "git_access/tree_walk.hpp"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace varno::git {

namespace detail {

// The thread sanitizer cannot see the ordering libtbb gives between creating
// a task and running it, or between finishing it and `wait` returning; these
// state it explicitly. No-ops in other builds.
inline void pool_handoff_release([[maybe_unused]] void* sync) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(sync);
#endif
}
inline void pool_handoff_acquire([[maybe_unused]] void* sync) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(sync);
#endif
}
inline void* pool_task_creation_sync() {
  static char sync;
  return &sync;
}

// One file worker: drains the channel with a consumer of its own.
template <typename MakeConsumer>
class TreeWalkWorkerTask {
 public:
  TreeWalkWorkerTask(TreeEntryReceiver receiver, MakeConsumer& make_consumer, void* finish_sync)
      : receiver_(std::move(receiver)), make_consumer_(&make_consumer), finish_sync_(finish_sync) {
    pool_handoff_release(pool_task_creation_sync());
  }
  TreeWalkWorkerTask(const TreeWalkWorkerTask& other)
      : receiver_(other.receiver_), make_consumer_(other.make_consumer_), finish_sync_(other.finish_sync_) {
    pool_handoff_release(pool_task_creation_sync());
  }
  TreeWalkWorkerTask(TreeWalkWorkerTask&& other) noexcept
      : receiver_(std::move(other.receiver_)),
        make_consumer_(other.make_consumer_),
        finish_sync_(other.finish_sync_) {
    pool_handoff_release(pool_task_creation_sync());
  }

  void operator()() const {
    pool_handoff_acquire(pool_task_creation_sync());
    {
      auto consume = (*make_consumer_)();
      while (auto entry = receiver_.recv()) consume(std::move(*entry));
    }
    pool_handoff_release(finish_sync_);
  }

 private:
  TreeEntryReceiver receiver_;
  MakeConsumer* make_consumer_;
  void* finish_sync_;
};

}  // namespace detail

// MakeConsumer: () -> C, where C is callable as void(TreeFileEntry&&).
template <typename MakeConsumer>
GitResult<void> walk_tree_with_workers(git_repository& repository, const Oid& commit_id, tbb::task_arena& pool,
                                       MakeConsumer make_consumer) {
  GitResult<void> result;
  pool.execute([&] {
    auto [sender, receiver] = make_tree_entry_channel(kTreeEntryChannelCapacity);
    tbb::task_group workers;
    char finished = 0;  // only its address is used
    const int worker_count = std::max(1, pool.max_concurrency() - 1);
    for (int i = 0; i < worker_count; ++i)
      workers.run(detail::TreeWalkWorkerTask<MakeConsumer>(receiver, make_consumer, &finished));
    { auto drop = std::move(receiver); }

    using Consumer = decltype(make_consumer());
    std::optional<Consumer> inline_consumer;
    sender.set_inline_consumer([&](TreeFileEntry&& entry) {
      if (!inline_consumer) inline_consumer.emplace(make_consumer());
      (*inline_consumer)(std::move(entry));
    });
    result = walk_tree(repository, commit_id, std::move(sender));
    // Worker tasks that no pool thread has picked up yet run here, and drain
    // whatever is still queued.
    workers.wait();
    detail::pool_handoff_acquire(&finished);
  });
  return result;
}

}  // namespace varno::git
