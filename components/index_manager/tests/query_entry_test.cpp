#include "index_manager/query_entry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "manager_test_support.hpp"
#include "index_manager/bootstrap.hpp"
#include "index_manager/file_event.hpp"
#include "index_manager/refresh.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;
using testing::ManagerHarness;

struct HeldJobs final : ManagerJobs {
  std::mutex mutex;
  std::vector<std::function<void()>> jobs;
  void spawn(std::function<void()> job) override {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
  }
};

// A query that lists every document of the index it is given.
IndexQuery listing_query(std::shared_ptr<IndexManager> manager, std::shared_ptr<std::size_t> seen = nullptr) {
  IndexQuery query;
  query.query = "needle";
  query.manager = std::move(manager);
  query.run = [seen](const Index& index) -> std::expected<void, QueryError> {
    std::size_t count = 0;
    auto documents = index.documents();
    while (auto document = documents->next()) {
      if (!index.document_path(document->first)) return std::unexpected(QueryError::unsupported());
      ++count;
    }
    if (seen) *seen = count;
    return {};
  };
  query.is_full = [] { return false; };
  return query;
}

class QueryEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "alpha needle\n");
    repo.write("b.txt", "beta\n");
    repo.commit_all();
    auto pool = std::make_shared<IndexWorkerPool>(2);
    ManagerConfig config;
    config.root = repo.root();
    manager = *IndexManager::create(std::move(config), pool, jobs,
                                    std::make_shared<InProcessBuilder>(pool, ignore::FileFilter::NoFilter, std::nullopt),
                                    sink);
  }
  // Held jobs hold the manager, which holds the job runner: drop them so
  // that the cycle ends with the test.
  void TearDown() override {
    std::lock_guard lock(jobs->mutex);
    jobs->jobs.clear();
  }
  GitRepo repo;
  std::shared_ptr<HeldJobs> jobs = std::make_shared<HeldJobs>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<IndexManager> manager;
};

TEST_F(QueryEntryTest, NoIndexBeforeTheFirstBootstrap) {
  auto answer = query_with_json_callback(listing_query(manager));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), QueryError::Kind::NoIndex);
}

TEST_F(QueryEntryTest, AnswersFromTheIndexAndReportsCompletion) {
  ASSERT_TRUE(bootstrap(*manager));
  auto seen = std::make_shared<std::size_t>(0);
  auto query = listing_query(manager, seen);
  query.options.case_insensitive = true;
  query.is_full = [] { return true; };
  auto answer = query_with_json_callback(std::move(query));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  EXPECT_EQ(*seen, 2u);
  EXPECT_TRUE(sink->has("query 'needle' (literal=true, case_insensitive=true)"));
  EXPECT_TRUE(sink->has("query 'needle' completed in "));

  // A failing search sends no completion message.
  sink->clear();
  auto failing = listing_query(manager);
  failing.run = [](const Index&) -> std::expected<void, QueryError> { return std::unexpected(QueryError::unsupported()); };
  auto failed = query_with_json_callback(std::move(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QueryError::Kind::Unsupported);
  EXPECT_FALSE(sink->has("completed in"));
}

TEST_F(QueryEntryTest, PendingWorkAnswersBusyAndQueuesOneRefresh) {
  ASSERT_TRUE(bootstrap(*manager));
  manager->pending.record("a.txt", FileEventKind::Modified);
  for (int i = 0; i < 2; ++i) {
    auto answer = query_with_json_callback(listing_query(manager));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), QueryError::Kind::Busy);
  }
  EXPECT_EQ(sink->count("query 'needle' is waiting on pending index work; returning busy"), 2u);
  ASSERT_EQ(jobs->jobs.size(), 1u);
  jobs->jobs.front()();  // the refresh
  EXPECT_FALSE(manager->refresh_queued.load());
  EXPECT_TRUE(query_with_json_callback(listing_query(manager)));
}

TEST_F(QueryEntryTest, WriterHoldingTheIndexAnswersBusyAtOnce) {
  ASSERT_TRUE(bootstrap(*manager));
  auto write = manager->current.write();
  auto answer = query_with_json_callback(listing_query(manager));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), QueryError::Kind::Busy);
  EXPECT_TRUE(jobs->jobs.empty());
  EXPECT_FALSE(sink->has("waiting on pending index work"));
}

TEST(FilterPath, ResolvedAgainstTheWorkspaceRoot) {
  GitRepo repo;
  repo.write("src/main.c", "int main;\n");
  const fs::path root = repo.root();
  fs::create_directory_symlink(root, root.parent_path() / (root.filename().string() + "-link"));
  const fs::path link = root.parent_path() / (root.filename().string() + "-link");
  struct Case {
    std::optional<std::string> filter;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", root},
      {"src", root / "src"},
      {"src/./main.c", root / "src/main.c"},
      {(root / "src").string(), root / "src"},
      {(root / "src/../src/main.c").string(), root / "src/main.c"},
      {(root / "..").string(), std::nullopt},
      {"../outside", std::nullopt},
      {(link / "src").string(), root / "src"},  // the same directory through a link
      {"/usr/include", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_filter_path(c.filter, root), c.expected) << c.filter.value_or("<none>");
  fs::remove(link);
}

// Queries keep answering while file events, refreshes, full resets and
// bootstraps replace the index: every answer is a result or busy.
TEST(QueryEntryStress, QueriesDuringBootstrapAndRefresh) {
  GitRepo repo;
  for (int i = 0; i < 20; ++i) repo.write("f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + " needle\n");
  repo.commit_all();
  ManagerLimits limits;
  limits.max_changed_paths = 8;
  ManagerHarness harness(repo.root(), limits);
  auto manager = harness.manager;
  ASSERT_TRUE(bootstrap(*manager)) << harness.sink->dump();

  FileEventRouting routing;
  routing.workspaces.push_back({manager, [](std::uint64_t) {}});
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> busy{0};
  std::atomic<std::uint64_t> other{0};
  std::vector<std::thread> queries;
  for (int t = 0; t < 4; ++t) {
    queries.emplace_back([&] {
      while (!stop) {
        auto answer = query_with_json_callback(listing_query(manager));
        if (answer) ++answered;
        else if (answer.error().kind() == QueryError::Kind::Busy) ++busy;
        else ++other;
      }
    });
  }
  for (int round = 0; round < 12; ++round) {
    const int files = round % 3 == 2 ? 12 : 3;  // every third round: a full reset
    for (int i = 0; i < files; ++i) {
      const std::string name = "w" + std::to_string(i) + ".txt";
      repo.write(name, "round " + std::to_string(round) + " needle\n");
      on_file_event(routing, FileEventKind::Modified, (repo.root() / name).string());
    }
    if (round % 4 == 1) spawn_bootstrap_job(manager);
    refresh(*manager);
  }
  harness.jobs->wait_idle();
  stop = true;
  for (auto& t : queries) t.join();
  EXPECT_EQ(other.load(), 0u);
  EXPECT_GT(answered.load(), 0u);
  EXPECT_GT(busy.load(), 0u);
  EXPECT_TRUE(manager->has_index());
}

}  // namespace
}  // namespace varno
