#include <gtest/gtest.h>

#include "manager_test_support.hpp"
#include "index_manager/manager.hpp"
#include "index_manager/manager_jobs.hpp"

namespace varno {
namespace {

using namespace std::chrono_literals;
using testing::GitRepo;

TEST(ManagerState, ReadHeadStateTracksBranchAndCommit) {
  GitRepo repo;
  HeadState state;
  {
    // Unborn HEAD: neither branch nor commit, and no change.
    auto handle = repo.open();
    EXPECT_FALSE(read_head_state(state, *handle));
    EXPECT_FALSE(state.branch);
    EXPECT_FALSE(state.commit);
    EXPECT_EQ(head_branch_text(state), "<detached HEAD>");
    EXPECT_EQ(head_commit_text(state), std::string(40, '0'));
  }
  repo.write("a.txt", "alpha\n");
  const auto first = repo.commit_all();
  {
    auto handle = repo.open();
    EXPECT_EQ(read_head_state(state, *handle), first);
    EXPECT_EQ(state.branch, "master");
    // No move: no change reported.
    EXPECT_FALSE(read_head_state(state, *handle));
  }
  repo.git("checkout -q --detach");
  {
    auto handle = repo.open();
    EXPECT_FALSE(read_head_state(state, *handle));  // same commit
    EXPECT_FALSE(state.branch);
    EXPECT_EQ(state.commit, first);
  }
  // A move to an unborn branch stores no commit and reports no change.
  repo.git("checkout -q --orphan fresh");
  {
    auto handle = repo.open();
    EXPECT_FALSE(read_head_state(state, *handle));
    EXPECT_FALSE(state.commit);
    EXPECT_FALSE(state.branch);
  }
}

TEST(ManagerState, CreationReadsHeadAndFailsWithoutRepository) {
  GitRepo repo;
  repo.write("a.txt", "alpha\n");
  const auto head = repo.commit_all();
  testing::ManagerHarness harness(repo.root());
  ASSERT_TRUE(harness.manager);
  EXPECT_TRUE(harness.sink->has("initialized head tracking (current branch = 'master', current commit = " +
                                head.hex() + ")"));
  EXPECT_EQ(harness.manager->status.load(), 0);
  EXPECT_EQ(harness.manager->bootstrap_status(), IndexBootstrapStatus::in_progress());

  auto pool = std::make_shared<IndexWorkerPool>(1);
  ManagerConfig config;
  config.root = "/nonexistent/varno-manager";
  auto missing = IndexManager::create(std::move(config), pool,
                                      std::make_shared<ThreadJobRunner>(1), nullptr,
                                      std::make_shared<testing::RecordingSink>());
  EXPECT_FALSE(missing);
}

TEST(ManagerJobs, RunsQueuedJobsAndSurvivesThrowingOnes) {
  std::atomic<int> ran{0};
  {
    ThreadJobRunner runner(2);
    runner.spawn([] { throw std::runtime_error("job failure"); });
    for (int i = 0; i < 20; ++i) runner.spawn([&] { ++ran; });
    runner.wait_idle();
    EXPECT_EQ(ran, 20);
    runner.spawn([&] { ++ran; });
  }
  EXPECT_EQ(ran, 21);  // destruction runs what was queued
}

}  // namespace
}  // namespace varno
