#include <gtest/gtest.h>

#include <random>
#include <set>

#include "codebase_snapshot_history/oid_set.hpp"

namespace codebase_snapshot_history {
namespace {

// Against std::set, through several growths: random ids, ids that all hash
// alike (same first eight bytes), repeats, and the all-zero id.
TEST(OidSet, AgreesWithAnOrderedSet) {
  std::mt19937 random(3);
  std::vector<snapvault::Oid> ids;
  for (int i = 0; i < 3000; ++i) {
    snapvault::Oid id;
    for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(random());
    if (i % 3 == 0) std::fill_n(id.bytes.begin(), 8, std::uint8_t{0x42});
    ids.push_back(id);
  }
  ids.push_back(snapvault::Oid{});

  OidSet set;
  std::set<snapvault::Oid> expected;
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(snapvault::Oid{}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i % 2 == 0) {
      set.insert(ids[i]);
      set.insert(ids[i]);
      expected.insert(ids[i]);
    }
  }
  EXPECT_EQ(set.size(), expected.size());
  for (const auto& id : ids) EXPECT_EQ(set.contains(id), expected.contains(id));
  set.insert(snapvault::Oid{});
  EXPECT_TRUE(set.contains(snapvault::Oid{}));
}

}  // namespace
}  // namespace codebase_snapshot_history
