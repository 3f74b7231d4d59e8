// Work items 0 .. count-1 produced on worker threads and handed to one
// consumer in item order. Workers stay at most a window of items ahead of
// the consumer (by default twice the threads, at least the threads and
// one more when given), so that finished items are not held for long; a
// consumer that may lose its processor for a while asks for a wider one,
// so that the workers need not wait for it, and one whose items are large
// a narrower one. The workers start at the first `next`, on threads of
// their own or on threads borrowed from `WorkerLanes` (as many as are
// idle); an item no worker has claimed when the consumer reaches it is
// produced by the consumer itself, so the work gets done even when no
// thread can be had.
//
// Items are recycled: what the consumer's `out` held when it called `next`
// (an item it is done with) is kept for a worker's next item, so that their
// buffers are reused rather than allocated on one thread and freed on
// another for every item.
//
// Thread safety: `next` is called by one consumer thread; `produce` runs on
// the workers and the consumer at once, on different items.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "worker_lanes.hpp"

namespace varno {

template <typename T>
class OrderedParallel {
 public:
  // `produce(i, out)` fills `out` (default-constructed, or an item given
  // back, which it clears first) with item i.
  using Produce = std::function<void(std::size_t, T&)>;

  // `window` 0: the default. `lanes`: where the workers' threads come
  // from, instead of threads of their own.
  OrderedParallel(std::size_t count, std::size_t threads, Produce produce, std::size_t window = 0,
                  WorkerLanes* lanes = nullptr)
      : produce_(std::move(produce)),
        ready_(count),
        threads_wanted_(threads),
        window_(window == 0 ? 2 * threads + 2 : std::max(window, threads + 1)),
        lanes_(lanes) {
    spare_.reserve(window_);
  }

  ~OrderedParallel() {
    std::unique_lock lock(mutex_);
    stop_ = true;
    room_.notify_all();
    // Borrowed threads outlive this object: it waits until none runs it.
    lanes_done_.wait(lock, [this] { return borrowed_ == 0; });
    lock.unlock();
    for (auto& thread : threads_) thread.join();
  }

  OrderedParallel(const OrderedParallel&) = delete;
  OrderedParallel& operator=(const OrderedParallel&) = delete;

  // The next item; false after the last. Rethrows what `produce` threw on a
  // worker (an allocation failure).
  bool next(T& out) {
    if (!started_) start();
    std::unique_lock lock(mutex_);
    if (next_out_ >= ready_.size()) return false;
    if (error_) std::rethrow_exception(error_);
    if (next_claim_ <= next_out_) {
      const std::size_t item = next_out_;
      next_claim_ = item + 1;
      ++next_out_;
      lock.unlock();
      room_.notify_one();
      produce_(item, out);
      return true;
    }
    done_.wait(lock, [&] { return error_ || ready_[next_out_].has_value(); });
    if (error_) std::rethrow_exception(error_);
    std::swap(out, *ready_[next_out_]);
    if (spare_.size() < window_) spare_.push_back(std::move(*ready_[next_out_]));
    ready_[next_out_].reset();
    ++next_out_;
    lock.unlock();
    // One item taken makes room for one more claim.
    room_.notify_one();
    return true;
  }

 private:
  void start() {
    started_ = true;
    if (lanes_ != nullptr) {
      for (std::size_t i = 0; i < threads_wanted_; ++i) {
        {
          std::lock_guard lock(mutex_);
          ++borrowed_;
        }
        if (lanes_->lend([this] { run_borrowed(); })) continue;
        std::lock_guard lock(mutex_);
        --borrowed_;
        break;
      }
      return;
    }
    threads_.reserve(threads_wanted_);
    try {
      for (std::size_t i = 0; i < threads_wanted_; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer workers (possibly none): the consumer takes up the rest.
    }
  }

  void run_borrowed() {
    run();
    // Notified under the lock: once the destructor sees none borrowed, it
    // may destroy the condition at once.
    std::lock_guard lock(mutex_);
    --borrowed_;
    lanes_done_.notify_all();
  }

  void run() {
    for (;;) {
      std::size_t item;
      std::optional<T> produced;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stop_ || next_claim_ >= ready_.size() || next_claim_ < next_out_ + window_; });
        if (stop_ || next_claim_ >= ready_.size()) return;
        item = next_claim_++;
        if (!spare_.empty()) {
          produced.emplace(std::move(spare_.back()));
          spare_.pop_back();
        }
      }
      try {
        if (!produced) produced.emplace();
        produce_(item, *produced);
        std::lock_guard lock(mutex_);
        ready_[item] = std::move(*produced);
      } catch (...) {
        {
          std::lock_guard lock(mutex_);
          if (!error_) error_ = std::current_exception();
          stop_ = true;
        }
        room_.notify_all();
      }
      // Only the consumer waits for items.
      done_.notify_one();
    }
  }

  Produce produce_;
  std::mutex mutex_;
  std::condition_variable room_;  // a worker may claim another item
  std::condition_variable done_;  // an item is ready, or a worker failed
  std::condition_variable lanes_done_;  // a borrowed thread is done with this
  std::vector<std::optional<T>> ready_;
  std::vector<T> spare_;  // items given back, for the workers to fill again
  std::size_t threads_wanted_;
  std::size_t window_;
  bool started_ = false;
  std::size_t next_claim_ = 0;
  std::size_t next_out_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
  WorkerLanes* lanes_;
  std::size_t borrowed_ = 0;  // workers running on lanes' threads
  std::vector<std::thread> threads_;
};

}  // namespace varno
