// Where an index manager runs its background jobs (bootstrap, refresh, the
// processing of pending file events): fire-and-forget, never on the caller.
//
// `ThreadJobRunner` is the plain implementation: a fixed set of threads
// taking jobs from one queue. A job that throws is caught and logged, so no
// exception leaves a job thread.
//
// Thread safety: `spawn` may be called from any thread, also from a job. The
// runner may be destroyed from one of its own jobs (the last reference to it
// held by a job): its threads keep only shared state, and the destroying
// thread is detached instead of joined.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace varno {

class ManagerJobs {
 public:
  virtual ~ManagerJobs() = default;
  // Queues `job`; returns without waiting for it.
  virtual void spawn(std::function<void()> job) = 0;
};

class ThreadJobRunner final : public ManagerJobs {
 public:
  explicit ThreadJobRunner(std::size_t threads);
  // Runs the jobs already queued, then joins the threads.
  ~ThreadJobRunner() override;
  ThreadJobRunner(const ThreadJobRunner&) = delete;
  ThreadJobRunner& operator=(const ThreadJobRunner&) = delete;

  void spawn(std::function<void()> job) override;
  // Blocks until the queue is empty and no job runs (for tests and benches).
  void wait_idle();

 public:
  struct Shared;  // internal

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace varno
