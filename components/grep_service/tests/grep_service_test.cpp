#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "grep_test_support.hpp"
#include "test_support/rg_peer.hpp"
#include "grep_service/grep_service.hpp"
#include "index_query/verify_candidates.hpp"
#include "index_query/search_matcher.hpp"

namespace varno {
namespace {

using namespace std::chrono_literals;
using testing::RecordingEvents;

// A workspace whose search is scripted by the test.
class FakeWorkspace : public GrepWorkspace {
 public:
  using Search = std::function<std::expected<bool, QueryError>(const std::string&, const QueryOptions&, RecordTarget&)>;

  FakeWorkspace(std::string root, Search search = {}) : root_(std::move(root)), search_(std::move(search)) {}

  const std::string& root() const override { return root_; }
  std::expected<bool, QueryError> search(const std::string& query, const QueryOptions& options,
                                         RecordTarget& target) override {
    {
      std::lock_guard lock(mutex_);
      searches.push_back(query);
      last_options = options;
    }
    if (search_) return search_(query, options, target);
    target.accept(JsonBegin{root_ + "/file.txt", std::nullopt});
    target.accept(testing::match_record(root_ + "/file.txt", 1, query + "\n", {{query, 0, query.size()}}));
    return target.is_full();
  }
  WorkspaceIndexStatus status() override { return no_index_status(root_, 7, 0, std::nullopt); }
  std::optional<WorkspaceChanges> pending_changes() override { return pending; }
  std::optional<std::string> branch_name() override { return branch; }
  void refresh() override { ++refreshes; }
  void file_event(WorkspaceChangeKind kind, const std::string& path) override { events.emplace_back(kind, path); }

  std::mutex mutex_;
  std::vector<std::string> searches;
  QueryOptions last_options;
  std::optional<WorkspaceChanges> pending;
  std::optional<std::string> branch;
  int refreshes = 0;
  std::vector<std::pair<WorkspaceChangeKind, std::string>> events;

 private:
  std::string root_;
  Search search_;
};

struct Client {
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  GrepService service{events, 300ms};
  std::vector<std::shared_ptr<FakeWorkspace>> workspaces;

