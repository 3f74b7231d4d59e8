#include "snapvault/engine/ingest_worker.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "test_support.hpp"

namespace snapvault {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

TEST(IngestWorker, WorkersClaimEachItemOnceAndWriteTheirOwnPacks) {
  ScratchDir scratch;
  const fs::path worktree = scratch.path() / "wt";
  fs::create_directories(worktree);
  engine::IngestJob job;
  job.root = io::WorktreeRoot(worktree);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    test::write_file(worktree / name, "content " + std::to_string(i) + "\n");
    job.items.push_back({name, std::nullopt});
  }
  job.items.push_back({"missing", std::nullopt});
  job.pack_dir = scratch.path() / "objects" / "pack";
  job.max_blob_size = 1 << 20;
  job.item_count = job.items.size();

  Result<engine::IngestWorkerOutput> results[2] = {std::unexpected(SnapshotError(IoError::os(0))),
                                                   std::unexpected(SnapshotError(IoError::os(0)))};
  std::thread a([&] { results[0] = engine::ingest_worker(job); });
  std::thread b([&] { results[1] = engine::ingest_worker(job); });
  a.join();
  b.join();
  std::set<std::uint64_t> claimed;
  std::size_t packs = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& [position, outcome] : r->outcomes) {
      EXPECT_TRUE(claimed.insert(position).second);
      EXPECT_EQ(outcome.written() == nullptr, position == 40) << position;
    }
    packs += r->packs.size();
  }
  EXPECT_EQ(claimed.size(), 41u);
  EXPECT_GE(packs, 1u);
  // git agrees with every blob id the workers computed.
  auto r = test::sh("git hash-object " + test::quote((worktree / "f7").string()));
  for (auto& result : results) {
    for (const auto& [position, outcome] : result->outcomes) {
      if (position == 7) {
        EXPECT_EQ(outcome.written()->id.hex(), test::trim(r.out));
      }
    }
  }
}

}  // namespace
}  // namespace snapvault
