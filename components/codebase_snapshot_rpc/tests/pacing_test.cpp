#include <gtest/gtest.h>

#include <vector>

#include "codebase_snapshot_rpc/pacing.hpp"

namespace codebase_snapshot_rpc {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

TEST(Pacing, ChunkAndPeriodFollowTheRate) {
  struct Case {
    std::uint64_t rate;
    std::uint64_t chunk;
    std::chrono::nanoseconds period;
  } cases[] = {
      {1, 1024, 1024s},
      {1000, 1024, 1024ms},
      {2048, 1024, 500ms},
      {20480, 1024, 50ms},
      {100000, 5000, 50ms},
      {1310720, 65536, 50ms},
      {10000000, 65536, 6553600ns},
      {~0ULL, 65536, 1ns},
  };
  for (const auto& c : cases) {
    auto s = pace_schedule(c.rate);
    EXPECT_EQ(s.chunk, c.chunk) << c.rate;
    EXPECT_EQ(s.period, c.period) << c.rate;
  }
}

TEST(Pacing, RateHeaderValues) {
  EXPECT_EQ(parse_rate_limit(std::nullopt), 0u);
  EXPECT_EQ(parse_rate_limit("2048"), 2048u);
  EXPECT_EQ(parse_rate_limit("+2048"), 2048u);
  EXPECT_EQ(parse_rate_limit("18446744073709551615"), ~0ULL);
  for (auto bad : {"", "+", "-5", "12a", "abc", " 12", "18446744073709551616", "1\xc3\xa9"})
    EXPECT_EQ(parse_rate_limit(bad), 0u) << bad;
}

struct Frame {
  std::chrono::nanoseconds at;
  std::uint64_t size;
};

// Sends `n` bytes on the tick grid; `ready(k)` is the earliest time the
// transport takes frame k (a stall delays it).
template <typename Ready>
std::vector<Frame> simulate(std::uint64_t n, std::uint64_t rate, Ready ready) {
  auto s = pace_schedule(rate);
  Time t0{};
  Time due = t0;
  std::vector<Frame> frames;
  for (std::uint64_t off = 0; off < n;) {
    Time now = std::max(due, t0 + ready(frames.size()));
    due = next_tick(due, now, s.period);
    auto size = std::min(s.chunk, n - off);
    frames.push_back({now - t0, size});
    off += size;
  }
  return frames;
}

TEST(Pacing, BodiesGoOutAsOneFramePerTick) {
  auto always = [](std::size_t) { return 0ns; };
  auto f = simulate(3000, 1000, always);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].size, 1024u);
  EXPECT_EQ(f[1].size, 1024u);
  EXPECT_EQ(f[2].size, 952u);
  EXPECT_EQ(f[0].at, 0ns);
  EXPECT_EQ(f[2].at, 2048ms);

  f = simulate(1000000, 100000, always);
  ASSERT_EQ(f.size(), 200u);
  EXPECT_EQ(f.back().at, 9950ms);

  f = simulate(500, 100000, always);  // shorter than a chunk: one frame at once
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].at, 0ns);
}

TEST(Pacing, LateTicksStayWithinToleranceOrSkipToTheGrid) {
  Time d{std::chrono::seconds(100)};
  EXPECT_EQ(next_tick(d, d + 5ms, 50ms), d + 50ms);        // 5 ms late: still on schedule
  EXPECT_EQ(next_tick(d, d + 6ms, 50ms), d + 50ms);        // later: the next grid point
  EXPECT_EQ(next_tick(d, d + 120ms, 50ms), d + 150ms);
  EXPECT_EQ(next_tick(d, d + 100ms, 50ms), d + 150ms);     // exactly on a grid point
  EXPECT_EQ(next_tick(Time::max() - 1ms, Time::max() - 1ms, 1s), Time::max());  // no overflow
}

TEST(Pacing, AStallResumesOnTheGridWithoutABurst) {
  // 20 frames of 5000 bytes every 50 ms; the transport stalls 2 s before frame 5.
  auto stall = [](std::size_t k) { return k == 5 ? 2200ms + 10ms : 0ns; };
  auto f = simulate(100000, 100000, stall);
  ASSERT_EQ(f.size(), 20u);
  EXPECT_EQ(f[4].at, 200ms);
  EXPECT_EQ(f[5].at, 2210ms);  // one frame when the transport is back
  for (std::size_t k = 6; k < f.size(); ++k) {
    EXPECT_EQ(f[k].at - f[k - 1].at, k == 6 ? 40ms : 50ms) << k;  // back on the first tick's grid
    EXPECT_EQ(f[k].at.count() % 50000000, 0) << k;
  }
}

}  // namespace
}  // namespace codebase_snapshot_rpc
