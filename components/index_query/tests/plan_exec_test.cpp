#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/log_dispatch.hpp"
#include "test_support/index_test_util.hpp"
#include "ngram_index/disk_index.hpp"
#include "ngram_index/index_writer.hpp"
#include "ngram_index/ngram.hpp"
#include "index_query/plan_exec.hpp"
#include "plan_exec_fake_index.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using test::CountingList;
using test::Docs;
using test::FakeIndex;

QueryNode ngrams(std::vector<std::uint32_t> hashes) { return QueryNode::ngrams(std::move(hashes)); }
QueryNode all_of(std::vector<QueryNode> children) { return QueryNode::conjunction(std::move(children)); }
QueryNode any_of(std::vector<QueryNode> children) { return QueryNode::disjunction(std::move(children)); }

PlanCandidates run(const QueryNode& node, const DiskIndex& index) {
  auto result = execute_plan(node, index);
  EXPECT_TRUE(result) << result.error().to_string();
  return result ? *result : PlanCandidates{};
}

TEST(PlanExecution, NodeKinds) {
  FakeIndex index;
  index.lists = {{1, {1, 3, 5, 7}}, {2, {3, 4, 7}}, {3, {2, 9}}, {4, {1, 2, 10}}, {5, {}}};

  struct Case {
    const char* name;
    QueryNode plan;
    PlanCandidates expected;
  };
  const std::vector<Case> cases = {
      {"All at the root is unrestricted", QueryNode::all(), PlanCandidates::all()},
      {"Nothing is empty, not unrestricted", QueryNode::nothing(), PlanCandidates::of({})},
      {"Ngrams intersect", ngrams({1, 2}), PlanCandidates::of({3, 7})},
      {"Ngrams without hashes", ngrams({}), PlanCandidates::of({})},
      {"Ngrams with an unknown hash", ngrams({1, 99}), PlanCandidates::of({})},
      {"And with All is its other child", all_of({ngrams({1}), QueryNode::all()}), PlanCandidates::of({1, 3, 5, 7})},
      {"And intersects", all_of({ngrams({1}), ngrams({2})}), PlanCandidates::of({3, 7})},
      {"And of only All restricts nothing", all_of({QueryNode::all(), QueryNode::all()}), PlanCandidates::all()},
      {"Or unites", any_of({ngrams({3}), ngrams({4})}), PlanCandidates::of({1, 2, 9, 10})},
      {"Or of empties", any_of({ngrams({5}), QueryNode::nothing()}), PlanCandidates::of({})},
      {"Or with an unrestricted branch is unrestricted", any_of({QueryNode::all(), ngrams({3})}),
       PlanCandidates::all()},
      {"Or with an unrestricted And", any_of({ngrams({3}), all_of({QueryNode::all()})}), PlanCandidates::all()},
      {"Or of three with overlaps",
       any_of({ngrams({2}), ngrams({1}), ngrams({4}), QueryNode::nothing()}),
       PlanCandidates::of({1, 2, 3, 4, 5, 7, 10})},
      {"nested", all_of({any_of({ngrams({1}), ngrams({3})}), any_of({ngrams({2}), ngrams({4})})}),
       PlanCandidates::of({1, 2, 3, 7})},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.plan, index), c.expected) << c.name;
}

TEST(PlanExecution, EmptyListStopsLookups) {
  FakeIndex index;
  index.lists = {{1, {1, 2}}, {3, {1}}};
  EXPECT_EQ(run(ngrams({1, 2, 3}), index), PlanCandidates::of({}));
  EXPECT_EQ(index.looked_up, (std::vector<NgramKey>{1, 2}));

  // An And evaluates every child even after an empty one.
  index.looked_up.clear();
  EXPECT_EQ(run(all_of({ngrams({2}), ngrams({3})}), index), PlanCandidates::of({}));
  EXPECT_EQ(index.looked_up, (std::vector<NgramKey>{2, 3}));
}

TEST(PlanExecution, RepeatedHashIsReadOnce) {
  FakeIndex index;
  index.lists = {{1, {1, 2, 3, 4}}, {2, {2, 3}}, {3, {3, 4}}, {4, {9}}};
  const auto plan = any_of({ngrams({1, 2}), ngrams({1, 3}), all_of({ngrams({3}), ngrams({1})}), ngrams({4})});
  EXPECT_EQ(run(plan, index), PlanCandidates::of({2, 3, 4, 9}));
  EXPECT_EQ(index.looked_up, (std::vector<NgramKey>{1, 2, 3, 4}));
  EXPECT_EQ(*index.reads, 4u + 2 + 2 + 1);
}

