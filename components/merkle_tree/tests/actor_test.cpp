// The actor handle: root checks, the refresh path through the actor, events,
// dispose, and an actor ended by a poisoned lock.
#include <thread>

#include "merkle_tree/actor.hpp"
#include "support.hpp"

using namespace merkle_test;
using namespace std::chrono_literals;
using mt::HandleError;
using mt::MerkleTreeHandle;

namespace {

std::shared_ptr<base::rt::Runtime> runtime() {
  base::rt::Runtime::Options o;
  o.worker_threads = 1;
  o.max_blocking_threads = 2;
  return base::rt::Runtime::build(o).value();
}

// Blocks the calling thread until the task has finished on the runtime. The shared pointer keeps
// the lambda copyable around a task that is moved.
std::expected<mt::Digest, HandleError> wait(base::rt::Runtime& rt, base::rt::Task<std::expected<mt::Digest, HandleError>> task) {
  auto shared = std::make_shared<decltype(task)>(std::move(task));
  return rt.spawn([shared]() -> base::rt::Task<std::expected<mt::Digest, HandleError>> {
             // The task moves into the coroutine's own frame, so awaiting it does not depend on
             // the lambda's capture.
             auto op = std::move(*shared);
             co_return co_await std::move(op);
           })
      .wait()
      .value();
}

// Success is turned into text too, so one string comparison covers both outcomes.
std::string create_error(const mt::Roots& roots) {
  auto h = MerkleTreeHandle::create(roots);
  return h ? "created" : h.error().message();
}

}  // namespace

TEST(MerkleActor, RootChecks) {
  TempDir tmp;
  const std::string w = tmp.path().string();
  fs::create_directories(tmp.path() / "sub");
  fs::create_directories(tmp.path() / "a");
  fs::create_directories(tmp.path() / "ab");
  write_file(tmp.path() / "plain", "x");
  EXPECT_EQ(create_error({}), "At least one root path is required");
  EXPECT_EQ(create_error({{"m", w + "/missing"}}),
            "root directory '" + w + "/missing' for root name 'm' does not exist");
  EXPECT_EQ(create_error({{"a", w}, {"b", w + "/sub"}}), "Root path '" + w + "/sub' is a subfolder of '" + w + "'");
  // A directory counts as a subfolder of itself, so the same root under two names is refused.
  EXPECT_EQ(create_error({{"a", w}, {"b", w}}), "Root path '" + w + "' is a subfolder of '" + w + "'");
  // "/a" is a text prefix of "/ab" but not a parent of it: roots are compared by whole components.
  EXPECT_EQ(create_error({{"a", w + "/a"}, {"b", w + "/ab"}}), "created");
  // A plain file passes, as the path exists.
  EXPECT_EQ(create_error({{"f", w + "/plain"}}), "created");
  // One root is kept under the empty name.
  auto single = MerkleTreeHandle::create({{"ws", w}}).value();
  // The name "ws" is dropped because root_for_path looks up a sole root under the empty name.
  EXPECT_TRUE(single->tree()->tree.lock().value()->roots.contains(""));
}

TEST(MerkleActor, RefreshEventsAndDispose) {
  TempDir tmp;
  const fs::path w = tmp.path() / "w";  // the oracle writes its output beside it
  write_file(w / "a.txt", "alpha");
  write_file(w / "b.txt", "beta");
  auto rt = runtime();
  auto handle = MerkleTreeHandle::create({{"ws", w.string()}}).value();
  // Events before the first refresh are dropped; it rebuilds from the disk.
  handle->on_did_delete((w / "a.txt").string());
  const auto first = wait(*rt, handle->refresh(config()));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // a.txt is still on the disk and must count, although it was reported as deleted.
  EXPECT_EQ(mt::to_hex(*first), oracle("tree", {w.string()}, tmp.path())[0]);
  // Ready: an event and a refresh give the digest of the changed disk.
  write_file(w / "b.txt", "beta, changed");
  handle->on_did_change((w / "b.txt").string());
  // Nothing waits between the event and this refresh, so the refresh itself must take the change
  // into account.
  const auto second = wait(*rt, handle->refresh(config()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(mt::to_hex(*second), oracle("tree", {w.string()}, tmp.path())[0]);

  // Disposing twice must be harmless.
  handle->dispose();
  handle->dispose();
  EXPECT_EQ(wait(*rt, handle->refresh(config())).error().message(), "Disposed");
  // Dispose refuses refreshes only; a full rebuild still runs.
  EXPECT_TRUE(wait(*rt, handle->full_rebuild(config())).has_value());
}

TEST(MerkleActor, PoisonedLockEndsTheActorOnly) {
  TempDir tmp;
  write_file(tmp.path() / "a.txt", "alpha");
  auto rt = runtime();
  auto handle = MerkleTreeHandle::create({{"", tmp.path().string()}}).value();
  // The guard is destroyed while the panic unwinds, which poisons the tree's lock. The panic is
  // caught here, so the test goes on and the actor meets the poisoned lock on its next request.
  try {
    auto guard = handle->tree()->tree.lock_or_panic();
    base::panic("fails inside the lock");
  } catch (const base::Panic&) {
  }
  const auto refused = wait(*rt, handle->refresh(config()));
  ASSERT_FALSE(refused.has_value());
  // This request was still accepted, but the actor ended without answering it. Once its queue is
  // closed the message differs, which the loop below waits for.
  EXPECT_EQ(refused.error().message(), "channel closed");
  // The actor has gone: later requests cannot be sent.
  for (int i = 0; i < 6000; ++i) {
    auto later = wait(*rt, handle->refresh(config()));
    if (later.error().message() == "sending on a closed channel") return;
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "the actor's channel never closed";
}
