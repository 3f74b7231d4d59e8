#include <gtest/gtest.h>

#include "regex_pikevm.hpp"

namespace varno::regex_detail {
namespace {

std::optional<std::pair<std::size_t, std::size_t>> run(const char* pattern, std::string_view line, bool word = false,
                                                       std::size_t from = 0) {
  auto tree = regex::parse(pattern);
  EXPECT_TRUE(tree);
  PikeVm vm(*tree, word);
  auto m = vm.find(line, from);
  if (!m) return std::nullopt;
  return std::make_pair(m->start, m->end);
}

using Span = std::optional<std::pair<std::size_t, std::size_t>>;

TEST(PikeVm, LeftmostFirst) {
  EXPECT_EQ(run("foo", "a foo"), (Span{{2, 5}}));
  EXPECT_EQ(run("a|ab", "ab"), (Span{{0, 1}}));
  EXPECT_EQ(run("ab|a", "ab"), (Span{{0, 2}}));
  EXPECT_EQ(run("a+", "baaa"), (Span{{1, 4}}));
  EXPECT_EQ(run("a+?", "baaa"), (Span{{1, 2}}));
  EXPECT_EQ(run("a{2,3}", "aaaa"), (Span{{0, 3}}));
  EXPECT_EQ(run("x*", "ab"), (Span{{0, 0}}));
  EXPECT_EQ(run("^b", "ab"), Span{});
  EXPECT_EQ(run("b$", "ab"), (Span{{1, 2}}));
  EXPECT_EQ(run("foo", "foo foo", false, 1), (Span{{4, 7}}));
}

TEST(PikeVm, UnicodeWordBoundaries) {
  EXPECT_EQ(run("\\bfoo\\b", "\xC3\xA9" "foo foo"), (Span{{6, 9}}));
  EXPECT_EQ(run("\\Bfoo", "\xC3\xA9" "foo foo"), (Span{{2, 5}}));
  EXPECT_EQ(run("(?-u:\\b)foo", "\xC3\xA9" "foo"), (Span{{2, 5}}));
  EXPECT_EQ(run("foo", "\xC3\xA9" "foo foo", true), (Span{{6, 9}}));
}

}  // namespace
}  // namespace varno::regex_detail
