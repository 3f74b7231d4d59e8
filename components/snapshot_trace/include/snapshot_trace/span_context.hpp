// W3C Trace Context identifiers of a span and the generator of new ones.
//
// Ids come from a per-thread xoshiro256** generator seeded from the kernel's
// random source (getrandom) on the thread's first use: no lock, no system call
// per span. A generated id is never all zero.
//
// Thread safety: values; `random_trace_id`/`random_span_id` may be called from
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace snapshot_trace {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t kSampledFlag = 0x01;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t trace_flags = 0;
  bool remote = false;
  std::string trace_state;  // W3C tracestate header value

  // Trace id and span id both non-zero.
  bool is_valid() const;
  bool is_sampled() const { return (trace_flags & kSampledFlag) != 0; }
};

TraceId random_trace_id();
SpanId random_span_id();

}  // namespace snapshot_trace
