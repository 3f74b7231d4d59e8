// One snapshotter per codebase of a store: two managers (clients) of one
// process share the codebase's worker; another process that runs it keeps a
// registration out until it lets go.
#include <gtest/gtest.h>

#include <cstdio>

#include "manager_fixture.hpp"

namespace codebase_snapshot_manager::test {
namespace {

class SharedStore : public ManagerFixture {
 protected:
  void TearDown() override {
    other_.reset();
    ManagerFixture::TearDown();
  }
  std::expected<SnapshotIds, ManagerError> snapshot_on(std::shared_ptr<CodebaseSnapshotManager> m) {
    return run([m] { return m->snapshot("cb", ""); });
  }
  // The worktree's names in a snapshot tree (the captured ".git" left out).
  std::string names_in(const SnapshotIds& ids) {
    std::string names;
    for (const auto& name : sh_lines(shadow_git("cb", "ls-tree --name-only " + ids.tree_id.hex())))
      if (name != ".git") names += name + " ";
    return names;
  }
  static std::vector<std::string> sh_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  // A shell in another process that holds `lock` (exclusively, or shared)
  // until its input closes.
  FILE* hold_in_other_process(const fs::path& lock, bool shared = false) {
    const fs::path held = dir_.path() / "held";
    fs::remove(held);
    const std::string flock = shared ? "flock -s 9" : "flock 9";
    FILE* holder = ::popen(("exec 9>" + shell_quote(lock.native()) + " && " + flock + " && touch " +
                            shell_quote(held.native()) + " && cat >/dev/null")
                               .c_str(),
                           "w");
    EXPECT_NE(holder, nullptr);
    EXPECT_TRUE(holder != nullptr && eventually([&] { return fs::exists(held); }));
    return holder;
  }
  // A registration of the codebase "cb" is refused while `holder` runs, with
  // the reason, and publishes nothing; once the holder ends it succeeds.
  void refused_until_released(FILE* holder) {
    const fs::path cb = base_ / "codebases" / "cb";
    auto refused = add("cb", work_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "codebase cb is snapshotted by another process of this store (it holds " +
                                             (cb / "snapshotter.lock").native() + ")");
    EXPECT_TRUE(manager_->codebase_uuids().empty());
    ASSERT_EQ(::pclose(holder), 0);
    ASSERT_TRUE(add("cb", work_).has_value());
    EXPECT_TRUE(snapshot("cb").has_value());
  }

