#include "index_manager/index_lock.hpp"

#include "base/error.hpp"

namespace varno {

IndexLock::TryRead IndexLock::try_lock_shared() {
  auto state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state & kPoisoned) return TryRead::Poisoned;
    if (state & (kWriter | kWaitMask)) return TryRead::Busy;
    if ((state & kReaderMask) == kReaderMask) return TryRead::Busy;
    if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_acquire)) {
      return TryRead::Acquired;
    }
  }
}

void IndexLock::unlock_shared() {
  const auto before = state_.fetch_sub(1, std::memory_order_release);
  // The last reader out wakes the writers waiting for it.
  if ((before & kReaderMask) == 1 && (before & kWaitMask) != 0) state_.notify_all();
}

void IndexLock::lock() {
  auto state = state_.fetch_add(kWaitOne, std::memory_order_acq_rel) + kWaitOne;
  for (;;) {
    if ((state & kWriter) == 0 && (state & kReaderMask) == 0) {
      if (state_.compare_exchange_weak(state, state - kWaitOne + kWriter, std::memory_order_acquire,
                                       std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    state_.wait(state, std::memory_order_acquire);
    state = state_.load(std::memory_order_acquire);
  }
}

void IndexLock::unlock() {
  state_.fetch_and(~kWriter, std::memory_order_release);
  state_.notify_all();
}

void panic_poisoned_index_lock() { base::panic("index lock poisoned"); }

}  // namespace varno
