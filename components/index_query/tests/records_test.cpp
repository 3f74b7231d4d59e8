#include <gtest/gtest.h>

#include "test_support/rg_peer.hpp"
#include "index_query/verify_searcher.hpp"
#include "index_query/search_matcher.hpp"

namespace varno {
namespace {

using testing::CollectingTarget;

std::vector<JsonMessage> search(const std::string& input, std::optional<std::uint64_t> max_lines, bool collected,
                                std::uint64_t after = 0) {
  QueryOptions o;
  auto matcher = build_search_matcher("foo", o);
  CollectingTarget target(collected);
  SinkConfig config{.max_lines = max_lines, .target = &target};
  std::vector<MatchSpan> positions;
  JsonMatchSink sink("f", *matcher, config, positions);
  LineSearcher searcher(*matcher, {0, after});
  searcher.search_bytes(input, sink);
  return target.messages;
}

TEST(Records, CollectedKindFramesEachFileWithResults) {
  auto messages = search("x\nfoo bar foo\ny\n", 100, true);
  ASSERT_EQ(messages.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<JsonBegin>(messages[0]));
  const auto& m = std::get<JsonMatch>(messages[1]);
  EXPECT_EQ(m.lines, "foo bar foo\n");
  EXPECT_EQ(m.absolute_offset, 2u);
  EXPECT_EQ(m.submatches, (std::vector<SubMatch>{{"foo", 0, 3}, {"foo", 8, 11}}));
  const auto& end = std::get<JsonEnd>(messages[2]);
  EXPECT_EQ(end.stats.matches, 2u);
  EXPECT_EQ(end.stats.matched_lines, 1u);
  EXPECT_EQ(end.stats.searches_with_match, 1u);
  EXPECT_EQ(end.stats.bytes_searched, 16u);
  EXPECT_FALSE(end.binary_offset);

  EXPECT_TRUE(search("nothing\n", 100, true).empty());
  // The streamed kind sends only line records.
  EXPECT_EQ(search("foo\n", 100, false).size(), 1u);
}

TEST(Records, PerFileLineLimit) {
  EXPECT_TRUE(search("foo\n", 0, true).empty());
  // Limit 2 with one after-context line: line 3 still reports as a match.
  auto messages = search("foo\nfoo\nfoo\nfoo\n", 2, false, 1);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(std::get<JsonMatch>(messages[2]).line_number, 3u);
}

}  // namespace
}  // namespace varno
