#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "test_support/git_fixture.hpp"
#include "git_access/tree_walk.hpp"

namespace varno::git {
namespace {

using testing::GitRepo;

std::size_t depth(const std::string& path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// A tree with nested directories, an executable, a symlink, a submodule
// entry and a name that is not UTF-8.
void make_mixed_tree(const GitRepo& repo) {
  repo.write("top.txt", "top\n");
  repo.write("a/b/c.txt", "deep\n");
  repo.write("a/one.txt", "one\n");
  repo.write("z/two.txt", "two\n");
  repo.write("only/dirs/here/leaf.txt", "leaf\n");
  repo.write("run.sh", "#!/bin/sh\n");
  std::filesystem::permissions(repo.root() / "run.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  repo.symlink("top.txt", "link");
  repo.write(std::string("bin\xff\xfe.txt"), "latin\n");
  repo.git("add -A");
  repo.add_gitlink("vendor/sub", "1111111111111111111111111111111111111111");
  repo.git("commit -q -m mixed");
}

TEST(TreeWalk, ListsWhatLsTreeListsInBreadthFirstOrder) {
  GitRepo repo;
  make_mixed_tree(repo);
  auto handle = repo.open();
  auto listed = list_tree_files(*handle, repo.head());
  ASSERT_TRUE(listed) << listed.error().message();

  std::map<std::string, std::string> expected;  // path -> id
  for (const auto& line : testing::split_nul(repo.git("ls-tree -r -z HEAD"))) {
    const auto tab = line.find('\t');
    expected[line.substr(tab + 1)] = line.substr(tab - 40, 40);
  }
  std::map<std::string, std::string> got;
  for (const auto& e : *listed) got[e.path] = e.id.hex();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(listed->size(), expected.size());

  // Root entries in stored order first, then level by level.
  std::vector<std::string> paths;
  for (const auto& e : *listed) paths.push_back(e.path);
  const std::vector<std::string> head(paths.begin(), paths.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{"bin\xff\xfe.txt", "link", "run.sh", "top.txt"}));
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end(),
                             [](const auto& a, const auto& b) { return depth(a) < depth(b); }));
  const auto pos = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  EXPECT_LT(pos("a/one.txt"), pos("z/two.txt"));
  EXPECT_LT(pos("z/two.txt"), pos("a/b/c.txt"));
  EXPECT_EQ(paths.back(), "only/dirs/here/leaf.txt");
}

TEST(TreeWalk, ChannelDeliversEveryEntryToSeveralReceivers) {
  GitRepo repo;
  make_mixed_tree(repo);
  auto handle = repo.open();
  auto [sender, receiver] = make_tree_entry_channel();
  std::mutex mutex;
  std::multiset<std::string> received;
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([rx = receiver, &mutex, &received]() mutable {
      while (auto entry = rx.recv()) {
        std::lock_guard lock(mutex);
        received.insert(entry->path);
      }
    });
  }
  { auto drop = std::move(receiver); }
  auto done = walk_tree(*handle, repo.head(), std::move(sender));
  for (auto& t : workers) t.join();
  ASSERT_TRUE(done) << done.error().message();
  auto listed = list_tree_files(*handle, repo.head());
  ASSERT_TRUE(listed);
  std::multiset<std::string> expected;
  for (const auto& e : *listed) expected.insert(e.path);
  EXPECT_EQ(received, expected);
}

TEST(TreeWalk, EmptyTreeSendsNothing) {
  GitRepo repo;
  const Oid commit = repo.commit_all("empty");
  auto handle = repo.open();
  auto [sender, receiver] = make_tree_entry_channel();
  ASSERT_TRUE(walk_tree(*handle, commit, std::move(sender)));
  EXPECT_FALSE(receiver.recv().has_value());
}

