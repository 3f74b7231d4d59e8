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

#include "varno/tree_walk.hpp"

namespace varno::git {

// MakeConsumer: () -> C, where C is callable as void(TreeFileEntry&&).
template <typename MakeConsumer>
GitResult<void> walk_tree_with_workers(git_repository& repository, const Oid& commit_id, tbb::task_arena& pool,
                                       MakeConsumer make_consumer) {
  GitResult<void> result;
  pool.execute([&] {
    auto [sender, receiver] = make_tree_entry_channel(kTreeEntryChannelCapacity);
    tbb::task_group workers;
    const int worker_count = std::max(1, pool.max_concurrency() - 1);
    for (int i = 0; i < worker_count; ++i) {
      workers.run([rx = receiver, &make_consumer] {
        auto consume = make_consumer();
        while (auto entry = rx.recv()) consume(std::move(*entry));
      });
    }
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
  });
  return result;
}

}  // namespace varno::git