TEST(PlanExecution, ErrorsPassThrough) {
  FakeIndex index;
  index.lists = {{1, {1, 2}}, {2, {2}}};
  index.failing = {7};
  const std::vector<QueryNode> plans = {
      ngrams({1, 7, 2}),
      all_of({ngrams({1}), ngrams({7}), ngrams({2})}),
      any_of({QueryNode::all(), ngrams({7})}),
      all_of({any_of({ngrams({2}), ngrams({7})})}),
  };
  for (const auto& plan : plans) {
    index.looked_up.clear();
    auto result = execute_plan(plan, index);
    ASSERT_FALSE(result) << to_string(plan);
    EXPECT_EQ(result.error().message(), "posting read failed");
    // Nothing after the failing lookup is evaluated.
    EXPECT_EQ(index.looked_up.back(), 7u) << to_string(plan);
  }
}

TEST(Intersection, ShortestFirstAndStopsEarly) {
  auto reads = std::make_shared<std::size_t>(0);
  auto list = [&](Docs values) -> PostingListPtr { return std::make_unique<CountingList>(std::move(values), reads); };

  Docs long_list(1000);
  std::iota(long_list.begin(), long_list.end(), 1);
  std::vector<PostingListPtr> lists;
  lists.push_back(list(long_list));
  lists.push_back(list({500}));
  EXPECT_EQ(intersect_sorted_posting_lists(std::move(lists)), Docs{500});

  // The shortest list is empty: the other two are never read.
  *reads = 0;
  lists.clear();
  lists.push_back(list({1, 2, 3}));
  lists.push_back(list({}));
  lists.push_back(list({2, 3}));
  EXPECT_EQ(intersect_sorted_posting_lists(std::move(lists)), Docs{});
  EXPECT_EQ(*reads, 0u);

  // An accumulator that empties leaves the longer lists unread.
  *reads = 0;
  lists.clear();
  lists.push_back(list({1, 2, 3, 4, 5, 6}));
  lists.push_back(list({7, 8}));
  lists.push_back(list({1, 9, 10}));
  EXPECT_EQ(intersect_sorted_posting_lists(std::move(lists)), Docs{});
  EXPECT_EQ(*reads, 5u);

  EXPECT_EQ(intersect_sorted_posting_lists({}), Docs{});
}

TEST(Intersection, GallopingSearch) {
  Docs values(1000);
  std::iota(values.begin(), values.end(), 1);
  EXPECT_EQ(gallop_to(values, 0, 500), 499u);
  EXPECT_EQ(gallop_to(values, 0, 1), 0u);
  EXPECT_EQ(gallop_to(values, 10, 5), 10u);  // never moves back
  EXPECT_EQ(gallop_to(values, 0, 2000), 1000u);
  EXPECT_EQ(gallop_to(values, 998, 1000), 999u);
  const Docs gaps = {2, 4, 8, 16, 32, 64};
  for (DocId target = 0; target <= 70; ++target)
    for (std::size_t from = 0; from < gaps.size(); ++from) {
      const auto expected = static_cast<std::size_t>(
          std::max(std::lower_bound(gaps.begin(), gaps.end(), target), gaps.begin() + static_cast<long>(from)) -
          gaps.begin());
      EXPECT_EQ(gallop_to(gaps, from, target), expected) << target << " from " << from;
    }
}

TEST(Intersection, MatchesSetIntersectionOnRandomLists) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const std::size_t count = 1 + rng() % 4;
    std::vector<std::set<DocId>> sets(count);
    for (auto& set : sets) {
      const std::size_t n = rng() % (round % 2 ? 400 : 20);
      const DocId range = 1 + rng() % 600;
      for (std::size_t i = 0; i < n; ++i) set.insert(rng() % range);
    }
    std::set<DocId> expected = sets[0];
    std::vector<PostingListPtr> lists;
    for (const auto& set : sets) {
      std::set<DocId> both;
      for (DocId d : expected)
        if (set.contains(d)) both.insert(d);
      expected = both;
      lists.push_back(std::make_unique<ArrayPostingList>(Docs(set.begin(), set.end())));
    }
    EXPECT_EQ(intersect_sorted_posting_lists(std::move(lists)), Docs(expected.begin(), expected.end()));
  }
}

// Collects DEBUG events of one target.
class CapturingDispatcher final : public base::log::Dispatcher {
 public:
  struct Event {
    std::string message;
    std::map<std::string, std::string> fields;
  };
  std::vector<Event> events;
  std::vector<std::string> spans;

