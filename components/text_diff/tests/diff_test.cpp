#include "text_diff/diff.hpp"

#include <gtest/gtest.h>

#include <random>

namespace text_diff {
namespace {

std::vector<std::pair<Op, std::string>> run(std::string_view a, std::string_view b,
                                            const Deadline& deadline = Deadline::never()) {
  std::vector<std::pair<Op, std::string>> out;
  for (auto& chunk : diff_texts(a, b, deadline)) out.emplace_back(chunk.op, chunk.text);
  return out;
}

// The old and the new text the chunks describe.
std::pair<std::string, std::string> sides(const std::vector<std::pair<Op, std::string>>& chunks) {
  std::pair<std::string, std::string> out;
  for (const auto& [op, text] : chunks) {
    if (op != Op::Insert) out.first += text;
    if (op != Op::Delete) out.second += text;
  }
  return out;
}

// A deadline that passes once it has been asked `probes` times.
Deadline after_probes(std::size_t probes, std::shared_ptr<std::size_t> asked = std::make_shared<std::size_t>()) {
  return Deadline([probes, asked] { return (*asked)++ >= probes; });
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

TEST(DiffTexts, PassedDeadlineAnswersTheRestAsOneReplacement) {
  using R = std::vector<std::pair<Op, std::string>>;
  // The common prefix and suffix are still set aside; the middle, which the
  // bisection would have refined, is one deletion and one insertion.
  const Deadline passed([] { return true; });
  const std::string a = "head X one two three Y tail", b = "head Z one two three W tail";
  EXPECT_EQ(run(a, b, passed), (R{{Op::Equal, "head "},
                                  {Op::Delete, "X one two three Y"},
                                  {Op::Insert, "Z one two three W"},
                                  {Op::Equal, " tail"}}));
  EXPECT_EQ(run(a, b), (R{{Op::Equal, "head "},
                          {Op::Delete, "X"},
                          {Op::Insert, "Z"},
                          {Op::Equal, " one two three "},
                          {Op::Delete, "Y"},
                          {Op::Insert, "W"},
                          {Op::Equal, " tail"}}));
  // Answers that need no bisection do not look at the deadline.
  EXPECT_EQ(run("abc", "xabcy", passed), (R{{Op::Insert, "x"}, {Op::Equal, "abc"}, {Op::Insert, "y"}}));
}

TEST(DiffTexts, DeadlinePassingMidwayStillRebuildsBothTexts) {
  std::mt19937 random(17);
  const std::string alphabet = "ab c\n.\xC3\xA9";  // é is two bytes, one character
  auto pick = [&] {
    const std::size_t i = random() % 7;
    return i == 6 ? alphabet.substr(6, 2) : alphabet.substr(i, 1);
  };
  std::string a, b;
  for (int i = 0; i < 3000; ++i) a += pick();
  for (std::size_t i = 0; i < a.size();) {
    const std::size_t len = (a[i] & 0x80) ? 2 : 1;
    const unsigned roll = random() % 10;
    if (roll != 0) b += a.substr(i, len);  // one in ten dropped
    if (roll == 1) b += pick();            // one in ten gains a neighbour
    i += len;
  }
  auto total = std::make_shared<std::size_t>(0);  // probes of a diff left to finish
  const auto full = run(a, b, Deadline([total] { return ++*total == 0; }));
  ASSERT_EQ(full, run(a, b));
  ASSERT_EQ(sides(full), std::make_pair(a, b));
  ASSERT_GT(*total, 100u);
  for (const std::size_t probes : {std::size_t{0}, std::size_t{1}, *total / 100, *total / 10, *total / 2}) {
    SCOPED_TRACE(probes);
    auto asked = std::make_shared<std::size_t>(0);
    const auto cut = run(a, b, after_probes(probes, asked));
    EXPECT_EQ(sides(cut), std::make_pair(a, b));
    EXPECT_GT(*asked, probes);  // the deadline did pass
    EXPECT_NE(cut, full);       // and the diff is the coarser one
  }
}

// Long runs of one character that a text nearly matches at every position:
// searching by trying each position in turn, or growing an overlap one
// character at a time, would not finish.
TEST(DiffTexts, LongRunsAreSearchedAndOverlappedInOnePass) {
  using R = std::vector<std::pair<Op, std::string>>;
  const std::string many(std::size_t{1} << 20, 'a');
  // The new text sits at the end of the old one's run.
  EXPECT_EQ(run("c" + many + many + "bc", many + "b"),
            (R{{Op::Delete, "c" + many}, {Op::Equal, many + "b"}, {Op::Delete, "c"}}));
  // Cut short, the replaced texts share the run, which becomes an equality again.
  EXPECT_EQ(run("b" + many, many + "c", Deadline([] { return true; })),
            (R{{Op::Delete, "b"}, {Op::Equal, many}, {Op::Insert, "c"}}));
}

}  // namespace
}  // namespace text_diff
