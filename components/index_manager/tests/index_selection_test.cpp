#include "index_manager/index_selection.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "manager_test_support.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GitRepo;
using testing::ManagerHarness;
using testing::sh;
using testing::shell_quote;

using Clock = std::chrono::system_clock;

// Sets the modification time of `path` (not following links) to `when`.
void set_mtime(const fs::path& path, Clock::time_point when) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  sh("touch -h -m -d @" + std::to_string(seconds) + " " + shell_quote(path.string()));
}

TEST(StaleBuildDirs, RemovedFromSixHoursOnRealDirectoriesOnly) {
  GitRepo repo;
  ManagerHarness harness(repo.root());
  const fs::path cache = repo.root() / "cache";
  fs::create_directories(cache);
  const auto now = Clock::time_point(std::chrono::seconds(1'800'000'000));

  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  const Case dirs[] = {
      {"aa.staging.12.f00", 21599s, false},  {"ab.staging.12.f01", 21600s, true},
      {"ac.replaced.7.beef", 30000s, true},  {"varno-spill-Ab12Cd", 21600s, true},
      {"ad.staging.1.future", -3600s, false}, {"0123456789012345678901234567890123456789", 90000s, false},
      {"spill-varno-x", 90000s, false},
  };
  for (const auto& d : dirs) {
    fs::create_directories(cache / d.name / "inner");
    set_mtime(cache / d.name, now - d.age);
  }
  // A link and a file named like build directories are never removed.
  fs::create_directories(repo.root() / "elsewhere");
  fs::create_directory_symlink(repo.root() / "elsewhere", cache / "link.staging.1.1");
  std::ofstream(cache / "file.staging.1.1") << "x";
  set_mtime(cache / "link.staging.1.1", now - 90000s);
  set_mtime(cache / "file.staging.1.1", now - 90000s);

  remove_stale_build_dirs(*harness.manager, cache, now);
  for (const auto& d : dirs) EXPECT_EQ(!fs::exists(cache / d.name), d.removed) << d.name;
  EXPECT_TRUE(fs::is_symlink(cache / "link.staging.1.1"));
  EXPECT_TRUE(fs::exists(repo.root() / "elsewhere"));
  EXPECT_TRUE(fs::is_regular_file(cache / "file.staging.1.1"));
  EXPECT_TRUE(harness.sink->has("removed 3 stale build directories")) << harness.sink->dump();

  // Nothing to remove: no message; a missing directory is no error.
  harness.sink->clear();
  remove_stale_build_dirs(*harness.manager, cache, now);
  remove_stale_build_dirs(*harness.manager, cache / "missing", now);
  EXPECT_FALSE(harness.sink->has("stale build directories"));
}

// Three on-disk indexes of commits with revisions 1, 2 and 3.
class CandidateIndexes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 3; ++i) {
      repo.write("file.txt", "revision number " + std::to_string(i) + "\n");
      commits.push_back(repo.commit_all());
    }
    cache = repo.root() / "cache";
    auto builder = InProcessBuilder(std::make_shared<IndexWorkerPool>(2), ignore::FileFilter::NoFilter, {});
    for (const auto& commit : commits) ASSERT_TRUE(builder.build_index(cache, repo.root(), commit));
  }
  fs::path dir_of(int revision) const { return cache / commits[revision - 1].hex(); }
  DiskIndexInfo info_of(int revision) const { return *DiskIndexPath(cache, commits[revision - 1].bytes).stat_complete_index(); }
  BestIndex find(ManagerHarness& harness, std::int64_t current, Clock::time_point now) {
    return find_best_index(*harness.manager, cache, current, now);
  }

  GitRepo repo;
  std::vector<git::Oid> commits;
  fs::path cache;
};

TEST_F(CandidateIndexes, NearestWithinLimitIsLoadedOthersOnlyAged) {
  ManagerLimits limits;
  limits.max_index_revision_diff = 2;
  ManagerHarness harness(repo.root(), limits);
  const auto now = info_of(3).created + 1s;
  auto best = find(harness, 4, now);  // distances 3, 2, 1
  auto* found = std::get_if<BestIndex::Found>(&best.outcome);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index->commit_id(), commits[2].bytes);
  EXPECT_EQ(harness.sink->count("commits away"), 1u) << harness.sink->dump();
  EXPECT_TRUE(harness.sink->has("candidate index " + dir_of(3).string() + " is 1 commits away"));
  EXPECT_TRUE(fs::exists(dir_of(1)) && fs::exists(dir_of(2)));
}

