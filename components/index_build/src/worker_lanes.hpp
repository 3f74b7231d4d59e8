// Threads kept for work that comes in bursts, each lent one task at a time.
//
// A memory-bounded build of a large tree spills a hundred times or more,
// and each spill merges on several threads: started afresh for every
// spill, a build started a thousand threads, and each new one built its
// buffers and its allocator heap again while the old ones' pages went
// back to the system. Lanes keep their threads, and so their buffers,
// from one burst to the next.
//
// `lend` never queues a task behind another: it runs the task on a thread
// that is idle now (starting one, up to the capacity) or declines it. A
// task that lends further tasks and waits for them therefore cannot wait
// for a thread that is itself waiting; a caller that is declined does the
// work itself. A task's exception is caught and dropped on its thread:
// tasks report their failures themselves.
//
// Thread safety: `lend` may be called from any thread, tasks included.
// Destruction waits for running tasks and ends the threads; no task may
// be lent meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varno {

class WorkerLanes {
 public:
  explicit WorkerLanes(std::size_t capacity) : capacity_(capacity) {}
  ~WorkerLanes();
  WorkerLanes(const WorkerLanes&) = delete;
  WorkerLanes& operator=(const WorkerLanes&) = delete;

  // Starts `task` on an idle thread: true; false when every thread is
  // busy and no more can be started (the task is dropped, not run).
  bool lend(std::function<void()> task) noexcept;

  // Threads started so far.
  std::size_t threads() const;

 private:
  void run() noexcept;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> pending_;  // never more than the idle threads
  std::size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace varno
