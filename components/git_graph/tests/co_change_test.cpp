#include "git_graph/co_change.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace git_graph {
namespace {

CoChangeScores feed(const std::vector<std::string>& targets, const std::vector<std::string>& lines) {
  CoChangeScores scores(targets);
  for (const auto& line : lines) EXPECT_TRUE(scores.feed_line(line).has_value()) << line;
  scores.finish();
  return scores;
}

float score_of(const CoChangeScores& scores, const std::string& path) {
  for (std::uint32_t id = 0; id < scores.interner().size(); ++id)
    if (scores.interner().text(id) == path) return scores.scores().at(id).score;
  ADD_FAILURE() << path;
  return -1;
}

TEST(CoChangeScores, WeightsAreExact32BitValues) {
  auto scores = feed({"t"}, {"e@x", "M\tt", "A\tb", "M\tc", "M\td", "", "e@x", "M\tt", "M\ty", "M\tz"});
  EXPECT_EQ(score_of(scores, "b"), 26.0f);
  EXPECT_EQ(score_of(scores, "y"), 34.333336f);
  EXPECT_EQ(score_of(scores, "t"), 26.0f + 34.333336f);
  auto all = feed({"p", "q", "r"}, {"e@x", "M\tp", "M\tq", "M\tr"});
  EXPECT_EQ(score_of(all, "p"), 101.0f);
}

TEST(CoChangeScores, DeletionsAndRenameChains) {
  // Newest first: new <- old renamed, then old <- older renamed, gone deleted
  // before it was modified in an older commit.
  auto scores = feed({}, {"e@x", "R100\told\tnew", "D\tgone", "", "e@x", "R100\tolder\told", "M\tgone"});
  EXPECT_EQ(score_of(scores, "new"), 2.0f);  // the older rename credits the final name
  EXPECT_EQ(scores.interner().text(0), "old");
  EXPECT_TRUE(scores.renamed_away(0));
  const auto table = scores.scores();
  for (std::uint32_t id = 0; id < table.size(); ++id)
    if (scores.interner().text(id) == "gone") {
      EXPECT_TRUE(table[id].deleted);
    }
}

TEST(CoChangeScores, InvalidUtf8PathFails) {
  CoChangeScores scores({});
  ASSERT_TRUE(scores.feed_line("e@x").has_value());
  EXPECT_FALSE(scores.feed_line("M\t\xff").has_value());
}

TEST(SelectRelevantPaths, StableOrderCountAndRoot) {
  // b and c tie at 3.0 (b seen first), d has 1.0.
  auto scores = feed({}, {"e@x", "M\tb", "M\tc", "", "e@x", "M\tb", "M\tc", "M\td", "", "e@x", "M\tb", "M\tc"});
  ignore::IgnoreSettings settings;
  const ignore::Ignore matcher = ignore::Ignore::build_root(settings);
  auto ranked = select_relevant_paths(scores, matcher, "/w", 10);
  ASSERT_TRUE(ranked.has_value());
  EXPECT_EQ(*ranked, (std::vector<std::string>{"/w/b", "/w/c", "/w/d"}));
  EXPECT_EQ(*select_relevant_paths(scores, matcher, "/w", 1), (std::vector<std::string>{"/w/b"}));
  EXPECT_TRUE(select_relevant_paths(scores, matcher, "/w", 0)->empty());
}

}  // namespace
}  // namespace git_graph
