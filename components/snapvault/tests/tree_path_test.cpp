#include "snapvault/tree_path.hpp"

#include <gtest/gtest.h>

namespace snapvault {
namespace {

TEST(SnapshotTreePath, RuleTable) {
  using E = PathValidationError;
  std::string nul40(40, 'a');
  nul40[39] = '\0';
  const std::vector<std::pair<std::string, std::optional<E>>> table = {
      {"", E::Empty},
      {"a", std::nullopt},
      {"a/b/c", std::nullopt},
      {"...", std::nullopt},
      {".a/..b", std::nullopt},
      {".git/HEAD", std::nullopt},
      {".git/logs/refs", std::nullopt},
      {"a\\b", std::nullopt},
      {"/a", E::Absolute},
      {"/", E::Absolute},
      {"\\a", E::Absolute},
      {"a/b/", E::TrailingSlash},
      {"a//", E::TrailingSlash},
      {".git/", E::TrailingSlash},
      {"a//b", E::EmptyComponent},
      {"a//./b", E::EmptyComponent},
      {".", E::DotComponent},
      {"..", E::DotComponent},
      {"./a", E::DotComponent},
      {"a/.", E::DotComponent},
      {"a/./b", E::DotComponent},
      {"a/../b", E::DotComponent},
      {"./a//b", E::DotComponent},
      {nul40, E::NulByte},
      {std::string("/\0", 2), E::NulByte},
  };
  for (const auto& [input, expected] : table) {
    auto made = SnapshotTreePath::make(input);
    if (expected) {
      ASSERT_FALSE(made) << input;
      EXPECT_EQ(made.error(), *expected) << input;
      EXPECT_FALSE(validate_snapshot_tree_path(input));
    } else {
      ASSERT_TRUE(made) << input << ": " << message(made.error());
      EXPECT_EQ(made->bytes(), input);
    }
  }
}

TEST(SnapshotTreePath, KeepsBytesThatAreNotUtf8) {
  const std::string input = "dir/\xFF\xFE-name";
  auto made = SnapshotTreePath::make(input);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->bytes(), input);
}

}  // namespace
}  // namespace snapvault
