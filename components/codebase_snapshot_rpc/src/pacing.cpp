#include "codebase_snapshot_rpc/pacing.hpp"

#include <algorithm>
#include <limits>

#include "codebase_snapshot_rpc/header_map.hpp"

namespace codebase_snapshot_rpc {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

constexpr std::uint64_t kMinChunk = 1024;
constexpr std::uint64_t kMaxChunk = 65536;
constexpr auto kLateness = 5ms;

// t + d, or 30 years after `now` when that leaves the clock's range.
Time add_or_far(Time t, std::chrono::nanoseconds d, Time now) {
  auto rep = t.time_since_epoch().count();
  std::int64_t sum = 0;
  if (__builtin_add_overflow(rep, d.count(), &sum)) {
    constexpr auto kFar = std::chrono::hours(24 * 365 * 30);
    if (now.time_since_epoch() > Time::duration::max() - kFar) return Time::max();
    return now + kFar;
  }
  return Time(Time::duration(sum));
}

}  // namespace

PaceSchedule pace_schedule(std::uint64_t rate_limit) {
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(rate_limit, std::uint64_t{50}, &scaled))
    scaled = std::numeric_limits<std::uint64_t>::max();
  PaceSchedule s;
  s.chunk = std::clamp(scaled / 1000, kMinChunk, kMaxChunk);
  auto ns = static_cast<unsigned __int128>(s.chunk) * 1000000000u / rate_limit;
  s.period = std::chrono::nanoseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(ns)));
  return s;
}

std::uint64_t parse_rate_limit(std::optional<std::string_view> value) {
  if (!value || !is_visible_ascii(*value)) return 0;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return 0;
  }
  return v;
}

Time next_tick(Time due, Time now, std::chrono::nanoseconds period) {
  if (now <= due || now - due <= kLateness) return add_or_far(due, period, now);
  auto late = now - due;
  auto back = std::chrono::nanoseconds(late.count() % period.count());
  return add_or_far(now, period - back, now);
}

}  // namespace codebase_snapshot_rpc
