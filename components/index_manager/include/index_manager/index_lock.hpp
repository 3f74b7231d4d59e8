// The reader/writer lock over a workspace's current search index, and the
// slot it guards.
//
// Queries must never wait behind index work, and index swaps must never be
// starved by a stream of queries. So the lock prefers writers: once a writer
// holds the lock or waits for it, every new reader is refused at once
// (`TryRead::Busy`) instead of queueing or slipping in ahead of the writer.
// Readers only ever try; writers block until the readers inside have left.
//
// A writer that leaves by an exception poisons the lock: the slot may hold a
// half-updated value. Readers then answer `TryRead::Poisoned`, and a later
// writer raises a panic (a broken invariant) instead of using the value.
//
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

namespace varno {

class IndexLock {
 public:
  enum class TryRead : std::uint8_t { Acquired, Busy, Poisoned };

  IndexLock() = default;
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  // Takes the lock for reading unless a writer holds it or waits for it, or
  // it is poisoned. Never waits.
  TryRead try_lock_shared();
  void unlock_shared();

  // Takes the lock for writing: announces the writer (refusing new readers
  // from here on), then waits for the readers inside and any other writer.
  void lock();
  void unlock();

  void poison() { state_.fetch_or(kPoisoned, std::memory_order_acq_rel); }
  bool is_poisoned() const { return (state_.load(std::memory_order_acquire) & kPoisoned) != 0; }
  // True while a writer holds the lock or waits for it.
  bool writer_present() const { return (state_.load(std::memory_order_acquire) & (kWriter | kWaitMask)) != 0; }

 private:
  // Bits 0-31 readers inside, 32-47 writers waiting, 48 writer inside, 49
  // poisoned.
  static constexpr std::uint64_t kReaderMask = 0xFFFF'FFFFull;
  static constexpr std::uint64_t kWaitOne = 1ull << 32;
  static constexpr std::uint64_t kWaitMask = 0xFFFFull << 32;
  static constexpr std::uint64_t kWriter = 1ull << 48;
  static constexpr std::uint64_t kPoisoned = 1ull << 49;

  std::atomic<std::uint64_t> state_{0};
};

// A value behind an IndexLock: `std::unique_ptr<T>`, empty or not.
template <typename T>
class LockedSlot {
 public:
  // Read access: the slot's value stays in place while this lives.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (slot_) slot_->lock_.unlock_shared();
    }
    // Null when the slot is empty.
    T* get() const { return slot_->value_.get(); }

   private:
    friend class LockedSlot;
    explicit ReadGuard(LockedSlot* slot) : slot_(slot) {}
    LockedSlot* slot_;
  };

  // Write access to the slot itself. An exception leaving the guard's scope
  // poisons the lock.
  class WriteGuard {
   public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (std::uncaught_exceptions() > exceptions_) slot_.lock_.poison();
      slot_.lock_.unlock();
    }
    std::unique_ptr<T>& value() { return slot_.value_; }

   private:
    friend class LockedSlot;
    explicit WriteGuard(LockedSlot& slot) : slot_(slot), exceptions_(std::uncaught_exceptions()) {}
    LockedSlot& slot_;
    int exceptions_;
  };

  // The read guard, or why there is none.
  struct TryReadResult {
    IndexLock::TryRead outcome;
    std::unique_ptr<ReadGuard> guard;  // set exactly when Acquired
  };
  TryReadResult try_read() {
    const auto outcome = lock_.try_lock_shared();
    if (outcome != IndexLock::TryRead::Acquired) return {outcome, nullptr};
    return {outcome, std::unique_ptr<ReadGuard>(new ReadGuard(this))};
  }

  // Blocks until the lock is held for writing. A poisoned lock is a broken
  // invariant: raises a panic after releasing it again.
  WriteGuard write();

  IndexLock& lock() { return lock_; }

 private:
  IndexLock lock_;
  std::unique_ptr<T> value_;
};

// Raises the panic of a writer meeting a poisoned lock.
[[noreturn]] void panic_poisoned_index_lock();

template <typename T>
typename LockedSlot<T>::WriteGuard LockedSlot<T>::write() {
  lock_.lock();
  if (lock_.is_poisoned()) {
    lock_.unlock();
    panic_poisoned_index_lock();
  }
  return WriteGuard(*this);
}

}  // namespace varno
