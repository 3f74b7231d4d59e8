#include "index_manager/manager_jobs.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/error.hpp"
#include "base/log.hpp"

namespace varno {

struct ThreadJobRunner::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  std::size_t running = 0;
  bool stopping = false;
};

namespace {

void run_jobs(std::shared_ptr<ThreadJobRunner::Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    if (shared->queue.empty()) return;  // stopping, nothing left
    auto job = std::move(shared->queue.front());
    shared->queue.pop_front();
    ++shared->running;
    lock.unlock();
    try {
      job();
    } catch (...) {
      try {
        const auto report = base::describe_exception(std::current_exception());
        LOG_ERROR("varno::manager", "index job failed", {"error", report.text});
      } catch (...) {
        // Reporting failed too (out of memory): the thread must live on.
      }
    }
    // Release what the job holds before taking the lock again: its last
    // reference may be the one that destroys the runner.
    job = nullptr;
    lock.lock();
    --shared->running;
    if (shared->running == 0 && shared->queue.empty()) shared->idle.notify_all();
  }
}

}  // namespace

ThreadJobRunner::ThreadJobRunner(std::size_t threads) : shared_(std::make_shared<Shared>()) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back(run_jobs, shared_);
    } catch (const std::system_error& e) {
      // Run with the threads that did start; with none, nothing could ever
      // run a job, so the caller gets the error.
      if (threads_.empty()) throw;
      LOG_WARN("varno::manager", "index job thread failed to start", {"error", e.what()},
               {"threads", threads_.size()});
      break;
    }
  }
}

ThreadJobRunner::~ThreadJobRunner() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads_) {
    if (thread.get_id() == self) thread.detach();
    else thread.join();
  }
}

void ThreadJobRunner::spawn(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(job));
  }
  shared_->wake.notify_one();
}

void ThreadJobRunner::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->running == 0 && shared_->queue.empty(); });
}

}  // namespace varno
