// The scan and repack lane bodies, and the repack lanes under the coordinator.
#include <gtest/gtest.h>

#include <set>

#include "snapvault/engine/repack_lane.hpp"
#include "snapvault/engine/scan_lane.hpp"
#include "snapvault/engine/store_layout.hpp"
#include "snapvault/io/atomic_file.hpp"
#include "snapvault/objects/pack_writer.hpp"
#include "worker_fixture.hpp"

namespace snapvault {
namespace {

using namespace std::chrono_literals;
using test::quote;
using test::sh;
using test::write_file;
namespace fs = std::filesystem;

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

void write_packs(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    PackWriter writer(dir);
    const std::string blob = "blob " + std::to_string(i);
    ASSERT_TRUE(writer.write_object(ObjectKind::Blob, test::bytes(blob)).has_value());
    ASSERT_TRUE(writer.finish().has_value());
  }
}

TEST(CountPackIndexes, CountsIdxFilesOnly) {
  test::ScratchDir dir;
  for (const char* name : {"a.idx", "b.idx", ".idx", "c.pack", "d.idx.tmp", "e.IDX"}) write_file(dir.path() / name, "");
  fs::create_directories(dir.path() / "f.idx");
  EXPECT_EQ(count_pack_indexes(dir.path()), 3u);  // a, b and the directory f.idx
  EXPECT_EQ(count_pack_indexes(dir.path() / "missing"), 0u);
}

class LaneFixture : public test::WorkerFixture {};

TEST_F(LaneFixture, ScanPatchListsChangesAndNewFiles) {
  for (const char* f : {"keep.txt", "mod.txt", "gone.txt", "racy.txt", "turned"}) write_file(root_ / f, "v1\n");
  sh("cd " + quote(root_.string()) + " && touch -d '2019-01-01' keep.txt mod.txt gone.txt turned && "
     "touch -d '2021-01-01' racy.txt");
  auto worker = start(config());
  ASSERT_TRUE(worker->startup->has_value());
  auto job = worker->call([](Snapshotter& s) {
    return std::make_shared<ScanJob>(ScanJob{s.index().state().entries, s.index().state().paths, std::nullopt,
                                             IgnoreContext{s.root(), s.config().ignore, s.ignore_rules()}, 4, 9, 2});
  });
  // Index written "at" racy.txt's time: that file counts as changed although its stat matches.
  job->timestamp = io::mtime_secs(root_ / "racy.txt");
  write_file(root_ / "mod.txt", "version two\n");
  fs::remove(root_ / "gone.txt");
  fs::remove(root_ / "turned");
  write_file(root_ / "turned/inner.txt", "in\n");
  write_file(root_ / "new.txt", "n\n");
  write_file(root_ / "node_modules/x.js", "ignored\n");

  auto [tx, rx] = base::chan::unbounded<LaneResult>();
  const std::uint64_t entries = job->entries.size();
  run_scan_worker(std::move(*job), tx);
  auto result = rx.try_recv();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->run_id, 9u);
  auto* patch = std::get_if<ScanPatch>(&result->value);
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(as_set(patch->changed), (std::set<std::string>{"mod.txt", "racy.txt", "gone.txt", "turned"}));
  EXPECT_EQ(as_set(patch->discovered), (std::set<std::string>{"new.txt", "turned/inner.txt"}));
  EXPECT_EQ(patch->epoch, 4u);
  EXPECT_EQ(patch->entries_scanned, entries);
  EXPECT_EQ(patch->changed_detected, 4u);
  EXPECT_EQ(patch->files_discovered, 2u);
}

TEST(RepackWorker, RefusedOrUnansweredRefreshKeepsEveryPack) {
  for (bool answer_refused : {true, false}) {
    SCOPED_TRACE(answer_refused);
    test::ScratchDir dir;
    write_packs(dir.path(), 4);
    RepackJob job{dir.path(), RepackPolicy{0s, 0s, 2, 64, 1 << 20, 1 << 24, 2}, std::nullopt, 3, RepackTarget::Shadow};
    auto [tx, rx] = base::chan::unbounded<LaneResult>();
    std::thread lane([&, job = std::move(job), tx = tx]() mutable { run_repack_worker(std::move(job), tx); });
    auto request = rx.recv();
    ASSERT_TRUE(request.has_value());
    auto* refresh = std::get_if<RefreshRequest>(&request->value);
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(request->lane, MaintenanceLane::ShadowRepack);
    if (answer_refused) {
      ASSERT_TRUE(refresh->ack.send(true).has_value());
    }
    { auto unanswered = std::move(*request); }  // dropping the request closes its acknowledgement
    auto done = rx.recv();
    lane.join();
    ASSERT_TRUE(done.has_value());
    auto* repack = std::get_if<RepackDone>(&done->value);
    ASSERT_NE(repack, nullptr);
    EXPECT_EQ(repack->outcome.kind, workers::RepackOutcome::Kind::Aborted);
    EXPECT_EQ(repack->outcome.remaining_packs, 5u);  // four old and the merged one
    EXPECT_EQ(count_pack_indexes(dir.path()), 5u);
  }
}

