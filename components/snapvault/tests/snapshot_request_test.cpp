#include <gtest/gtest.h>

#include "snapvault/engine/snapshotter.hpp"
#include "snapvault/engine/store_layout.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using test::quote;
using test::sh;
using test::trim;
using test::write_file;
namespace fs = std::filesystem;

class RequestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "work";
    ASSERT_EQ(sh("git init -q -b main " + quote(root_.string())).status, 0);
    write_file(root_ / "a.txt", "alpha\n");
    SnapshotterConfig config;
    config.codebase_uuid = "cb";
    config.base_dir = dir_.path() / "snapshots";
    config.change_buffer_capacity = 3;
    auto created = Snapshotter::create(root_, config, std::chrono::steady_clock::now());
    ASSERT_TRUE(created.has_value()) << created.error().message();
    s_ = std::move(*created);
    auto up = s_->startup(SnapshotOptions{});
    ASSERT_TRUE(up.has_value()) << up.error().debug();
  }

  // "mode id\tpath" listing of the head snapshot's tree, without ".git".
  std::string head_paths() {
    const fs::path copy = dir_.path() / "copy.git";
    if (!fs::exists(copy)) {
      sh("git init -q --bare " + quote(copy.string()));
      write_file(copy / "objects/info/alternates", (s_->codebase_dir() / "objects").string() + "\n" +
                                                       (s_->shared_objects_dir()).string() + "\n");
    }
    auto head = s_->repo().read_ref_id("refs/dorvil/snapshots/head");
    return trim(sh("git --git-dir=" + quote(copy.string()) + " ls-tree -r --name-only " + (*head)->hex() +
                   " | grep -v '^.git/' | tr '\\n' ' '")
                    .out);
  }

  test::ScratchDir dir_;
  fs::path root_;
  std::unique_ptr<Snapshotter> s_;
};

TEST_F(RequestFixture, IncrementalWritesOnlyTheRecordedPaths) {
  write_file(root_ / "b.txt", "beta\n");
  write_file(root_ / "unrecorded.txt", "later\n");
  s_->change_buffer().record("b.txt");
  auto outcome = s_->snapshot(SnapshotOptions{});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(head_paths(), "a.txt b.txt");
  // An empty request is an incremental write of nothing new.
  ASSERT_TRUE(s_->snapshot(SnapshotOptions{}).has_value());
  EXPECT_EQ(head_paths(), "a.txt b.txt");
  // A full-scan request finds what was never recorded.
  auto full = s_->full_scan_snapshot(SnapshotOptions{});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(head_paths(), "a.txt b.txt unrecorded.txt");
  EXPECT_FALSE(s_->force_full_scan());
}

TEST_F(RequestFixture, FailedWriteKeepsItsPathsAndForcesAFullRebuild) {
  auto spans = std::make_shared<test::SpanRecorder>();
  base::log::DefaultGuard guard(spans);
  write_file(root_ / "new.txt", "new\n");
  // Blob packs cannot be written while the shared pack directory is a file.
  const fs::path pack = s_->shared_objects_dir() / "pack";
  fs::rename(pack, pack.string() + ".away");
  write_file(pack, "not a directory");
  s_->change_buffer().record("new.txt");
  auto failed = s_->snapshot(SnapshotOptions{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(s_->force_full_scan());
  EXPECT_TRUE(s_->force_full_tree_rebuild());
  EXPECT_TRUE(s_->change_buffer().contains("new.txt"));
  auto& fields = spans->closed["snapshotter.snapshot"];
  EXPECT_TRUE(fields["error.stack"].starts_with("at ")) << fields["error.stack"];
  EXPECT_NE(fields["error.stack"].find("snapshotter.cpp:"), std::string::npos);
  EXPECT_EQ(fields["otel.status_code"], "ERROR");
  EXPECT_EQ(fields["error.message"], failed.error().message());

  fs::remove(pack);
  fs::rename(pack.string() + ".away", pack);
  s_->change_buffer().record("later.txt");
  write_file(root_ / "later.txt", "l\n");
  auto retried = s_->snapshot(SnapshotOptions{});
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(retried->tree_strategy, TreeStrategy::Full);
  EXPECT_EQ(spans->closed["snapshotter.snapshot"]["needs_full_scan"], "true");
  EXPECT_EQ(spans->closed["snapshotter.snapshot"]["pending_changes"], "2");
  EXPECT_EQ(head_paths(), "a.txt later.txt new.txt");
}

TEST_F(RequestFixture, OverflowAndIgnoreChangesForceAFullScan) {
  auto spans = std::make_shared<test::SpanRecorder>();
  base::log::DefaultGuard guard(spans);
  for (const char* p : {"p1", "p2", "p3", "p4"}) s_->change_buffer().record(p);
  ASSERT_TRUE(s_->snapshot(SnapshotOptions{}).has_value());
  auto fields = spans->closed["snapshotter.snapshot"];
  EXPECT_EQ(fields["buffer_overflowed"], "true");
  EXPECT_EQ(fields["needs_full_scan"], "true");
  EXPECT_EQ(fields["pending_changes"], "0");

  // A new ignore file takes effect in the same request.
  write_file(root_ / "secret.key", "k\n");
  write_file(root_ / ".dorvilignore", "*.key\n");
  s_->change_buffer().record(".dorvilignore");
  ASSERT_TRUE(s_->snapshot(SnapshotOptions{}).has_value());
  EXPECT_EQ(spans->closed["snapshotter.snapshot"]["ignore_source_changed"], "true");
  EXPECT_EQ(head_paths(), ".dorvilignore a.txt");
}

TEST_F(RequestFixture, GitmodulesChangeRefreshesSubmodulesAndStaysIncremental) {
  auto spans = std::make_shared<test::SpanRecorder>();
  base::log::DefaultGuard guard(spans);
  const fs::path lib = dir_.path() / "lib";
  const std::string git = "git -c user.name=t -c user.email=t@t -c protocol.file.allow=always ";
  ASSERT_EQ(sh("git init -q -b main " + quote(lib.string()) + " && cd " + quote(lib.string()) +
               " && echo l > l.txt && " + git + "add l.txt && " + git + "commit -qm l && cd " +
               quote(root_.string()) + " && " + git + "submodule add -q " + quote(lib.string()) + " lib 2>&1")
                .status,
            0);
  const auto sources_before = s_->repo().external_sources().size();
  ASSERT_TRUE(s_->submodules().empty());
  s_->change_buffer().record(".gitmodules");
  auto outcome = s_->snapshot(SnapshotOptions{});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(spans->closed["snapshotter.snapshot"]["needs_full_scan"], "false");
  ASSERT_EQ(s_->submodules().size(), 1u);
  EXPECT_EQ(s_->repo().external_sources().size(), sources_before + 1);
}

}  // namespace
}  // namespace snapvault
