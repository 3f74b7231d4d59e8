#include "snapshot_trace/sampler.hpp"

#include <cmath>

#include <fmt/format.h>

namespace snapshot_trace {

std::uint64_t ratio_threshold(double ratio) {
  double product = ratio * 18446744073709551616.0;  // 2^64
  if (!(product > 0.0)) return 0;                   // negative, zero or NaN
  if (product >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(product);
}

std::uint64_t trace_id_sample_value(const TraceId& trace_id) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | trace_id[static_cast<std::size_t>(i)];
  return v;
}

std::unique_ptr<Sampler> SnapshotSampler::clone() const { return std::make_unique<SnapshotSampler>(*this); }

std::string SnapshotSampler::debug_text() const {
  // A whole number keeps its ".0" so the field reads as a floating-point value.
  std::string ratio = fmt::format("{}", snapshot_ratio_);
  if (std::isfinite(snapshot_ratio_) && ratio.find_first_of(".e") == std::string::npos) ratio += ".0";
  return fmt::format("SnapshotSampler {{ snapshot_ratio: {} }}", ratio);
}

SamplingResult SnapshotSampler::should_sample(const SpanContext* parent, const TraceId& trace_id,
                                              std::string_view name, SpanKind, std::span<const KeyValue>,
                                              std::span<const SpanLink>) const {
  // The parent's trace state is deliberately not carried over.
  if (parent != nullptr && parent->is_valid())
    return {parent->is_sampled() ? SamplingDecision::RecordAndSample : SamplingDecision::Drop, {}, {}};
  if (name != kSnapshotRootName) return {SamplingDecision::RecordAndSample, {}, {}};
  bool keep = trace_id_sample_value(trace_id) <= ratio_threshold(snapshot_ratio_);
  return {keep ? SamplingDecision::RecordAndSample : SamplingDecision::Drop, {}, {}};
}

}  // namespace snapshot_trace