  std::uint8_t max_level() const override { return static_cast<std::uint8_t>(base::log::Level::Trace); }
  bool enabled(base::log::Level, std::string_view target, base::log::SpanStack) const override {
    return target == "varno::query";
  }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return true; }
  void on_event(const base::log::EventView& event, base::log::SpanStack) override {
    Event e{std::string(event.message), {}};
    for (const auto& f : event.fields) e.fields[std::string(f.name)] = base::log::render_value(f.value);
    events.push_back(std::move(e));
  }
  void on_span_new(const base::log::SpanData& span, base::log::SpanStack) override { spans.push_back(span.name); }
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}
};

TEST(PlanExecution, DebugEventsAndSpans) {
  FakeIndex index;
  index.lists = {{1, {0, 4}}, {2, {4}}, {3, {5}}};
  index.paths = {{0, "src/a.c"}};
  auto capture = std::make_shared<CapturingDispatcher>();
  {
    base::log::DefaultGuard guard(capture);
    EXPECT_EQ(run(any_of({ngrams({1, 2}), ngrams({3})}), index), PlanCandidates::of({4, 5}));
    EXPECT_EQ(run(ngrams({1, 8, 2}), index), PlanCandidates::of({}));
  }
  ASSERT_GE(capture->events.size(), 4u);
  EXPECT_EQ(capture->events[0].message, "found documents in posting list for 1:\n\t[0] src/a.c\n\t[4] <MISSING>\n");
  EXPECT_EQ(capture->events[1].message, "found documents in posting list for 2:\n\t[4] <MISSING>\n");
  EXPECT_EQ(capture->events.back().message, "no documents found for ngram; skipping");
  EXPECT_EQ(capture->events.back().fields["ngram_hash"], "8");
  EXPECT_NE(std::find(capture->spans.begin(), capture->spans.end(), "intersect_sorted_posting_lists"),
            capture->spans.end());
  EXPECT_NE(std::find(capture->spans.begin(), capture->spans.end(), "union_sorted_posting_lists"),
            capture->spans.end());
}

// Real on-disk indexes: a base, and a segment chained on it that supersedes
// two of the base's documents.
TEST(PlanExecution, DiskBaseAndChainedSegment) {
  test::ScratchDir scratch;
  auto write = [&](const CommitSha& commit, const std::vector<std::string>& docs,
                   const std::map<NgramKey, Docs>& postings, std::optional<CommitSha> parent, Docs stale) {
    auto it = postings.begin();
    StreamingIndexInput in;
    in.output_dir = scratch.path();
    in.commit_sha = commit;
    in.commit_git_revision = 1;
    in.documents = docs;
    in.hasher_id = kSparseFreqId;
    in.parent_sha = parent;
    in.stale_doc_ids = stale;
    in.ngrams = [&](NgramKey& key, Docs& ids) -> std::expected<bool, IndexError> {
      if (it == postings.end()) return false;
      key = it->first;
      ids = it->second;
      ++it;
      return true;
    };
    auto path = serialize_streaming_with_parent(in);
    ASSERT_TRUE(path) << path.error().to_string();
  };
  write(test::sha(1), {"a", "b", "c", "d"}, {{10, {0, 1, 2, 3}}, {11, {1, 3}}, {12, {2}}}, std::nullopt, {});
  // The segment rewrites b and c: b keeps n-gram 10 only, c gains 11.
  write(test::sha(2), {"b", "c", "e"}, {{10, {0, 1, 2}}, {11, {1}}, {13, {2}}}, test::sha(1), {1, 2});

  auto base = deserialize_disk_index(DiskIndexPath(scratch.path(), test::sha(1)));
  ASSERT_TRUE(base) << base.error().to_string();
  EXPECT_EQ(run(all_of({ngrams({10, 11})}), **base), PlanCandidates::of({1, 3}));

  auto chain = deserialize_disk_index(DiskIndexPath(scratch.path(), test::sha(2)));
  ASSERT_TRUE(chain) << chain.error().to_string();
  // Chain numbering: a=0 d=3 from the base, then b=4 c=5 e=6.
  EXPECT_EQ(run(ngrams({10, 11}), **chain), PlanCandidates::of({3, 5}));
  EXPECT_EQ(run(ngrams({12}), **chain), PlanCandidates::of({}));
  EXPECT_EQ(run(any_of({ngrams({13}), ngrams({11})}), **chain), PlanCandidates::of({3, 5, 6}));
  EXPECT_EQ(run(all_of({ngrams({10}), any_of({ngrams({13}), ngrams({99})})}), **chain), PlanCandidates::of({6}));
}

}  // namespace
}  // namespace varno
