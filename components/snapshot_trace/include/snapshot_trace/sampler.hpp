// Sampling: whether a span about to start is recorded and exported.
//
// `Sampler` is the provider's pluggable decision; `SnapshotSampler` is the one
// the snapshot client's provider uses. It keeps traces whole (a child follows
// its valid parent's sampled flag), thins root spans named
// "snapshotter.snapshot" to `snapshot_ratio` from the trace id alone, and keeps
// every other root span.
//
// Thread safety: samplers are immutable; `should_sample` may run on many
// threads at once and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot_trace/span_context.hpp"
#include "snapshot_trace/span_record.hpp"

namespace snapshot_trace {

enum class SamplingDecision : std::uint8_t { Drop, RecordOnly, RecordAndSample };

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::Drop;
  std::vector<KeyValue> attributes;
  std::string trace_state;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual std::unique_ptr<Sampler> clone() const = 0;
  virtual std::string debug_text() const = 0;
  // `parent` is null when the span starts without a parent context; a parent
  // context without an active span is passed as an empty (invalid) context.
  virtual SamplingResult should_sample(const SpanContext* parent, const TraceId& trace_id, std::string_view name,
                                       SpanKind kind, std::span<const KeyValue> attributes,
                                       std::span<const SpanLink> links) const = 0;
};

class SnapshotSampler final : public Sampler {
 public:
  static constexpr std::string_view kSnapshotRootName = "snapshotter.snapshot";

  explicit SnapshotSampler(double snapshot_ratio) : snapshot_ratio_(snapshot_ratio) {}

  double snapshot_ratio() const { return snapshot_ratio_; }

  std::unique_ptr<Sampler> clone() const override;
  // SnapshotSampler { snapshot_ratio: 0.01 }
  std::string debug_text() const override;
  SamplingResult should_sample(const SpanContext* parent, const TraceId& trace_id, std::string_view name,
                               SpanKind kind, std::span<const KeyValue> attributes,
                               std::span<const SpanLink> links) const override;

 private:
  double snapshot_ratio_;
};

// `ratio` × 2^64 truncated toward zero; negative and NaN give 0, 2^64 and more
// give 2^64 - 1.
std::uint64_t ratio_threshold(double ratio);

// The first eight trace-id bytes read little-endian (the first byte least
// significant).
std::uint64_t trace_id_sample_value(const TraceId& trace_id);

}  // namespace snapshot_trace