  explicit Client(std::vector<std::shared_ptr<FakeWorkspace>> list) : workspaces(std::move(list)) {
    service.set_workspaces({workspaces.begin(), workspaces.end()});
  }
};

TEST(GrepOptions, DefaultsAndContext) {
  const QueryOptions defaults = query_options_from({});
  EXPECT_EQ(debug_string(defaults), debug_string(QueryOptions{}));
  EXPECT_TRUE(defaults.literal);
  EXPECT_EQ(defaults.max_lines, 100u);

  GrepSearchOptions both;
  both.context = 3;
  both.context_before = 1;
  both.context_after = 9;
  EXPECT_EQ(query_options_from(both).context_before, 3u);
  EXPECT_EQ(query_options_from(both).context_after, 3u);

  GrepSearchOptions one_sided;
  one_sided.context_before = 5;
  one_sided.literal = false;
  one_sided.max_lines_per_file = 7;
  one_sided.path = "src";
  const auto converted = query_options_from(one_sided);
  EXPECT_EQ(converted.context_before, 5u);
  EXPECT_EQ(converted.context_after, 0u);
  EXPECT_FALSE(converted.literal);
  EXPECT_EQ(converted.max_lines, 7u);
  EXPECT_EQ(converted.filter_path, "src");
}

TEST(GrepOptions, WorkspaceMatchingAndPathFilter) {
  const std::vector<std::string> roots{"/w", "/w/sub", "/x/"};
  struct Case {
    const char* path;
    std::optional<std::size_t> workspace;
  };
  for (const auto& c : std::vector<Case>{{"/w", 0},
                                         {"/w/a/b", 0},
                                         {"/w/sub/x", 0},  // first match wins, not the longest
                                         {"/w2", std::nullopt},
                                         {"/x/y", 2},
                                         {"/elsewhere", std::nullopt}}) {
    EXPECT_EQ(find_workspace(roots, c.path), c.workspace) << c.path;
  }
  struct Filter {
    std::optional<std::string> filter;
    const char* requested;
    bool skipped;
  };
  for (const auto& c : std::vector<Filter>{{std::nullopt, "/w", false},
                                           {"", "/w", false},
                                           {"src", "/w", false},
                                           {"/w/src", "/w", false},
                                           {"/w", "/w/src", false},
                                           {"/other", "/w", true},
                                           {"/wx", "/w", true}}) {
    EXPECT_EQ(filter_skips(c.filter, c.requested), c.skipped) << c.filter.value_or("-") << " " << c.requested;
  }
}

TEST(GrepQuery, EmptyListAndUnknownPaths) {
  Client client({std::make_shared<FakeWorkspace>("/w")});
  client.service.last_unsupported_reason().set("timeout");
  auto empty = client.service.query({}, "x", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(client.service.last_unsupported_reason().take(), "no_overlap");

  auto unknown = client.service.query({"/w/a", "/elsewhere"}, "x", {});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
  EXPECT_EQ(client.workspaces[0]->searches.size(), 1u);  // /w/a was searched first
  EXPECT_EQ(client.service.last_unsupported_reason().take(), "no_index");
  EXPECT_EQ(client.events->errors(), (std::vector<std::string>{"no index found for '/elsewhere'"}));

  GrepSearchOptions other;
  other.path = "/other";
  EXPECT_FALSE(client.service.query({"/w"}, "x", other)->has_value());
  EXPECT_EQ(client.service.last_unsupported_reason().take(), "no_overlap");
}

TEST(GrepQuery, SortAndModeAreCheckedFirstAndLeaveTheReason) {
  Client client({std::make_shared<FakeWorkspace>("/w")});
  client.service.last_unsupported_reason().set("timeout");
  GrepSearchOptions both;
  both.sort = "Modified";
  both.mode = "bogus";
  EXPECT_EQ(client.service.query({"/w"}, "x", both).error(), "invalid sort order");
  both.sort = "none";
  EXPECT_EQ(client.service.query({"/w"}, "x", both).error(),
            "invalid search mode 'bogus', expected 'content', 'count', or 'files_only'");
  EXPECT_EQ(client.service.last_unsupported_reason().take(), "timeout");
  EXPECT_TRUE(client.workspaces[0]->searches.empty());
}

TEST(GrepQuery, ResultsPerRequestedPath) {
  Client client({std::make_shared<FakeWorkspace>("/w"), std::make_shared<FakeWorkspace>("/w/sub")});
  client.service.last_unsupported_reason().set("index_busy");
  auto result = client.service.query({"/w", "/w/sub", "/w"}, "needle", {});
  ASSERT_TRUE(result.has_value() && result->has_value());
  const auto& map = **result;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(client.workspaces[0]->searches.size(), 3u);  // /w/sub belongs to /w, listed first
  EXPECT_TRUE(client.workspaces[1]->searches.empty());
  ASSERT_EQ(map.at("/w").by_file.size(), 1u);
  EXPECT_EQ(map.at("/w").by_file[0].file, "file.txt");
  EXPECT_EQ(map.at("/w").by_file[0].lines->at(0).content, "needle\n");
  EXPECT_TRUE(map.at("/w/sub").by_file.empty());  // /w/file.txt is outside /w/sub
  EXPECT_EQ(client.service.last_unsupported_reason().take(), std::nullopt);
}

TEST(GrepQuery, FailuresBecomeReasons) {
  struct Case {
    FakeWorkspace::Search search;
    const char* reason;
    bool traced;  // logged through trace instead of error
  };
  auto failing = [](QueryError error) {
    return [error](const std::string&, const QueryOptions&, RecordTarget&) -> std::expected<bool, QueryError> {
      return std::unexpected(error);
    };
  };
  // The slow search runs until its caller has timed out, however late the
  // machine lets either of them run.
  auto released = std::make_shared<std::atomic<bool>>(false);
  const auto release = [released] { *released = true; };
  const std::vector<Case> cases{
      {failing(QueryError::no_index()), "index_no_snapshot", true},
      {failing(QueryError::busy()), "index_busy", true},
      {failing(QueryError::unsupported()), "unsupported_shape", false},
      {failing(QueryError::too_many_case_permutations()), "unsupported_shape", false},
      {failing(QueryError::regex(ErrorCause::from_message("bad"))), "unsupported_shape", false},
      {failing(QueryError::index(ErrorCause::from_message("broken"))), "exec_failure", false},
      {[](const std::string&, const QueryOptions&, RecordTarget&) -> std::expected<bool, QueryError> {
         throw std::runtime_error("boom");
       },
       "exec_failure", false},
      {[released](const std::string&, const QueryOptions&, RecordTarget&) -> std::expected<bool, QueryError> {
         const auto limit = std::chrono::steady_clock::now() + 60s;
         while (!*released && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
         return false;
       },
       "timeout", false},
  };
  for (const auto& c : cases) {
    *released = false;
    Client client({std::make_shared<FakeWorkspace>("/w", c.search)});
    auto result = client.service.query({"/w"}, "x", {});
    release();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(client.service.last_unsupported_reason().take(), c.reason);
    if (c.traced) {
      ASSERT_EQ(client.events->traces().size(), 1u);
      EXPECT_TRUE(client.events->traces()[0].starts_with("native grep unavailable ("));
      EXPECT_TRUE(client.events->errors().empty());
    } else {
      ASSERT_EQ(client.events->errors().size(), 1u) << c.reason;
    }
  }
  *released = false;
  Client timed({std::make_shared<FakeWorkspace>("/w", cases.back().search)});
  timed.service.query({"/w"}, "x", {});
  release();
  EXPECT_EQ(timed.events->errors(), (std::vector<std::string>{"timed out"}));
}

TEST(GrepQueryWithCallback, LimitOutsidePathsAndFailures) {
  Client client({std::make_shared<FakeWorkspace>("/w")});
  std::vector<StreamedMatch> got;
  auto deliver = [&](StreamedMatch m) {
    got.push_back(std::move(m));
    return true;
  };
  GrepSearchOptions one;
  one.max_results = 1;
  EXPECT_EQ(client.service.query_with_callback("/w", "abc", one, deliver), true);
  EXPECT_EQ(client.service.query_with_callback("/w", "abc", {}, deliver), false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/w/file.txt");

  client.service.last_unsupported_reason().set("timeout");
  EXPECT_EQ(client.service.query_with_callback("/elsewhere", "abc", {}, deliver), std::nullopt);
  GrepSearchOptions other;
  other.path = "/other";
  EXPECT_EQ(client.service.query_with_callback("/w", "abc", other, deliver), std::nullopt);
  EXPECT_EQ(client.service.last_unsupported_reason().take(), "timeout");

  Client busy({std::make_shared<FakeWorkspace>(
      "/w", [](const std::string&, const QueryOptions&, RecordTarget&) -> std::expected<bool, QueryError> {
        return std::unexpected(QueryError::busy());
      })});
  EXPECT_EQ(busy.service.query_with_callback("/w", "abc", {}, deliver), std::nullopt);
  EXPECT_EQ(busy.service.last_unsupported_reason().take(), std::nullopt);
}

// A search held until the test releases it (after its caller has timed
// out), which then offers one late record and notes whether it was told to
// stop.
struct HeldSearch {
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

  FakeWorkspace::Search search() const {
    return [released = released, finished = finished, stopped = stopped](
               const std::string&, const QueryOptions&, RecordTarget& target) -> std::expected<bool, QueryError> {
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (!*released && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
      const SinkFlow late = target.accept(testing::match_record("/w/late.txt", 1, "x\n", {{"x", 0, 1}}));
      *stopped = target.is_full() && late == SinkFlow::Stop;
      *finished = true;
      return false;
    };
  }

  // Releases the search and waits for it to end (a loaded machine may start
  // it late); true when it was told to stop.
  bool release_and_wait() const {
    *released = true;
    for (int i = 0; i < 3000 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished->load());
    return stopped->load();
  }
};

// A search that outlives the deadline delivers nothing more once the caller
// has been told it timed out, and is asked to stop.
TEST(GrepQueryWithCallback, NoRecordsAfterTheDeadline) {
  HeldSearch held;
  Client client({std::make_shared<FakeWorkspace>("/w", held.search())});
  auto delivered = std::make_shared<std::atomic<int>>(0);
  auto deliver = [delivered](StreamedMatch) {
    ++*delivered;
    return true;
  };
  EXPECT_EQ(client.service.query_with_callback("/w", "x", {}, deliver), std::nullopt);
  EXPECT_EQ(client.events->errors(), (std::vector<std::string>{"timed out"}));
  EXPECT_TRUE(held.release_and_wait());
  EXPECT_EQ(delivered->load(), 0);
}

// A query that outlives the deadline answers "timeout", and the search that
// goes on is asked to stop.
TEST(GrepQuery, TheSearchStopsAfterTheDeadline) {
  HeldSearch held;
  Client client({std::make_shared<FakeWorkspace>("/w", held.search())});
  auto answer = client.service.query({"/w"}, "x", {});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(client.service.last_unsupported_reason().take(), "timeout");
  EXPECT_TRUE(held.release_and_wait());
}

TEST(GrepTrackedState, StatusLinesAndBranch) {
  auto a = std::make_shared<FakeWorkspace>("/a");
  a->pending = WorkspaceChanges{{"b.txt", WorkspaceChangeKind::Created},
                                {"a.txt", WorkspaceChangeKind::Modified},
                                {"c/d.txt", WorkspaceChangeKind::Deleted}};
  a->branch = "main";
  auto clean = std::make_shared<FakeWorkspace>("/clean");
  clean->pending = WorkspaceChanges{};
  auto none = std::make_shared<FakeWorkspace>("/none");
  auto bad = std::make_shared<FakeWorkspace>("/bad\xFF");
  Client client({a, clean, none, bad});
  auto states = client.service.tracked_state();
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(states->size(), 3u);
  EXPECT_EQ(states->at("/a"), (TrackedState{" M a.txt\n A b.txt\n D c/d.txt\n", "main"}));
  EXPECT_EQ(states->at("/clean"), (TrackedState{"", std::nullopt}));
  EXPECT_EQ(states->at("/none"), (TrackedState{std::nullopt, std::nullopt}));
}

TEST(GrepStatus, NoIndexStatesAndRouting) {
  EXPECT_EQ(no_index_status("/w", 7, 0, std::nullopt).no_index_reason, "pending");
  const auto large = no_index_status("/w", 1, 123456789, "in_progress");
  EXPECT_EQ(large.no_index_reason, "too_large");
  EXPECT_EQ(large.no_index_size, 123456789.0);
  EXPECT_EQ(large.bootstrap, "in_progress");
  EXPECT_FALSE(no_index_status("/w", 3, 5, std::nullopt).no_index_size.has_value());
  EXPECT_EQ(no_index_status("/w\xFF", 0, 0, std::nullopt).workspace_path, "<unknown>");

  auto w = std::make_shared<FakeWorkspace>("/w");
  auto sub = std::make_shared<FakeWorkspace>("/w/sub");
  Client client({w, sub});
  EXPECT_EQ(client.service.workspace_statuses().size(), 2u);
  client.service.file_event(WorkspaceChangeKind::Modified, "/w/sub/a");
  client.service.file_event(WorkspaceChangeKind::Deleted, "/nowhere/a");
  client.service.warmup();
  EXPECT_EQ(w->events.size(), 1u);
  EXPECT_TRUE(sub->events.empty());
  EXPECT_EQ(w->refreshes + sub->refreshes, 2);

  auto taken = client.service.take_workspaces();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(client.service.workspace_statuses().empty());
  EXPECT_FALSE(client.service.query({"/w"}, "x", {})->has_value());
  EXPECT_EQ(client.service.last_unsupported_reason().take(), "no_index");
}

// A workspace without an index: verifies every file under its root, so the
// collection can be compared with the command-line searcher's answers.
class ScanWorkspace : public FakeWorkspace {
 public:
  explicit ScanWorkspace(std::string root) : FakeWorkspace(std::move(root)) {}
  std::expected<bool, QueryError> search(const std::string& query, const QueryOptions& options,
                                         RecordTarget& target) override {
    auto matcher = build_search_matcher(query, options);
    if (!matcher) return std::unexpected(QueryError::regex(matcher.error()));
    SearchContext context;
    context.sink = SinkConfig{.max_lines = options.max_lines, .begin_end_for_every_file = false, .target = &target};
    context.matcher = &*matcher;
    context.searcher = SearcherConfig{options.context_before, options.context_after};
    context.root = root();
    VerifyWorker worker(context);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(root()).string());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (verify_candidate(context, worker, file) == VerifyFlow::Stop) break;
    }
    return target.is_full();
  }
};

class GrepAgainstRg : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) / ("grep_rg_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    testing::write_file(root_ / "a.txt", "foo bar\nFoo baz\nfoobar\nnothing\nfoo foo foo\n");
    testing::write_file(root_ / "src/b.c", "int foo(void);\n// FOO\nint xfoo = 1;\nvoid bar(void) { foo(); }\n");
    testing::write_file(root_ / "src/deep/c.md", "# Fóo\nfóo and foo\nno match here\nfoo\n");
    testing::write_file(root_ / "none.txt", "nothing to see\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  using Lines = std::map<std::string, std::vector<LineResult>>;

  Lines expected(const std::string& pattern, const QueryOptions& options) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    Lines lines;
    for (const auto& rec : testing::rg_records(pattern, options, files)) {
      lines[std::filesystem::path(rec.path).lexically_relative(root_).string()].push_back(
          {rec.lines, static_cast<std::uint32_t>(rec.line_number), rec.kind == "context", false});
    }
    return lines;
  }

  std::filesystem::path root_;
};

TEST_F(GrepAgainstRg, CollectedLinesEqualTheSearchersLines) {
  Client client({std::make_shared<ScanWorkspace>(root_.string())});
  struct Case {
    const char* pattern;
    GrepSearchOptions options;
  };
  auto opts = [](auto&& set) {
    GrepSearchOptions o;
    set(o);
    return o;
  };
  const std::vector<Case> cases{
      {"foo", {}},
      {"foo", opts([](auto& o) { o.case_insensitive = true; })},
      {"foo", opts([](auto& o) { o.whole_word = true; })},
      {"(foo|fóo) and \\w+", opts([](auto& o) { o.literal = false; })},
      {"^int \\w+", opts([](auto& o) { o.literal = false; })},
      {"fóo", opts([](auto& o) { o.case_insensitive = true; })},
      {"foo", opts([](auto& o) { o.max_lines_per_file = 1; })},
      {"bar", opts([](auto& o) { o.context = 1; })},
      {"foo.", {}},  // literal: the dot is no wildcard
  };
  for (const auto& c : cases) {
    auto result = client.service.query({root_.string()}, c.pattern, c.options);
    ASSERT_TRUE(result.has_value() && result->has_value()) << c.pattern;
    Lines got;
    for (const auto& file : (*result)->at(root_.string()).by_file) got[file.file] = *file.lines;
    EXPECT_EQ(got, expected(c.pattern, query_options_from(c.options))) << c.pattern;
  }
}

TEST_F(GrepAgainstRg, MaxResultsKeepsASubsetOfTheSearchersLines) {
  Client client({std::make_shared<ScanWorkspace>(root_.string())});
  GrepSearchOptions options;
  options.max_results = 3;
  auto result = client.service.query({root_.string()}, "foo", options);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const auto& output = (*result)->at(root_.string());
  EXPECT_TRUE(output.truncated);
  EXPECT_EQ(output.total_matched_lines, 3u);
  const auto all = expected("foo", query_options_from({}));
  std::size_t lines = 0;
  for (const auto& file : output.by_file) {
    for (const auto& line : *file.lines) {
      ++lines;
      EXPECT_NE(std::find(all.at(file.file).begin(), all.at(file.file).end(), line), all.at(file.file).end());
    }
  }
  EXPECT_EQ(lines, 3u);
}

}  // namespace
}  // namespace varno
