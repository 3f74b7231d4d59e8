#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "base/exit_gate.hpp"

namespace {

using namespace std::chrono_literals;

void wait_for(const auto& done) {
  while (!done()) std::this_thread::yield();
}

TEST(ExitGate, ClosingWaitsForThePassesInUseAndLetsTheirNestedOnesThrough) {
  base::ExitGate gate;
  std::latch held(1);
  std::atomic<bool> released = false;
  std::thread holder([&] {
    base::ExitGate::Pass pass(gate);
    held.count_down();
    wait_for([&] { return gate.closed(); });
    { base::ExitGate::Pass nested(gate); }  // would never return if refused
    released = true;
  });
  held.wait();
  EXPECT_TRUE(gate.close(10min));
  EXPECT_TRUE(released);
  EXPECT_EQ(gate.refused(), 0u);
  holder.join();
}

TEST(ExitGate, ClosingGivesUpOnAPassHeldPastTheBound) {
  base::ExitGate gate;
  std::latch held(1);
  std::latch done(1);
  std::thread holder([&] {
    base::ExitGate::Pass pass(gate);
    held.count_down();
    done.wait();
  });
  held.wait();
  EXPECT_FALSE(gate.close(10ms));
  done.count_down();
  holder.join();
}

TEST(ExitGate, APassAskedForAfterClosingIsNeverGiven) {
  // Outlives the test: the refused thread sleeps until the process ends.
  static auto* gate = new base::ExitGate();
  static std::atomic<bool> through = false;
  EXPECT_TRUE(gate->close(0ms));
  std::thread([] {
    base::ExitGate::Pass pass(*gate);
    through = true;
  }).detach();
  wait_for([] { return gate->refused() == 1; });
  EXPECT_FALSE(through);
  EXPECT_TRUE(gate->close(0ms));  // the refused thread holds nothing
}

}  // namespace
