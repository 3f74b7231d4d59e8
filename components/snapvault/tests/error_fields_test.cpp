#include "snapvault/engine/error_fields.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/log_dispatch.hpp"
#include "base/metrics.hpp"
#include "snapvault/engine/snapshot_options.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

TEST(ErrorStack, LocationCausesAndTruncation) {
  const ErrorLocation at{"src/commit.cpp", 12, 7};
  EXPECT_EQ(error_stack(at, {}), "at src/commit.cpp:12:7");
  EXPECT_EQ(error_stack(std::nullopt, {"x"}), "Caused by:\n  0: x");
  EXPECT_EQ(error_stack(at, {"a", "b"}), "at src/commit.cpp:12:7\nCaused by:\n  0: a\n  1: b");
  EXPECT_EQ(error_stack(std::nullopt, {}), "");

  // The third cause would pass the limit: it and every later one are left out.
  const std::string big(2000, 'x');
  const std::string text = error_stack(std::nullopt, {big, big, big, "d"});
  EXPECT_EQ(text, "Caused by:\n  0: " + big + "\n  1: " + big + "\n  ... (truncated, limit=4096 bytes)");
}

TEST(ErrorFields, TypeIsTheVariantName) {
  ObjectError object{ObjectError::Kind::NotFound};
  const ErrorFields fields = error_fields(SnapshotError(object), std::nullopt);
  EXPECT_EQ(fields.type, "Object");
  EXPECT_EQ(fields.message, SnapshotError(object).message());
  EXPECT_TRUE(fields.stack.empty());
}

using test::SpanRecorder;

TEST(ErrorFields, RecordedOnTheSpan) {
  auto recorder = std::make_shared<SpanRecorder>();
  {
    base::log::DefaultGuard guard(recorder);
    IndexError error{IndexError::Kind::PostWriteStat, "/x/secondary-index", {}};
    {
      base::log::Span span("snapvault::engine::snapshot_writer::commit", "with_stack");
      record_error(span, SnapshotError(error), ErrorLocation{"f.cpp", 1, 2});
    }
    {
      base::log::Span span("snapvault::engine::snapshot_writer::commit", "without_stack");
      record_error(span, SnapshotError(error), std::nullopt);
    }
  }
  auto& with = recorder->closed["with_stack"];
  EXPECT_EQ(with["error.stack"], "at f.cpp:1:2");
  EXPECT_EQ(with["otel.status_code"], "ERROR");
  EXPECT_EQ(with["error.type"], "Index");
  EXPECT_EQ(with["otel.status_description"], with["error.message"]);
  auto& without = recorder->closed["without_stack"];
  EXPECT_EQ(without.count("error.stack"), 0u);
  EXPECT_EQ(without.size(), 4u);
}

using test::MetricLog;

TEST(SnapshotMetrics, FailedRequestOnOverflowedBuffer) {
  auto log = std::make_shared<MetricLog>();
  if (!base::metrics::set_global_recorder(log)) GTEST_SKIP() << "another recorder is installed";
  record_snapshot_metrics("error", true, 0, "n/a", 12.5);
  ASSERT_EQ(log->samples.size(), 3u);
  const base::metrics::Labels labels{{"outcome", "error"}, {"buffer_overflowed", "true"}, {"tree_strategy", "n/a"}};
  EXPECT_EQ(log->samples[0].name, "codebase_snapshot.client.snapshot.attempts");
  EXPECT_EQ(log->samples[0].labels, labels);
  EXPECT_EQ(log->samples[0].value, 1.0);
  EXPECT_EQ(log->samples[1].name, "codebase_snapshot.client.snapshot.duration_ms");
  EXPECT_EQ(log->samples[1].labels, labels);
  EXPECT_EQ(log->samples[1].value, 12.5);
  EXPECT_EQ(log->samples[2].name, "codebase_snapshot.client.snapshot.pending_changes");
  EXPECT_TRUE(log->samples[2].labels.empty());
  EXPECT_EQ(log->samples[2].value, 0.0);
}

TEST(SnapshotOptionsDefaults, HeadDorvilEmptyMail) {
  const SnapshotOptions options;
  EXPECT_EQ(options.ref_name, "head");
  EXPECT_EQ(options.signature_name, "dorvil");
  EXPECT_EQ(options.signature_email, "");
  EXPECT_EQ(std::get<std::string>(options.message.value), "dorvil-snapshot");
}

}  // namespace
}  // namespace snapvault
