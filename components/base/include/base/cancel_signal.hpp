// A cancellation signal for runtime tasks: raised once, from any thread, it
// wakes every task that awaits it and stays raised.
//
//   base::rt::CancelSignal signal;            // copies share one signal
//   inside a task:  auto w = signal.wait();  co_await std::move(w);
//   elsewhere:      signal.raise();
//
// A wait that is itself cancelled (the losing side of a race) withdraws
// without consuming anything.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <memory>

#include "base/runtime.hpp"

namespace base::rt {

class CancelSignal {
 public:
  CancelSignal() : state_(std::make_shared<detail::JoinState<void>>()) {}

  void raise() const { state_->finish({}); }
  bool raised() const { return state_->finished(); }

  // Completes once the signal is raised (at once when it already is).
  // The returned task holds the signal's state, not this object.
  Task<void> wait() const { return wait_on(state_); }

 private:
  static Task<void> wait_on(std::shared_ptr<detail::JoinState<void>> state) {
    auto op = detail::join_state(std::move(state));
    co_await std::move(op);
  }

  std::shared_ptr<detail::JoinState<void>> state_;
};

}  // namespace base::rt
