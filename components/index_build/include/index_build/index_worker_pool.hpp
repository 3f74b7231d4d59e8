// The thread pool that index builds and overlay updates run their parallel
// parts on, and the parallel loop they use over a list of work items.
//
// A pool of n threads is a task arena of concurrency n: the thread that
// enters it counts as one of the n, so a pool of 1 runs everything on the
// caller. Work never waits for a free pool thread to start: the caller
// always takes part, which keeps a busy or one-thread pool from deadlocking.
//
// Thread safety: a pool may be used from several threads at once; each
// call blocks its caller until its work is done. Work functions must not
// throw.
#pragma once

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace varno {

namespace detail {
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
// The thread-pool library is not built with the thread sanitizer, so the
// ordering its task hand-off provides is invisible to it; these mark that
// ordering (no-ops in other builds). `publish` before handing work over,
// `receive` where the work (or its result) is picked up.
inline void publish([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(token));
#endif
}
inline void receive([[maybe_unused]] const void* token) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(token));
#endif
}
}  // namespace detail

// The number of processors this process may run on (at least 1).
std::size_t available_parallelism();

class IndexWorkerPool {
 public:
  // `threads` absent or 0: one thread per available processor.
  explicit IndexWorkerPool(std::optional<std::size_t> threads = std::nullopt);

  IndexWorkerPool(const IndexWorkerPool&) = delete;
  IndexWorkerPool& operator=(const IndexWorkerPool&) = delete;

  std::size_t thread_count() const { return threads_; }
  tbb::task_arena& arena() { return arena_; }

  // Runs `fn` for every index in [0, count) on at most `max_threads` threads
  // (at least 1) of this pool, the caller included. Every thread makes its
  // own state with `make_state()` before its first item, and takes items in
  // chunks from a shared position. `fn(state, index)`.
  template <typename MakeState, typename Fn>
  void for_each_index(std::size_t count, std::size_t max_threads, MakeState make_state, Fn fn);

 private:
  std::size_t threads_;
  tbb::task_arena arena_;
};

template <typename MakeState, typename Fn>
void IndexWorkerPool::for_each_index(std::size_t count, std::size_t max_threads, MakeState make_state,
                                     Fn fn) {
  if (count == 0) return;
  const std::size_t threads = std::clamp<std::size_t>(max_threads, 1, std::min(count, threads_));
  // Small chunks keep the threads evenly loaded when item costs vary
  // (documents differ in size by orders of magnitude).
  const std::size_t chunk = std::clamp<std::size_t>(count / (threads * 16), 1, 64);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    detail::receive(&next);
    {
      auto state = make_state();
      for (;;) {
        const std::size_t start = next.fetch_add(chunk, std::memory_order_relaxed);
        if (start >= count) break;
        const std::size_t end = std::min(count, start + chunk);
        for (std::size_t i = start; i < end; ++i) fn(state, i);
      }
    }
    detail::publish(&chunk);
  };
  detail::publish(&next);
  if (threads == 1) {
    arena_.execute(work);
  } else if (detail::kThreadSanitizer) {
    // The sanitizer cannot see the pool library's task hand-off (the
    // library is not instrumented), so sanitizer builds run the same loop
    // on plain threads, whose start and join it understands.
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (auto& helper : helpers) helper.join();
  } else {
    arena_.execute([&] {
      tbb::task_group group;
      for (std::size_t t = 1; t < threads; ++t) group.run(work);
      work();
      group.wait();
    });
  }
  detail::receive(&chunk);
}

// The file filter of an index build: true when the document at this full
// path (prefix joined with the tree path) is to be indexed. Called from
// every worker of a build at once.
using BuildFileFilter = std::function<bool(std::string_view full_path)>;

// A filter that accepts every path.
BuildFileFilter accept_all_files();

}  // namespace varno
