#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "blob_read_gate.hpp"
#include "git_access/blob.hpp"
#include "test_support/git_fixture.hpp"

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

// A blob built on a large delta base waits while the base gate is full;
// the base's admission ends with the read, the blob's stays with its reader.
TEST(BuildReadGates, ABlobOnALargeBaseWaitsForRoomForTheBase) {
  git::testing::GitRepo repo;
  std::string header;
  for (int i = 0; i < 20000; ++i) header += "#define REG_" + std::to_string(i) + "_MASK 0x" + std::to_string(i) + "\n";
  repo.write("own.txt", "stored whole\n");
  repo.write("regs.h", header);
  repo.commit_all();
  // Git builds the smaller version on the larger one.
  repo.write("regs.h", header.substr(0, header.size() / 10));
  repo.commit_all();
  repo.git("repack -adfq");
  auto repository = repo.open();
  auto odb = git::open_object_database(*repository);
  ASSERT_TRUE(odb);
  const git::Oid on_base = repo.rev("HEAD:regs.h");
  const git::Oid whole = repo.rev("HEAD:own.txt");

  BuildReadGates gates(git::DeltaBases::open(*repository), 1 << 30, 1 << 30, 1 << 20, 100'000);
  auto full = gates.bases().admit(1 << 20);
  BlobReadGate::Admission held;
  auto own = gates.read(**odb, whole, held);
  ASSERT_TRUE(own && *own);  // no base: no wait

  std::atomic<bool> read{false};
  BlobReadGate::Admission kept;
  std::thread reader([&] {
    auto blob = gates.read(**odb, on_base, kept);
    read = blob && *blob && (*blob)->bytes().size() == header.size() / 10;
  });
  while (gates.bases().waiting() == 0 && !read) std::this_thread::yield();
  EXPECT_FALSE(read) << "read beside a full base gate";
  full = {};
  reader.join();
  EXPECT_TRUE(read);
  // The base gate is free again at once.
  auto again = gates.bases().admit(1 << 20);
  EXPECT_EQ(gates.bases().waiting(), 0u);
}

}  // namespace
}  // namespace varno
