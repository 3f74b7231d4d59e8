// Buffers that map their large blocks: contents survive growth and swaps,
// a large block is a mapping of its own that goes when freed (on any
// thread), a small one comes from the heap.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "base/mapped_allocator.hpp"

namespace base {
namespace {

using Mapped = std::vector<std::uint64_t, MappedAllocator<std::uint64_t>>;

// Whether the page holding `p` is mapped in this process.
bool mapped(const void* p) {
  const auto page = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(::sysconf(_SC_PAGESIZE) - 1);
  unsigned char resident = 0;
  return ::mincore(reinterpret_cast<void*>(page), 1, &resident) == 0;
}

TEST(MappedAllocator, LargeBlocksAreMappingsOfTheirOwnAndContentsSurviveGrowth) {
  Mapped values;
  for (std::uint64_t i = 0; i < 1'000'000; ++i) values.push_back(i * 3);  // grows from the heap into mappings
  const std::uint64_t* block = values.data();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % ::sysconf(_SC_PAGESIZE), 0u);
  Mapped other(10, 7);  // small: from the heap
  values.swap(other);
  EXPECT_EQ(values, Mapped(10, 7));
  ASSERT_EQ(other.size(), 1'000'000u);
  EXPECT_EQ(other[999'999], 999'999u * 3);
  EXPECT_EQ(std::accumulate(other.begin(), other.end(), std::uint64_t{0}), 3 * (999'999ull * 1'000'000 / 2));
  // Freed on another thread, the mapping is gone. Looked at on that thread
  // before it allocates again: the C library may reserve the thread's arena
  // in the hole the block left.
  bool still_mapped = true;
  std::thread([&] {
    Mapped().swap(other);
    still_mapped = mapped(block);
  }).join();
  EXPECT_FALSE(still_mapped);
}

}  // namespace
}  // namespace base
