#include <gtest/gtest.h>

#include <map>
#include <set>

#include "grep_test_support.hpp"
#include "grep_service/grep_collector.hpp"
#include "grep_service/grep_stream_sink.hpp"

namespace varno {
namespace {

using testing::context_record;
using testing::match_record;

const SubMatch kSub{"x", 0, 1};

std::map<std::string, FileResult> by_path(QueryOutput& output) {
  std::map<std::string, FileResult> files;
  for (auto& file : output.by_file) files.emplace(file.file, file);
  return files;
}

TEST(GrepCollector, CutsLongLinesOnACharacterBoundary) {
  QueryCollector collector("/w", GrepLimits{}, GrepSearchMode::Content, GrepSortOrder::None);
  const std::string ascii(5000, 'a');
  // "é" is two bytes; starting at byte 999 it straddles the 1000-byte cut.
  const std::string straddling = std::string(999, 'b') + "\xC3\xA9" + "tail";
  EXPECT_EQ(collector.accept(match_record("/w/a.txt", 1, ascii, {kSub})), SinkFlow::Continue);
  EXPECT_EQ(collector.accept(match_record("/w/b.txt", 7, straddling, {kSub})), SinkFlow::Continue);
  EXPECT_EQ(collector.accept(match_record("/w/c.txt", 2, "short\n", {kSub})), SinkFlow::Continue);
  auto output = collector.finish();
  auto files = by_path(output);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["a.txt"].lines->at(0), (LineResult{std::string(1000, 'a'), 1, false, true}));
  EXPECT_EQ(files["b.txt"].lines->at(0), (LineResult{std::string(999, 'b'), 7, false, true}));
  EXPECT_EQ(files["c.txt"].lines->at(0), (LineResult{"short\n", 2, false, false}));
  EXPECT_EQ(output.total_lines, 3u);
  EXPECT_EQ(output.total_matched_lines, 3u);
  EXPECT_FALSE(output.truncated);
}

TEST(GrepCollector, ContextLinesAndPathsOutsideTheRoot) {
  QueryCollector collector("/w/sub/", GrepLimits{}, GrepSearchMode::Content, GrepSortOrder::None);
  collector.accept(JsonBegin{"/w/sub/a", std::nullopt});
  collector.accept(context_record("/w/sub/a", 1, "before\n"));
  collector.accept(match_record("/w/sub/a", 2, "hit\n", {kSub}));
  collector.accept(JsonBegin{"/w/subway/b", std::nullopt});  // a sibling, not a child
  collector.accept(match_record("/w/subway/b", 1, "hit\n", {kSub}));
  collector.accept(match_record("", 1, "hit\n", {kSub}));
  collector.accept(match_record("/w/sub/bin", 1, "\xFF\xFE\n", {kSub}));  // not text
  auto output = collector.finish();
  ASSERT_EQ(output.by_file.size(), 1u);
  EXPECT_EQ(output.by_file[0].file, "a");
  EXPECT_EQ(*output.by_file[0].lines,
            (std::vector<LineResult>{{"before\n", 1, true, false}, {"hit\n", 2, false, false}}));
  EXPECT_EQ(output.total_lines, 2u);
  EXPECT_EQ(output.total_matched_lines, 1u);
}

TEST(GrepCollector, MaxResultsStopsAndTruncates) {
  QueryCollector collector("/w", GrepLimits{.max_matched_lines = 5}, GrepSearchMode::Content, GrepSortOrder::None);
  std::vector<SinkFlow> flows;
  for (int i = 1; i <= 5; ++i) flows.push_back(collector.accept(match_record("/w/a", i, "x\n", {kSub})));
  EXPECT_EQ(flows, (std::vector<SinkFlow>{SinkFlow::Continue, SinkFlow::Continue, SinkFlow::Continue,
                                          SinkFlow::Continue, SinkFlow::Stop}));
  EXPECT_TRUE(collector.is_full());
  EXPECT_EQ(collector.accept(match_record("/w/a", 6, "x\n", {kSub})), SinkFlow::Stop);
  EXPECT_EQ(collector.accept(JsonBegin{"/w/b", std::nullopt}), SinkFlow::Stop);
  auto output = collector.finish();
  EXPECT_EQ(output.total_matched_lines, 5u);
  EXPECT_TRUE(output.truncated);
}

TEST(GrepCollector, CountAndFilesOnlyModes) {
  QueryCollector count("/w", GrepLimits{}, GrepSearchMode::Count, GrepSortOrder::None);
  count.accept(JsonBegin{"/w/a", std::nullopt});
  count.accept(match_record("/w/a", 1, "x x x\n", {{"x", 0, 1}, {"x", 2, 3}, {"x", 4, 5}}));
  count.accept(match_record("/w/a", 2, "\xFF\n"));  // no submatches, not text: still one
  count.accept(context_record("/w/a", 3, "ctx\n"));
  auto counted = count.finish();
  ASSERT_EQ(counted.by_file.size(), 1u);
  EXPECT_EQ(counted.by_file[0].count, 4u);
  EXPECT_FALSE(counted.by_file[0].lines.has_value());
  EXPECT_EQ(counted.total_lines, 0u);
  EXPECT_EQ(counted.total_matched_lines, 0u);

  QueryCollector files("/w", GrepLimits{.max_files = 2}, GrepSearchMode::FilesOnly, GrepSortOrder::None);
  EXPECT_EQ(files.accept(JsonBegin{"/w/a", std::nullopt}), SinkFlow::Continue);
  files.accept(match_record("/w/a", 1, "x\n", {kSub}));
  EXPECT_EQ(files.accept(JsonBegin{"/w/b", std::nullopt}), SinkFlow::Stop);
  auto listed = files.finish();
  ASSERT_EQ(listed.by_file.size(), 2u);
  for (const auto& file : listed.by_file) {
    EXPECT_FALSE(file.lines.has_value());
    EXPECT_FALSE(file.count.has_value());
  }
  EXPECT_EQ(listed.total_lines, 0u);
  EXPECT_TRUE(listed.truncated);
}

TEST(GrepCollector, SortModifiedPutsNewestFirstAndUnknownLast) {
  auto stat_at = [](time_t seconds) {
    struct stat st{};
    st.st_mtim.tv_sec = seconds;
    return st;
  };
  QueryCollector collector("/w", GrepLimits{}, GrepSearchMode::FilesOnly, GrepSortOrder::Modified);
  collector.accept(JsonBegin{"/w/unknown", std::nullopt});
  collector.accept(JsonBegin{"/w/old", stat_at(1000)});
  collector.accept(JsonBegin{"/w/new", stat_at(3000)});
  collector.accept(JsonBegin{"/w/before_epoch", stat_at(-5)});
  collector.accept(JsonBegin{"/w/mid", stat_at(2000)});
  auto output = collector.finish();
  ASSERT_EQ(output.by_file.size(), 5u);
  EXPECT_EQ(output.by_file[0].file, "new");
  EXPECT_EQ(output.by_file[1].file, "mid");
  EXPECT_EQ(output.by_file[2].file, "old");
  std::set<std::string> last{output.by_file[3].file, output.by_file[4].file};
  EXPECT_EQ(last, (std::set<std::string>{"unknown", "before_epoch"}));
}

TEST(GrepCollector, SortAndModeTexts) {
  EXPECT_EQ(parse_sort_order(std::nullopt), GrepSortOrder::None);
  EXPECT_EQ(parse_sort_order("none"), GrepSortOrder::None);
  EXPECT_EQ(parse_sort_order("created"), GrepSortOrder::Created);
  EXPECT_EQ(parse_sort_order("Modified").error(), "invalid sort order");
  EXPECT_EQ(parse_search_mode(std::nullopt), GrepSearchMode::Content);
  EXPECT_EQ(parse_search_mode("files_only"), GrepSearchMode::FilesOnly);
  EXPECT_EQ(parse_search_mode("").error(), "invalid search mode '', expected 'content', 'count', or 'files_only'");
  EXPECT_EQ(parse_search_mode("files").error(),
            "invalid search mode 'files', expected 'content', 'count', or 'files_only'");
}

TEST(GrepStreamSink, CountsSubmatchesAgainstTheLimit) {
  std::vector<StreamedMatch> delivered;
  GrepStreamSink sink(
      [&](StreamedMatch m) {
        delivered.push_back(std::move(m));
        return true;
      },
      1);
  EXPECT_EQ(sink.accept(match_record("/w/a", 3, "a a a\n", {{"a", 0, 1}, {"a", 2, 3}, {"a", 4, 5}})),
            SinkFlow::Stop);
  EXPECT_TRUE(sink.is_full());
  EXPECT_EQ(sink.accept(match_record("/w/a", 4, "a\n", {{"a", 0, 1}})), SinkFlow::Stop);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], (StreamedMatch{"match", "/w/a", "a a a\n", 3, 0, {{"a", 0, 1}, {"a", 2, 3}, {"a", 4, 5}}}));
}

TEST(GrepStreamSink, ContextSkippedRecordsAndRefusal) {
  std::vector<std::string> types;
  bool accept = true;
  GrepStreamSink sink(
      [&](StreamedMatch m) {
        if (!accept) return false;
        types.push_back(m.type);
        return true;
      },
      10);
  EXPECT_FALSE(sink.wants_begin_end());
  EXPECT_EQ(sink.accept(context_record("/w/a", 1, "ctx\n")), SinkFlow::Continue);
  EXPECT_EQ(sink.accept(match_record("/w/a", 2, "\xFF\n", {kSub})), SinkFlow::Continue);  // not text: skipped
  EXPECT_EQ(sink.accept(match_record("/w/a", 3, "x\n", {kSub})), SinkFlow::Continue);
  accept = false;
  EXPECT_EQ(sink.accept(match_record("/w/a", 4, "x\n", {kSub})), SinkFlow::Stop);
  EXPECT_EQ(types, (std::vector<std::string>{"context", "match"}));
  EXPECT_FALSE(sink.is_full());
}

}  // namespace
}  // namespace varno
