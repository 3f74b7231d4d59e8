// The chunked fan-out of the index comparisons: items are cut into chunks of
// 500; up to 500 items run on the calling thread with one `IgnoreStack`,
// more start workers (one per chunk, at most one per available processor),
// each with its own stack, that claim chunks in item order.
//
// Output: each chunk's records in item order, chunks in completion order.
// The results never depend on the number of workers, only that order does.
//
// Failure: an exception of a worker is raised again on the calling thread
// once every worker has ended; a worker that cannot be started ends the
// fan-out with an `Io` error after the started ones have been joined.
//
// Thread safety: blocks the caller until all workers have ended; the context
// and the inputs are shared read-only.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

#include "snapvault/error.hpp"
#include "snapvault/ignore/stack.hpp"

namespace snapvault::fan_out {

inline constexpr std::size_t kChunkSize = 500;

struct Options {
  std::size_t max_workers = 0;  // 0: the available processors
};

// Calls `chunk(stack, start, count)` for every chunk, on the calling thread
// or on workers.
Result<void> run_chunks(std::size_t items, const IgnoreContext& context,
                        const std::function<void(IgnoreStack&, std::size_t, std::size_t)>& chunk,
                        Options options = {});

// Appends what `chunk(stack, start, count)` returns for every chunk to `out`.
template <typename T, typename ChunkFn>
Result<void> collect(std::size_t items, const IgnoreContext& context, ChunkFn&& chunk, std::vector<T>& out,
                     Options options = {}) {
  std::mutex mutex;
  return run_chunks(
      items, context,
      [&](IgnoreStack& stack, std::size_t start, std::size_t count) {
        std::vector<T> part = chunk(stack, start, count);
        std::lock_guard lock(mutex);
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      },
      options);
}

}  // namespace snapvault::fan_out
