#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/channel.hpp"

using namespace std::chrono_literals;
using namespace base::chan;

TEST(Channel, BoundedBlocksWhenFullAndKeepsOrder) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendError<int>::Kind::Full);
  EXPECT_EQ(full.error().value, 3);
  EXPECT_EQ(tx.send_timeout(3, 10ms).error().kind, SendError<int>::Kind::Timeout);
  std::thread producer([tx] { EXPECT_TRUE(tx.send(3)); });  // blocks until there is room
  EXPECT_EQ(rx.recv().value(), 1);
  producer.join();
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvError::Timeout);
}

TEST(Channel, DisconnectionFromEitherSide) {
  {
    auto [tx, rx] = unbounded<std::string>();
    tx.send("left");
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv().value(), "left");  // drained first
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  }
  {
    auto [tx, rx] = bounded<std::unique_ptr<int>>(1);
    { auto gone = std::move(rx); }
    auto r = tx.send(std::make_unique<int>(7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SendError<std::unique_ptr<int>>::Kind::Disconnected);
    EXPECT_EQ(*r.error().value, 7);  // handed back
  }
  {
    // A sender blocked on a full channel is released when the receivers go.
    auto [tx, rx] = bounded<int>(1);
    tx.send(1);
    std::thread blocked([tx] { EXPECT_EQ(tx.send(2).error().kind, SendError<int>::Kind::Disconnected); });
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(rx); }
    blocked.join();
  }
}

TEST(Channel, RendezvousHandsOver) {
  auto [tx, rx] = rendezvous<int>();
  EXPECT_EQ(tx.try_send(1).error().kind, SendError<int>::Kind::Full);  // nobody waiting
  std::atomic<bool> sent{false};
  std::thread producer([&, tx] {
    EXPECT_TRUE(tx.send(5));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);  // waits for a receiver
  EXPECT_EQ(rx.recv().value(), 5);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(tx.send_timeout(2, 10ms).error().kind, SendError<int>::Kind::Timeout);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);  // the timed-out offer was withdrawn
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  auto [tx, rx] = bounded<int>(8);
  std::vector<std::thread> threads;
  std::mutex m;
  std::multiset<int> got;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([rx = rx, &m, &got] {
      while (auto v = rx.recv()) {
        std::lock_guard lock(m);
        got.insert(*v);
      }
    });
  }
  {
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
      producers.emplace_back([tx = tx, p] {
        for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
      });
    for (auto& t : producers) t.join();
    auto last = std::move(tx);
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(got.size(), 4000u);
  EXPECT_EQ(*got.begin(), 0);
  EXPECT_EQ(*got.rbegin(), 3999);
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), 4000u);
}

TEST(Select, RunsExactlyOneReadyOperation) {
  auto [tx1, rx1] = unbounded<int>();
  auto [tx2, rx2] = bounded<std::string>(1);
  std::vector<std::string> seen;
  Select sel;
  sel.recv<int>(rx1, [&](std::expected<int, RecvError> r) { seen.push_back("int " + std::to_string(r.value())); });
  sel.recv<std::string>(rx2, [&](std::expected<std::string, RecvError> r) {
    seen.push_back(r ? "str " + *r : "str closed");
  });
  EXPECT_EQ(sel.wait_for(10ms), std::nullopt);
  std::thread later([tx2 = tx2] {
    std::this_thread::sleep_for(20ms);
    tx2.send("x");
  });
  EXPECT_EQ(sel.wait(), 1u);
  later.join();
  tx1.send(1);
  tx1.send(2);
  tx2.send("y");
  // Fair: the channels take turns while both have messages.
  EXPECT_EQ(sel.wait(), 0u);
  EXPECT_EQ(sel.wait(), 1u);
  EXPECT_EQ(sel.wait(), 0u);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(sel.wait(), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"str x", "int 1", "str y", "int 2", "str closed"}));

  // A send operation on a rendezvous channel completes when a receiver waits.
  auto [rtx, rrx] = rendezvous<int>();
  std::thread receiver([rrx = rrx] { EXPECT_EQ(rrx.recv().value(), 9); });
  Select out;
  bool sent = false;
  out.send<int>(rtx, [] { return 9; }, [&](std::expected<void, SendError<int>> r) { sent = r.has_value(); });
  EXPECT_EQ(out.wait_for(5s), std::optional<std::size_t>(0));
  receiver.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, HugeTimeoutsWaitInsteadOfExpiring) {
  // now + duration::max() would wrap into the past and time out at once.
  auto [tx, rx] = unbounded<int>();
  std::thread producer([tx] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.send(7));
  });
  auto got = rx.recv_timeout(std::chrono::steady_clock::duration::max());
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
}
