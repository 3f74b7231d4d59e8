#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "manager_test_support.hpp"
#include "test_support/rg_peer.hpp"
#include "index_manager/bootstrap.hpp"
#include "index_manager/query_entry.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::ManagerHarness;
using testing::sh;
using testing::shell_quote;

struct Results final : QueryResults {
  testing::CollectingTarget records{false};
  std::vector<std::pair<std::string, bool>> listed;  // path, has metadata
  bool wants_begin_end() const override { return false; }
  SinkFlow accept(const JsonMessage& message) override { return records.accept(message); }
  bool is_full() const override { return records.is_full(); }
  SinkFlow accept_listed_file(const std::string& rel, const fs::path&, const std::optional<struct stat>& md) override {
    listed.emplace_back(rel, md.has_value());
    return SinkFlow::Continue;
  }
  std::set<std::string> matched_paths() const {
    std::set<std::string> out;
    for (const auto& r : records.records()) out.insert(r.path);
    return out;
  }
};

class IndexSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "a needle here\n");
    repo.write("src/b.c", "int needle = 1;\nint other;\n");
    repo.write("src/deep/c.c", "no match\n");
    repo.write("docs/d.md", "needle in docs\n");
    repo.commit_all();
    repo.write("src/deep/c.c", "now a needle too\n");  // changed in the worktree
    repo.write("new.txt", "untracked needle\n");
    harness = std::make_unique<ManagerHarness>(repo.root());
    ASSERT_TRUE(bootstrap(*harness->manager)) << harness->sink->dump();
  }
  std::expected<void, QueryError> search(std::string_view query, const QueryOptions& options, Results& results) {
    auto read = harness->manager->current.try_read();
    EXPECT_EQ(read.outcome, IndexLock::TryRead::Acquired);
    tbb::task_arena pool(4);
    return run_index_query(*read.guard->get(), query, options, results, pool);
  }
  std::set<std::string> rg_files(const std::string& args) {
    std::set<std::string> out;
    std::istringstream lines(sh("cd " + shell_quote(repo.root().string()) + " && rg -l " + args, true));
    std::string line;
    while (std::getline(lines, line)) out.insert((repo.root() / line).string());
    return out;
  }

  GitRepo repo;
  std::unique_ptr<ManagerHarness> harness;
};

TEST_F(IndexSearch, MatchesAgreeWithRipgrepOverTheWorktree) {
  for (const auto& [query, literal] : std::vector<std::pair<std::string, bool>>{{"needle", true}, {"ne+dle", false}}) {
    Results results;
    QueryOptions options;
    options.literal = literal;
    ASSERT_TRUE(search(query, options, results)) << query;
    EXPECT_EQ(results.matched_paths(), rg_files(shell_quote(query))) << query;
  }
}

TEST_F(IndexSearch, FilterPathRestrictsOrNamesOneFile) {
  QueryOptions options;
  Results in_dir;
  options.filter_path = "src";
  ASSERT_TRUE(search("needle", options, in_dir));
  EXPECT_EQ(in_dir.matched_paths(), rg_files("needle src"));

  // One file: answered without the planner (".*" places no restriction) and
  // without the excludes.
  Results one;
  options.literal = false;
  options.filter_path = (repo.root() / "src/b.c").string();
  options.excludes = {"*.c"};
  ASSERT_TRUE(search(".*", options, one));
  EXPECT_EQ(one.matched_paths(), (std::set<std::string>{(repo.root() / "src/b.c").string()}));

  // Outside the workspace: no restriction, and no shortcut either.
  Results outside;
  options.filter_path = "/usr/include/stdio.h";
  options.excludes.clear();
  auto answer = search(".*", options, outside);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), QueryError::Kind::Unsupported);
  options.literal = true;
  ASSERT_TRUE(search("needle", options, outside));
  EXPECT_EQ(outside.matched_paths(), rg_files("needle"));
}

TEST_F(IndexSearch, EmptyQueryListsSelectedFiles) {
  QueryOptions options;
  Results none;
  auto answer = search("", options, none);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), QueryError::Kind::Unsupported);

  Results listed;
  options.includes = {"*.c"};
  options.excludes = {"src/deep/**"};
  ASSERT_TRUE(search("", options, listed));
  EXPECT_EQ(listed.listed, (std::vector<std::pair<std::string, bool>>{{"src/b.c", true}}));
  EXPECT_TRUE(listed.records.messages.empty());
}

TEST_F(IndexSearch, BadPatternsAndGlobsAreIndexErrors) {
  QueryOptions options;
  options.literal = false;
  Results results;
  auto answer = search("a(b", options, results);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), QueryError::Kind::Index);
  options.literal = true;
  options.includes = {"a{b"};
  answer = search("needle", options, results);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), QueryError::Kind::Index);
}

}  // namespace
}  // namespace varno
