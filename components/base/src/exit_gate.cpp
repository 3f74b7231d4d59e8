#include "base/exit_gate.hpp"

#include <cstdlib>
#include <thread>

namespace base {
namespace {

void close_process_gate() { ExitGate::process().close(ExitGate::kExitDrainBound); }

// Passes this thread holds: a nested one is let through, since the closing
// thread waits for the outer one anyway.
thread_local std::uint32_t passes_held = 0;

}  // namespace

ExitGate& ExitGate::process() {
  static auto* gate = new ExitGate();  // never destroyed: passes are taken during exit
  return *gate;
}

void ExitGate::install_exit_hook() {
  [[maybe_unused]] static const bool installed = std::atexit(&close_process_gate) == 0;
}

ExitGate::Pass::Pass(ExitGate& gate) : gate_(gate) {
  if ((gate_.state_.fetch_add(1, std::memory_order_acq_rel) & kClosed) == 0 || passes_held > 0) {
    ++passes_held;
    return;
  }
  // Too late: the library may already be gone. Give the count back so the
  // closing thread is not kept waiting, and stay out until the process ends.
  gate_.state_.fetch_sub(1, std::memory_order_acq_rel);
  gate_.refused_.fetch_add(1, std::memory_order_acq_rel);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

ExitGate::Pass::~Pass() {
  --passes_held;
  gate_.state_.fetch_sub(1, std::memory_order_acq_rel);
}

bool ExitGate::close(std::chrono::milliseconds bound) {
  state_.fetch_or(kClosed, std::memory_order_acq_rel);
  // Polled: this runs once, at exit, while passes last microseconds.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while ((state_.load(std::memory_order_acquire) & ~kClosed) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace base
