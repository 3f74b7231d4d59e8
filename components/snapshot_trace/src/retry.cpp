#include "snapshot_trace/retry.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include <curl/curl.h>

namespace snapshot_trace {

std::chrono::milliseconds retry_delay(const RetryPolicy& policy, std::uint32_t retry,
                                      std::optional<std::chrono::milliseconds> retry_after, double jitter) {
  if (retry_after) return std::clamp(*retry_after, std::chrono::milliseconds::zero(), policy.longest_wait);
  // Doubling stops at the longest wait, before it could overflow.
  std::chrono::milliseconds backoff = std::max(policy.first_backoff, std::chrono::milliseconds(1));
  for (std::uint32_t i = 1; i < retry && backoff < policy.longest_wait; ++i) backoff *= 2;
  backoff = std::min(backoff, policy.longest_wait);
  const std::chrono::milliseconds half = backoff / 2;
  const double spread = static_cast<double>((backoff - half).count()) * std::clamp(jitter, 0.0, 1.0);
  return half + std::chrono::milliseconds(static_cast<std::int64_t>(spread));
}

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Too many digits to hold is a wait longer than any limit.
    if (ec == std::errc::result_out_of_range) seconds = UINT32_MAX;
    else if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(std::min<std::uint64_t>(seconds, UINT32_MAX));
  }
  const std::string text(value);
  const time_t date = curl_getdate(text.c_str(), nullptr);
  if (date == -1) return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(date);
  if (at <= now) return std::chrono::milliseconds::zero();
  return std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
}

}  // namespace snapshot_trace
