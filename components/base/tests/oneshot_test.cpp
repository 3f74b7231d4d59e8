#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/oneshot.hpp"

using namespace std::chrono_literals;
using base::rt::Runtime;
using base::rt::Task;

namespace {

std::shared_ptr<Runtime> one_worker() {
  Runtime::Options o;
  o.worker_threads = 1;  // a blocked worker would stall every other task
  o.max_blocking_threads = 1;
  return Runtime::build(o).value();
}

using Received = std::expected<std::string, base::rt::OneshotClosed>;

base::rt::JoinHandle<Received> await_on(Runtime& rt, base::rt::OneshotReceiver<std::string> rx) {
  return rt.spawn([rx]() -> Task<Received> {
    auto op = rx.recv();
    co_return co_await std::move(op);
  });
}

}  // namespace

TEST(Oneshot, AwaitingLeavesTheWorkerFreeUntilTheValueComes) {
  auto rt = one_worker();
  auto [tx, rx] = base::rt::oneshot<std::string>();
  auto waiting = await_on(*rt, rx);
  // The only worker still runs other tasks while the reply is outstanding.
  EXPECT_EQ(rt->spawn([]() -> Task<int> { co_return 5; }).wait().value(), 5);
  std::thread replier([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send("root hash");
  });
  EXPECT_EQ(waiting.wait().value().value(), "root hash");
  replier.join();
}

TEST(Oneshot, DroppedSenderClosesAndLateValuesAreDiscarded) {
  auto rt = one_worker();
  auto [tx, rx] = base::rt::oneshot<std::string>();
  auto waiting = await_on(*rt, rx);
  { auto gone = std::move(tx); }
  auto closed = waiting.wait().value();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "channel closed");

  // The receiver is gone before the reply: sending is harmless.
  auto pair = base::rt::oneshot<std::string>();
  { auto rx2 = std::move(pair.second); }
  pair.first.send("nobody listens");

  // A value sent before anyone awaits is kept for the receiver.
  auto [tx3, rx3] = base::rt::oneshot<std::string>();
  tx3.send("early");
  EXPECT_EQ(await_on(*rt, rx3).wait().value().value(), "early");
}
