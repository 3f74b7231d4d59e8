// A mutex around a value that remembers a failed holder.
//
// A broken invariant is raised as base::Panic (error.hpp). When it unwinds
// through a scope that holds a `PoisonMutex` guard, the guard marks the mutex
// poisoned before releasing it: the value may be half updated, so every later
// `lock()` answers `PoisonError` ("poisoned lock: another task failed
// inside") instead of handing the value out. `lock_or_panic()` is for callers
// that treat a poisoned lock as a broken invariant of their own. Every thread
// entry of this module catches panics, so poisoning never ends the process.
//
// Thread safety: any thread may lock; the value is reached only through a
// guard, which belongs to the thread that locked.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace base {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

struct PoisonError {
  std::string message() const { return std::string(kPoisonedLockText); }
};

template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mu_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  template <typename... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock; a poisoned mutex is released again at once.
  std::expected<Guard, PoisonError> lock() {
    mu_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return std::unexpected(PoisonError{});
    }
    return Guard(this);
  }

  Guard lock_or_panic() {
    auto guard = lock();
    if (!guard) panic("poisoned lock: another task failed inside");
    return std::move(*guard);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace base