TEST_F(LaneFixture, ShadowRepackMergesAfterTheRefreshAndGitAccepts) {
  auto cfg = config();
  cfg.shadow_repack = RepackPolicy{0s, 1s, 4, 64, 16 << 20, 64 << 20, 2};
  auto worker = start(cfg);
  ASSERT_TRUE(worker->startup->has_value());
  const fs::path packs = base_ / "codebases/cb-1/objects/pack";
  for (int i = 0; i < 4; ++i) {
    write_file(root_ / ("f" + std::to_string(i)), std::to_string(i));
    ASSERT_TRUE(worker->commands->send(SnapshotterCommand::record_changes({"f" + std::to_string(i)})));
    ASSERT_TRUE(worker->snapshot().has_value());
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count_pack_indexes(packs) >= 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_LT(count_pack_indexes(packs), 5u);  // merged packs deleted after the refresh
  // Snapshots still work on the merged packs.
  write_file(root_ / "after", "a");
  ASSERT_TRUE(worker->commands->send(SnapshotterCommand::record_changes({"after"})));
  ASSERT_TRUE(worker->snapshot().has_value());
  worker->stop();

  const fs::path copy = dir_.path() / "copy.git";
  const fs::path shared = base_ / "roots" / store_layout::root_dir_name(fs::canonical(root_));
  sh("cp -r " + quote((base_ / "codebases/cb-1").string()) + " " + quote(copy.string()));
  sh("git init -q --bare " + quote(copy.string()));
  write_file(copy / "objects/info/alternates",
             (shared / "objects").string() + "\n" + (root_ / ".git/objects").string() + "\n");
  auto fsck = sh("git --git-dir=" + quote(copy.string()) +
                     " -c fsck.hasDotgit=ignore fsck --full --strict --no-dangling refs/dorvil/snapshots/head",
                 true);
  EXPECT_EQ(fsck.status, 0) << fsck.out;
}

TEST_F(LaneFixture, HeldMaintenanceLockSkipsTheBlobLane) {
  const fs::path shared = base_ / "roots" / store_layout::root_dir_name(fs::canonical(root_));
  write_packs(shared / "objects/pack", 2);
  const fs::path ready = dir_.path() / "held", release = dir_.path() / "release";
  sh("(flock -n " + quote((shared / "maintenance.lock").string()) + " -c 'touch " + quote(ready.string()) +
     // Bounded: the scratch directory, release file included, may be gone
     // before the loop looks again.
     "; i=0; while [ ! -e " + quote(release.string()) + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done')"
     " >/dev/null 2>&1 &");
  while (!fs::exists(ready)) std::this_thread::sleep_for(5ms);
  auto cfg = config();
  cfg.blob_repack = RepackPolicy{0s, 600s, 1, 64, 1 << 20, 1 << 24, 2};
  auto log = std::make_shared<test::CapturingDispatcher>("snapvault::storage::shared_root::maintenance");
  auto metrics = std::make_shared<test::MetricLog>();
  const bool counting = base::metrics::set_global_recorder(metrics);
  auto worker = start(cfg, {}, log);
  ASSERT_TRUE(worker->startup->has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log->events().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const auto before = count_pack_indexes(shared / "objects/pack");
  write_file(release, "");
  worker->stop();
  ASSERT_EQ(log->events().size(), 1u);  // skipped, then not due again for its interval
  EXPECT_EQ(log->events()[0].message, "Skipping maintenance: another process holds `maintenance.lock`");
  EXPECT_EQ(count_pack_indexes(shared / "objects/pack"), before);
  EXPECT_GE(before, 2u);
  if (counting) {
    std::lock_guard lock(metrics->mutex);
    int contention = 0;
    for (const auto& sample : metrics->samples) {
      if (sample.name == "codebase_snapshot.client.maintenance.lock_contention") {
        ++contention;
        EXPECT_EQ(sample.labels, (base::metrics::Labels{{"lane", "blobstore_repack"}}));
      }
    }
    EXPECT_EQ(contention, 1);
  }
}

}  // namespace
}  // namespace snapvault
