// Document paths packed in blocks come back in order and unchanged: empty
// paths, paths that fill a block to its end, and a path longer than a
// block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packed_paths.hpp"

namespace varno {
namespace {

TEST(PackedPaths, GiveBackEveryPathInOrderAcrossBlocks) {
  std::vector<std::string> paths = {"", "a/b.c", std::string(3u << 20, 'x'), ""};
  // 200,000 paths of 1-60 bytes cross many block boundaries, some exactly
  // at their end.
  for (int i = 0; i < 200000; ++i) paths.push_back(std::string(1 + i % 60, static_cast<char>('a' + i % 26)));
  paths.push_back(std::string((1u << 20) - 1, 'y'));
  paths.push_back("z");
  PackedPaths packed;
  for (const auto& path : paths) packed.append(path);
  ASSERT_EQ(packed.size(), paths.size());
  EXPECT_EQ(packed[2], paths[2]);
  EXPECT_EQ(packed[paths.size() - 2], paths[paths.size() - 2]);
  EXPECT_EQ(std::move(packed).into_strings(), paths);
}

}  // namespace
}  // namespace varno