TEST(TreeWalk, RefusesIdsThatAreNotCommitsBeforeSending) {
  GitRepo repo;
  repo.write("f.txt", "x\n");
  repo.commit_all();
  auto handle = repo.open();
  for (const std::string rev : {"HEAD^{tree}", "HEAD:f.txt"}) {
    auto [sender, receiver] = make_tree_entry_channel();
    auto done = walk_tree(*handle, repo.rev(rev), std::move(sender));
    EXPECT_FALSE(done) << rev;
    EXPECT_EQ(receiver.size(), 0u);
    EXPECT_FALSE(receiver.recv().has_value());
  }
  auto missing = list_tree_files(*handle, *Oid::from_hex("2222222222222222222222222222222222222222"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

class ManyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 300; ++i) repo.write("f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
    commit = repo.commit_all();
  }
  GitRepo repo;
  Oid commit;
};

TEST_F(ManyFiles, FullChannelHoldsTheWalkUntilReceiversLeave) {
  auto handle = repo.open();
  auto [sender, receiver] = make_tree_entry_channel();
  std::atomic<bool> finished = false;
  GitResult<void> result;
  std::thread walker([&, tx = std::move(sender)]() mutable {
    result = walk_tree(*handle, commit, std::move(tx));
    finished = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (receiver.size() < kTreeEntryChannelCapacity && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(receiver.size(), kTreeEntryChannelCapacity);
  EXPECT_FALSE(finished.load());

  { auto drop = std::move(receiver); }  // every receiver gone
  walker.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_walk_cancelled(result.error()));
}

TEST_F(ManyFiles, InlineConsumerKeepsAWalkWithoutFreeWorkersGoing) {
  // Nobody receives while the walk runs, as with a one-thread pool whose only
  // thread is the walker: the walker handles the overflow itself.
  auto handle = repo.open();
  auto [sender, receiver] = make_tree_entry_channel();
  std::vector<std::string> inline_paths;
  sender.set_inline_consumer([&](TreeFileEntry&& e) { inline_paths.push_back(std::move(e.path)); });
  ASSERT_TRUE(walk_tree(*handle, commit, std::move(sender)));
  std::size_t queued = 0;
  while (receiver.recv()) ++queued;
  EXPECT_EQ(queued, kTreeEntryChannelCapacity);
  EXPECT_EQ(inline_paths.size(), 300 - kTreeEntryChannelCapacity);
}

TEST(TreeWalk, MissingSubtreeFailsAfterEarlierEntriesWereSent) {
  GitRepo repo;
  repo.write("root.txt", "r\n");
  repo.write("sub/inner.txt", "i\n");
  repo.commit_all();
  const Oid subtree = repo.rev("HEAD:sub");
  const std::string hex = subtree.hex();
  std::filesystem::remove(repo.root() / ".git/objects" / hex.substr(0, 2) / hex.substr(2));
  auto handle = repo.open();
  auto [sender, receiver] = make_tree_entry_channel();
  auto done = walk_tree(*handle, repo.head(), std::move(sender));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is_not_found());
  EXPECT_NE(done.error().message().find(hex), std::string::npos) << done.error().message();
  auto first = receiver.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "root.txt");
  EXPECT_FALSE(receiver.recv());
}

}  // namespace
}  // namespace varno::git

#include <tbb/task_arena.h>

#include "git_access/tree_walk_workers.hpp"

namespace varno::git {
namespace {

TEST_F(ManyFiles, WorkersOnAPoolHandleEveryEntryOnceWhateverItsSize) {
  auto handle = repo.open();
  for (int threads : {1, 2, 4}) {
    tbb::task_arena pool(threads);
    std::mutex mutex;
    std::multiset<std::string> seen;
    std::atomic<int> consumers = 0;
    auto done = walk_tree_with_workers(*handle, commit, pool, [&] {
      ++consumers;
      return [&](TreeFileEntry&& entry) {
        std::lock_guard lock(mutex);
        seen.insert(std::move(entry.path));
      };
    });
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(seen.size(), 300u) << threads << " threads";
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 300u);
    EXPECT_GE(consumers.load(), 1);
  }
}

TEST_F(ManyFiles, WorkersInsideABusyPoolStillFinish) {
  // The walk is started from a task of a one-thread pool: no other thread
  // can ever pick up the workers.
  auto handle = repo.open();
  tbb::task_arena pool(1);
  std::atomic<int> handled = 0;
  GitResult<void> done;
  pool.execute([&] {
    tbb::task_group outer;
    outer.run([&] {
      done = walk_tree_with_workers(*handle, commit, pool, [&] {
        return [&](TreeFileEntry&&) { ++handled; };
      });
    });
    outer.wait();
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(handled.load(), 300);
}

}  // namespace
}  // namespace varno::git
