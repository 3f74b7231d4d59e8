#include "text_diff/diff.hpp"

#include <gtest/gtest.h>

namespace text_diff {
namespace {

std::vector<std::pair<Op, std::string>> run(std::string_view a, std::string_view b) {
  std::vector<std::pair<Op, std::string>> out;
  for (auto& chunk : diff_texts(a, b)) out.emplace_back(chunk.op, chunk.text);
  return out;
}

TEST(DiffTexts, EdgesAndKnownResults) {
  using R = std::vector<std::pair<Op, std::string>>;
  EXPECT_EQ(run("", ""), R{});
  EXPECT_EQ(run("abc", "abc"), (R{{Op::Equal, "abc"}}));
  EXPECT_EQ(run("", "new"), (R{{Op::Insert, "new"}}));
  EXPECT_EQ(run("old", ""), (R{{Op::Delete, "old"}}));
  // A contained text is answered without bisection.
  EXPECT_EQ(run("abc", "xabcy"), (R{{Op::Insert, "x"}, {Op::Equal, "abc"}, {Op::Insert, "y"}}));
  // Semantic cleanup folds the short equality "b" into the edits.
  EXPECT_EQ(run("abc", "xbz"), (R{{Op::Delete, "abc"}, {Op::Insert, "xbz"}}));
  // The edit slides to the word boundary.
  EXPECT_EQ(run("The cat.", "The big cat."), (R{{Op::Equal, "The "}, {Op::Insert, "big "}, {Op::Equal, "cat."}}));
  // Characters outside the Basic Multilingual Plane are single units.
  EXPECT_EQ(run("a\xF0\x9F\x98\x80" "b", "a\xF0\x9F\x98\x81" "b"),
            (R{{Op::Equal, "a"}, {Op::Delete, "\xF0\x9F\x98\x80"}, {Op::Insert, "\xF0\x9F\x98\x81"}, {Op::Equal, "b"}}));
}

TEST(DiffTexts, ChunksRebuildBothTexts) {
  const std::string a = "The quick brown fox jumps over the lazy dog.\nSecond line\n";
  const std::string b = "A quick brown cat leaps over the dog!\nSecond  line\nthird\n";
  std::string old_side, new_side;
  for (auto& chunk : diff_texts(a, b)) {
    if (chunk.op != Op::Insert) old_side += chunk.text;
    if (chunk.op != Op::Delete) new_side += chunk.text;
  }
  EXPECT_EQ(old_side, a);
  EXPECT_EQ(new_side, b);
}

}  // namespace
}  // namespace text_diff
