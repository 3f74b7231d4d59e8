#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "blob_read_gate.hpp"

namespace varno {
namespace {

// A reader that must wait for room waits until `holder` leaves, and then
// gets in.
void expect_waits_for_release(BlobReadGate& gate, std::uint64_t size, BlobReadGate::Admission& holder) {
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    auto admission = gate.admit(size);
    entered = true;
  });
  while (gate.waiting() == 0 && !entered) std::this_thread::yield();
  EXPECT_FALSE(entered) << size << " bytes got in without room";
  holder = {};
  reader.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(BlobReadGate, LargeBlobsShareTheCapacitySmallOnesPassFreely) {
  BlobReadGate gate(10, 4);
  auto six = gate.admit(6);
  auto four = gate.admit(4);
  // Full, but small blobs never wait.
  auto small = gate.admit(3);
  expect_waits_for_release(gate, 5, six);
  expect_waits_for_release(gate, 7, four);
}

TEST(BlobReadGate, ABlobOverTheCapacityIsReadAlone) {
  BlobReadGate gate(10, 4);
  auto four = gate.admit(4);
  expect_waits_for_release(gate, 50, four);
  // Alone, it holds the whole gate.
  auto huge = gate.admit(50);
  expect_waits_for_release(gate, 4, huge);
}

}  // namespace
}  // namespace varno
