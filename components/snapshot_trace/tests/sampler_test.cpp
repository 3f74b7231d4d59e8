#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "snapshot_trace/sampler.hpp"

namespace snapshot_trace {
namespace {

TraceId trace_id_with_prefix(std::array<std::uint8_t, 8> first, std::uint8_t rest = 0x5a) {
  TraceId id;
  id.fill(rest);
  std::copy(first.begin(), first.end(), id.begin());
  return id;
}

const TraceId kAtThreshold = trace_id_with_prefix({0x60, 0x8f, 0xc2, 0xf5, 0x28, 0x5c, 0x8f, 0x02});
const TraceId kAboveThreshold = trace_id_with_prefix({0x61, 0x8f, 0xc2, 0xf5, 0x28, 0x5c, 0x8f, 0x02});
const TraceId kZeroPrefix = trace_id_with_prefix({0, 0, 0, 0, 0, 0, 0, 0});
const TraceId kFfPrefix = trace_id_with_prefix({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});

SpanContext parent_context(bool sampled, bool valid_trace = true, bool valid_span = true) {
  SpanContext c;
  if (valid_trace) c.trace_id = kAboveThreshold;
  if (valid_span) c.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  c.trace_flags = sampled ? kSampledFlag : 0;
  c.trace_state = "vendor=value";
  return c;
}

TEST(SnapshotSampler, ThresholdAndSampleValue) {
  EXPECT_EQ(ratio_threshold(0.01), 184467440737095520ULL);
  EXPECT_EQ(ratio_threshold(0.01), 0x028F5C28F5C28F60ULL);
  EXPECT_EQ(ratio_threshold(0.0), 0u);
  EXPECT_EQ(ratio_threshold(-0.5), 0u);
  EXPECT_EQ(ratio_threshold(std::nan("")), 0u);
  EXPECT_EQ(ratio_threshold(1.0), UINT64_MAX);
  EXPECT_EQ(ratio_threshold(7.0), UINT64_MAX);
  EXPECT_EQ(ratio_threshold(std::numeric_limits<double>::infinity()), UINT64_MAX);
  EXPECT_EQ(trace_id_sample_value(kAtThreshold), 184467440737095520ULL);
  EXPECT_EQ(trace_id_sample_value(kAboveThreshold), 184467440737095521ULL);
}

struct Case {
  const char* what;
  double ratio;
  std::optional<SpanContext> parent;
  TraceId trace_id;
  std::string name;
  SamplingDecision expected;
};

TEST(SnapshotSampler, DecisionTable) {
  using enum SamplingDecision;
  const std::string snap = "snapshotter.snapshot";
  const std::vector<Case> cases = {
      {"startup root always kept", 0.01, std::nullopt, kFfPrefix, "snapshotter.startup", RecordAndSample},
      {"snapshot root at the threshold", 0.01, std::nullopt, kAtThreshold, snap, RecordAndSample},
      {"snapshot root one above", 0.01, std::nullopt, kAboveThreshold, snap, Drop},
      {"zero prefix kept", 0.01, std::nullopt, kZeroPrefix, snap, RecordAndSample},
      {"ff prefix dropped", 0.01, std::nullopt, kFfPrefix, snap, Drop},
      {"ratio 1 keeps ff", 1.0, std::nullopt, kFfPrefix, snap, RecordAndSample},
      {"ratio above 1 keeps ff", 2.5, std::nullopt, kFfPrefix, snap, RecordAndSample},
      {"ratio 0 keeps zero prefix", 0.0, std::nullopt, kZeroPrefix, snap, RecordAndSample},
      {"ratio 0 drops the threshold id", 0.0, std::nullopt, kAtThreshold, snap, Drop},
      {"negative ratio as 0", -1.0, std::nullopt, kZeroPrefix, snap, RecordAndSample},
      {"negative ratio drops", -1.0, std::nullopt, kAtThreshold, snap, Drop},
      {"NaN ratio as 0", std::nan(""), std::nullopt, kZeroPrefix, snap, RecordAndSample},
      {"NaN ratio drops", std::nan(""), std::nullopt, kAtThreshold, snap, Drop},
      {"capital first letter is not the snapshot root", 0.01, std::nullopt, kFfPrefix, "Snapshotter.snapshot",
       RecordAndSample},
      {"trailing space", 0.01, std::nullopt, kFfPrefix, "snapshotter.snapshot ", RecordAndSample},
      {"leading space", 0.01, std::nullopt, kFfPrefix, " snapshotter.snapshot", RecordAndSample},
      {"one more character", 0.01, std::nullopt, kFfPrefix, "snapshotter.snapshots", RecordAndSample},
      {"sampled parent, any name", 0.01, parent_context(true), kFfPrefix, snap, RecordAndSample},
      {"sampled parent, other name", 0.0, parent_context(true), kFfPrefix, "child", RecordAndSample},
      {"unsampled parent drops a passing snapshot", 0.01, parent_context(false), kZeroPrefix, snap, Drop},
      {"unsampled parent drops any name", 0.01, parent_context(false), kZeroPrefix, "snapshotter.startup", Drop},
      {"parent with zero span id is no parent", 0.01, parent_context(false, true, false), kFfPrefix, snap, Drop},
      {"parent with zero span id, other name", 0.01, parent_context(false, true, false), kFfPrefix, "x",
       RecordAndSample},
      {"parent with zero trace id is no parent", 0.01, parent_context(false, false, true), kAtThreshold, snap,
       RecordAndSample},
      {"empty parent context is no parent", 0.01, SpanContext{}, kAboveThreshold, snap, Drop},
  };
  for (const auto& c : cases) {
    SnapshotSampler sampler(c.ratio);
    const SpanContext* parent = c.parent ? &*c.parent : nullptr;
    auto r = sampler.should_sample(parent, c.trace_id, c.name, SpanKind::Internal, {}, {});
    EXPECT_EQ(r.decision, c.expected) << c.what;
    EXPECT_TRUE(r.attributes.empty()) << c.what;
    EXPECT_TRUE(r.trace_state.empty()) << c.what;  // never the parent's state
  }
}

TEST(SnapshotSampler, LastEightBytesTakeNoPart) {
  SnapshotSampler sampler(0.01);
  for (std::uint8_t rest : {0x00, 0x7f, 0xff}) {
    EXPECT_EQ(sampler.should_sample(nullptr, trace_id_with_prefix({0x60, 0x8f, 0xc2, 0xf5, 0x28, 0x5c, 0x8f, 0x02}, rest),
                                    "snapshotter.snapshot", SpanKind::Internal, {}, {})
                  .decision,
              SamplingDecision::RecordAndSample);
  }
}

TEST(SnapshotSampler, CloneAndDebugText) {
  SnapshotSampler sampler(0.01);
  EXPECT_EQ(sampler.debug_text(), "SnapshotSampler { snapshot_ratio: 0.01 }");
  EXPECT_EQ(SnapshotSampler(1.0).debug_text(), "SnapshotSampler { snapshot_ratio: 1.0 }");
  auto copy = sampler.clone();
  EXPECT_EQ(copy->debug_text(), sampler.debug_text());
  EXPECT_EQ(copy->should_sample(nullptr, kAboveThreshold, "snapshotter.snapshot", SpanKind::Internal, {}, {}).decision,
            SamplingDecision::Drop);
}

}  // namespace
}  // namespace snapshot_trace
