// Pacing of a request body at a byte rate: the body goes out in chunks, one
// per tick, ticks one period apart on a fixed grid that starts at the first
// tick. A late tick is taken once and the grid goes on; missed ticks are never
// made up in a burst.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace codebase_snapshot_rpc {

struct PaceSchedule {
  std::uint64_t chunk = 0;            // bytes per tick
  std::chrono::nanoseconds period{};  // time between ticks
};

// 50 ms worth of bytes at `rate_limit` (> 0), kept within 1 KiB..64 KiB.
PaceSchedule pace_schedule(std::uint64_t rate_limit);

// The rate header's value: decimal digits with an optional leading "+",
// fitting 64 bits; anything else (and a missing header) is 0, unpaced.
std::uint64_t parse_rate_limit(std::optional<std::string_view> value);

// The tick after the one due at `due`, taken at `now`.
std::chrono::steady_clock::time_point next_tick(std::chrono::steady_clock::time_point due,
                                                std::chrono::steady_clock::time_point now,
                                                std::chrono::nanoseconds period);

}  // namespace codebase_snapshot_rpc
