#include "ordered_parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace varno {
namespace {

// An item that counts how many were made rather than given back.
struct Item {
  static inline std::atomic<int> made{0};
  Item() { made.fetch_add(1); }
  Item(Item&&) = default;
  Item& operator=(Item&&) = default;
  std::vector<std::size_t> values;
};

TEST(OrderedParallel, ItemsComeInOrderAndAreFilledAgain) {
  constexpr std::size_t kItems = 2000;
  constexpr std::size_t kThreads = 4;
  Item::made = 0;
  OrderedParallel<Item> items(kItems, kThreads, [](std::size_t i, Item& out) {
    out.values.clear();
    out.values.assign(1 + i % 7, i);
  });
  Item out;
  std::size_t expected = 0;
  while (items.next(out)) {
    ASSERT_EQ(out.values.size(), 1 + expected % 7);
    ASSERT_EQ(out.values.front(), expected);
    ++expected;
  }
  EXPECT_EQ(expected, kItems);
  // Items in flight at once are bounded by the workers' window; made anew
  // for every item, two thousand would have been.
  EXPECT_LT(Item::made.load(), 100);
}

}  // namespace
}  // namespace varno