TEST_F(CandidateIndexes, TiesAreTriedInListingOrder) {
  ManagerHarness harness(repo.root());
  fs::remove_all(dir_of(2));
  const auto listed = list_disk_indexes(cache);  // revisions 1 and 3: both 1 away from 2
  ASSERT_EQ(listed.size(), 2u);
  auto best = find(harness, 2, info_of(1).created + 1s);
  auto* found = std::get_if<BestIndex::Found>(&best.outcome);
  ASSERT_TRUE(found);
  EXPECT_EQ(to_hex(found->index->commit_id()), listed.front().first.name());
  EXPECT_EQ(harness.sink->count("commits away"), 1u);
}

TEST_F(CandidateIndexes, CandidateAtTheLimitIsNotLoaded) {
  ManagerLimits limits;
  limits.max_index_revision_diff = 2;
  ManagerHarness harness(repo.root(), limits);
  fs::remove_all(dir_of(3));
  fs::remove_all(dir_of(2));
  auto best = find(harness, 3, info_of(1).created + 1s);  // distance 2
  auto* not_found = std::get_if<BestIndex::NotFound>(&best.outcome);
  ASSERT_TRUE(not_found) << harness.sink->dump();
  EXPECT_EQ(not_found->best_distance, 2);
  EXPECT_TRUE(fs::exists(dir_of(1)));
}

TEST_F(CandidateIndexes, AgeLimitsApplyFromTheirExactThreshold) {
  ManagerLimits limits;
  limits.max_index_revision_diff = 0;  // nothing is loaded: only the age rule
  ManagerHarness harness(repo.root(), limits);
  const auto created = info_of(1).created;
  // Access times well after creation, set with touch.
  for (int r = 1; r <= 3; ++r) {
    const auto accessed = std::chrono::duration_cast<std::chrono::seconds>((created + 10h).time_since_epoch());
    sh("touch -a -d @" + std::to_string(accessed.count()) + " " + shell_quote((dir_of(r) / "index.bin").string()));
  }
  const auto accessed = info_of(1).accessed;
  ASSERT_GT(accessed, created);

  // One nanosecond short of either limit: every index is kept.
  auto best = find(harness, 1, std::min(created + 72h, accessed + 24h) - 1ns);
  EXPECT_TRUE(std::holds_alternative<BestIndex::NotFound>(best.outcome));
  EXPECT_TRUE(fs::exists(dir_of(1)));

  // Exactly 24 hours after the last access: stale.
  harness.sink->clear();
  find(harness, 1, accessed + 24h);
  EXPECT_TRUE(harness.sink->has("stale index detected with age 86400s")) << harness.sink->dump();
  EXPECT_FALSE(fs::exists(dir_of(1)));
}

TEST_F(CandidateIndexes, OldByCreationAndFutureTimesAreYoung) {
  ManagerLimits limits;
  limits.max_index_revision_diff = 0;
  limits.max_index_age_since_accessed = std::chrono::hours(1000);
  ManagerHarness harness(repo.root(), limits);
  const auto created = info_of(3).created;
  // In the future of every index: all young.
  auto best = find(harness, 1, info_of(1).created - 1h);
  EXPECT_TRUE(std::holds_alternative<BestIndex::NotFound>(best.outcome));
  EXPECT_FALSE(harness.sink->has("detected with age"));
  // Exactly 72 hours after the newest was created: all three are old.
  find(harness, 1, created + 72h);
  EXPECT_TRUE(harness.sink->has("old index detected with age 259200s")) << harness.sink->dump();
  EXPECT_EQ(harness.sink->count("removed disk index at"), 3u);
  best = find(harness, 1, created + 72h);
  EXPECT_TRUE(std::holds_alternative<BestIndex::NoCandidates>(best.outcome));
}

TEST_F(CandidateIndexes, IncompleteAndUnloadableIndexesAreDeleted) {
  ManagerLimits limits;
  limits.max_index_revision_diff = 1;
  ManagerHarness harness(repo.root(), limits);
  fs::remove(dir_of(3) / "metadata.json");                         // incomplete
  std::ofstream(dir_of(2) / "index.bin", std::ios::trunc) << "no index";  // unloadable, distance 0
  auto best = find(harness, 2, info_of(1).created + 1s);
  auto* not_found = std::get_if<BestIndex::NotFound>(&best.outcome);
  ASSERT_TRUE(not_found) << harness.sink->dump();
  EXPECT_EQ(not_found->best_distance, 1);  // revision 1, beyond the limit, kept by the age rule
  EXPECT_TRUE(fs::exists(dir_of(1)));
  EXPECT_FALSE(fs::exists(dir_of(3)));
  EXPECT_FALSE(fs::exists(dir_of(2)));
  EXPECT_TRUE(harness.sink->has("failed to deserialize disk index: "));
}

}  // namespace
}  // namespace varno
