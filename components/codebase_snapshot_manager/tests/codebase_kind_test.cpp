#include <gtest/gtest.h>

#include <numeric>

#include "codebase_snapshot_manager/codebase_kind.hpp"

namespace codebase_snapshot_manager {
namespace {

TEST(CodebaseKind, SpecialKindsGiveTheirRuleLines) {
  struct Case {
    std::uint32_t kind;
    std::size_t bytes, lines, blank, comments;
    bool respect_git;
    std::string_view first, last;
  };
  const Case cases[] = {
      {6, 350, 19, 4, 3, false, "snapshots/", "*.db-wal"},
      {7, 395, 25, 4, 5, false, "# Deny all top-level entries; allowlist re-includes specific ones below.",
       "!/plugins/known_marketplaces.json"},
      {8, 397, 26, 4, 5, false, "# Deny all top-level entries; allowlist re-includes specific ones below.",
       "!/plugins/cache/"},
      {9, 117, 5, 1, 2, false, "# Deny all top-level entries; allowlist re-includes specific ones below.",
       "!/skills/"},
      {10, 212, 4, 0, 3, true,
       "# Teach recordings are transient workflow inputs consumed and removed by the", "/teach-sessions/"},
      {11, 3125, 115, 10, 17, false,
       "# HOME is mostly runtime state, so only reviewed user and agent state is captured.", "**/*.pfx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto config = ignore_config_for_kind(c.kind);
    const auto& lines = config.extra_patterns;
    ASSERT_EQ(lines.size(), c.lines);
    // Each line of the text ends with a line feed.
    const std::size_t bytes =
        std::accumulate(lines.begin(), lines.end(), std::size_t{0}, [](std::size_t n, const std::string& l) {
          return n + l.size() + 1;
        });
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ""), static_cast<long>(c.blank));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with('#'); }),
              static_cast<long>(c.comments));
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_EQ(lines.back(), c.last);
    for (const auto& line : lines) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_EQ(config.use_git_ignores, c.respect_git);
  }
}

TEST(CodebaseKind, OtherKindsUseOnlyTheRepositoryRules) {
  for (std::uint32_t kind : {0u, 1u, 3u, 5u, 12u}) {
    const auto config = ignore_config_for_kind(kind);
    EXPECT_TRUE(config.extra_patterns.empty()) << kind;
    EXPECT_TRUE(config.use_git_ignores) << kind;
  }
}

}  // namespace
}  // namespace codebase_snapshot_manager
