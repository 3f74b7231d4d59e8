#include <gtest/gtest.h>

#include "index_build/path_filter.hpp"

namespace varno {
namespace {

using ignore::MatchKind;

struct Expect {
  std::string path;
  bool is_dir;
  MatchKind negated;
  MatchKind plain;
};

void check(const std::vector<std::string>& patterns, const std::vector<Expect>& expects) {
  auto filters = build_index_path_filters("/ws", patterns);
  ASSERT_TRUE(filters) << filters.error().to_string();
  for (const auto& e : expects) {
    EXPECT_EQ(ignore::gitignore_match_path(filters->negated, e.path, e.is_dir).kind, e.negated) << e.path;
    EXPECT_EQ(ignore::gitignore_match_path(filters->plain, e.path, e.is_dir).kind, e.plain) << e.path;
  }
}

TEST(IndexPathFilters, EmptyListMatchesNothing) {
  check({}, {{"a", false, MatchKind::None, MatchKind::None}, {"a/b", true, MatchKind::None, MatchKind::None}});
  auto filters = build_index_path_filters("/ws", {});
  ASSERT_TRUE(filters);
  EXPECT_TRUE(filters->negated.is_empty());
  EXPECT_TRUE(filters->plain.is_empty());
}

TEST(IndexPathFilters, DirectoryStarStarAlsoMatchesTheDirectoryInThePlainMatcher) {
  check({"vendor/**"}, {
                           {"vendor", true, MatchKind::None, MatchKind::Ignore},
                           {"vendor/x.c", false, MatchKind::Whitelist, MatchKind::Ignore},
                           {"sub/vendor", true, MatchKind::None, MatchKind::None},  // anchored at the root
                       });
  check({"third/party/**"}, {
                                {"third/party", true, MatchKind::None, MatchKind::Ignore},
                                {"third/party/a.c", false, MatchKind::Whitelist, MatchKind::Ignore},
                                {"x/third/party", true, MatchKind::None, MatchKind::None},
                            });
  // No extra line for "/**" and "**/**".
  auto filters = build_index_path_filters("/ws", {"/**", "**/**"});
  ASSERT_TRUE(filters);
  EXPECT_EQ(filters->plain.len(), 2u);
  EXPECT_EQ(filters->negated.len(), 2u);
}

TEST(IndexPathFilters, IgnoreLetterCase) {
  check({"BUILD/"}, {{"build", true, MatchKind::Whitelist, MatchKind::Ignore},
                     {"Build", false, MatchKind::None, MatchKind::None}});
  check({"*.LOG"}, {{"a/x.log", false, MatchKind::Whitelist, MatchKind::Ignore}});
}

TEST(IndexPathFilters, AMalformedPatternAnywhereFailsTheWholeCall) {
  for (const auto& patterns : std::vector<std::vector<std::string>>{{"a[b"}, {"ok/**", "[z-a]"}, {"ok", "}x"}, {"a", "{b"}}) {
    auto filters = build_index_path_filters("/ws", patterns);
    EXPECT_FALSE(filters) << patterns.back();
  }
}

}  // namespace
}  // namespace varno
