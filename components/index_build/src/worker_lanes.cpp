#include "worker_lanes.hpp"

#include <utility>

namespace varno {

WorkerLanes::~WorkerLanes() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool WorkerLanes::lend(std::function<void()> task) noexcept {
  std::unique_lock lock(mutex_);
  if (idle_ <= pending_.size()) {
    if (threads_.size() >= capacity_) return false;
    try {
      threads_.reserve(threads_.size() + 1);
      // Counted idle before it runs, so that the task below is its own.
      ++idle_;
      threads_.emplace_back([this] { run(); });
    } catch (...) {
      --idle_;
      return false;
    }
  }
  try {
    pending_.push_back(std::move(task));
  } catch (...) {
    return false;
  }
  lock.unlock();
  work_.notify_one();
  return true;
}

std::size_t WorkerLanes::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerLanes::run() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;
    std::function<void()> task = std::move(pending_.front());
    pending_.pop_front();
    --idle_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; none may end the thread.
    }
    task = nullptr;
    lock.lock();
    ++idle_;
  }
}

}  // namespace varno
