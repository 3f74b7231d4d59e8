// When a batch the collector could not take is sent again.
//
// An export is worth repeating when the collector answered 429 (too many
// requests) or 503 (unavailable), or the connection failed: the batch
// processor sends such a batch again after a wait, at most `max_retries`
// times, then drops it. The wait is the collector's Retry-After when it
// named one, else an exponential back-off with jitter; either is cut to
// `longest_wait`. During a shut-down nothing waits (see provider.hpp).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace snapshot_trace {

struct RetryPolicy {
  std::uint32_t max_retries = 5;
  std::chrono::milliseconds first_backoff{1000};  // doubled for each retry after the first
  std::chrono::milliseconds longest_wait{30000};  // a longer Retry-After or back-off is cut to this
};

// The wait before retry `retry` (1 for the first): `retry_after` when the
// collector gave one, else `first_backoff` × 2^(retry - 1) with its upper
// half scaled by `jitter` (in [0, 1]); at most `longest_wait` either way.
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, std::uint32_t retry,
                                      std::optional<std::chrono::milliseconds> retry_after, double jitter);

// A Retry-After header value: delay seconds, or an HTTP date (a date already
// past is no wait). Nothing for any other text.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::chrono::system_clock::time_point now);

}  // namespace snapshot_trace