  std::shared_ptr<CodebaseSnapshotManager> other_;
};

// Renames seen by one client only; both clients snapshot at once. With a
// worker each, one's snapshots kept the renamed-away files (or lost the race
// for the head); with the shared worker every snapshot is the worktree.
TEST_F(SharedStore, TwoClientsOfOneStoreShareTheCodebasesWorker) {
  for (int i = 0; i < 6; ++i) test_support::write_file(work_ / ("f" + std::to_string(i)), "f\n");
  make(options());
  other_ = CodebaseSnapshotManager::create(options());
  ASSERT_TRUE(add("cb", work_).has_value());
  ASSERT_TRUE(run([m = other_, p = work_.native()] { return m->add_codebase({"cb", p, 0}); }).has_value());
  {
    std::lock_guard lock(commands_->mutex);
    EXPECT_EQ(commands_->workers_running, 1);
  }
  for (int i = 0; i < 6; ++i) {
    const fs::path from = work_ / ("f" + std::to_string(i)), to = work_ / ("r" + std::to_string(i));
    fs::rename(from, to);
    ASSERT_TRUE(manager_->record_changes({from.native(), to.native()}).has_value());
    auto ours = rt_->spawn([m = manager_] { return m->snapshot("cb", ""); });
    auto theirs = rt_->spawn([m = other_] { return m->snapshot("cb", ""); });
    for (auto* task : {&ours, &theirs}) {
      auto done = task->wait();
      ASSERT_TRUE(done.has_value() && done->has_value()) << (done.has_value() ? done->error().message() : "");
      const std::string names = names_in(**done);
      EXPECT_EQ(names.find("f" + std::to_string(i) + " "), std::string::npos) << names;
      EXPECT_NE(names.find("r" + std::to_string(i) + " "), std::string::npos) << names;
    }
  }
  // The client that started the worker lets go; the other keeps it.
  manager_->remove_codebase("cb");
  test_support::write_file(work_ / "late", "late\n");
  ASSERT_TRUE(other_->record_changes({(work_ / "late").native()}).has_value());
  auto late = snapshot_on(other_);
  ASSERT_TRUE(late.has_value()) << late.error().message();
  EXPECT_NE(names_in(*late).find("late "), std::string::npos);
  std::lock_guard lock(commands_->mutex);
  EXPECT_EQ(commands_->workers_running, 1);
}

// Another process holding the codebase's lock: the registration is refused
// with the reason and publishes nothing; once that process ends it succeeds.
TEST_F(SharedStore, ACodebaseSnapshottedByAnotherProcessIsRefused) {
  make(options());
  const fs::path cb = base_ / "codebases" / "cb";
  fs::create_directories(cb);
  FILE* holder = hold_in_other_process(cb / "snapshotter.lock");
  ASSERT_NE(holder, nullptr);
  refused_until_released(holder);
}

// A store over its clean-up budget while another process snapshots one of its
// codebases: the clean-up of a manager starting here removes the codebase no
// one holds, but neither the held one's directory and lock nor the shared
// roots its snapshots use. Removing them let this process start a second
// snapshotter of the codebase beside the other process's.
TEST_F(SharedStore, TheStartUpCleanUpKeepsWhatAnotherProcessHolds) {
  const fs::path cb = base_ / "codebases" / "cb";
  const fs::path idle = base_ / "codebases" / "idle";
  for (const fs::path& file : {cb / "objects/f", idle / "objects/f", base_ / "stores/key/objects/f"})
    test_support::write_file(file, "x");
  test_support::write_file(idle / "snapshotter.lock", "");
  FILE* holder = hold_in_other_process(cb / "snapshotter.lock");
  ASSERT_NE(holder, nullptr);
  const std::string inode_of_lock = "stat -c %i " + shell_quote((cb / "snapshotter.lock").native());
  const std::string held_inode = sh(inode_of_lock);

  auto over_budget = options();
  over_budget.storage_probe = std::make_shared<FakeProbe>(50 * kGiB);
  make(std::move(over_budget));
  EXPECT_FALSE(fs::exists(idle));
  EXPECT_TRUE(fs::exists(cb / "objects/f"));
  EXPECT_TRUE(fs::exists(base_ / "stores/key/objects/f"));
  EXPECT_EQ(sh(inode_of_lock), held_inode);
  refused_until_released(holder);
}

// A snapshotter holds the store from before it makes its shared root, so a
// clean-up that found no codebase held still keeps the roots while one is
// starting in another process; it removes them once none holds the store.
// A snapshotter of this process holds the store in turn.
TEST_F(SharedStore, TheStartUpCleanUpKeepsTheRootsOfAStartingSnapshotter) {
  const fs::path store_lock = base_ / "store.lock";
  for (const fs::path& file : {base_ / "codebases/idle/objects/f", base_ / "stores/key/objects/f",
                               base_ / "roots/r-0123abcd/objects/f"})
    test_support::write_file(file, "x");
  FILE* starting = hold_in_other_process(store_lock, /*shared=*/true);
  ASSERT_NE(starting, nullptr);
  const auto over_budget = [&] {
    auto o = options();
    o.storage_probe = std::make_shared<FakeProbe>(50 * kGiB);
    return o;
  };
  make(over_budget());
  EXPECT_FALSE(fs::exists(base_ / "codebases/idle"));
  EXPECT_TRUE(fs::exists(base_ / "stores/key/objects/f"));
  EXPECT_TRUE(fs::exists(base_ / "roots/r-0123abcd/objects/f"));
  ASSERT_EQ(::pclose(starting), 0);

  make(over_budget());
  EXPECT_FALSE(fs::exists(base_ / "stores"));
  EXPECT_FALSE(fs::exists(base_ / "roots"));

  ASSERT_TRUE(add("cb", work_).has_value());
  const std::string exclusive = "flock -n " + shell_quote(store_lock.native()) + " true; echo $?";
  EXPECT_EQ(sh(exclusive), "1\n");
  manager_.reset();
  commands_->wait_for_workers();
  EXPECT_EQ(sh(exclusive), "0\n");
}

}  // namespace
}  // namespace codebase_snapshot_manager::test
