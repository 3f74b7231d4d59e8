#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "base/error.hpp"
#include "base/event_sink.hpp"
#include "base/metrics.hpp"

using namespace base::metrics;

namespace {

struct Captured {
  std::mutex m;
  std::vector<std::string> records;
  std::shared_ptr<JsonRecorder> recorder() {
    auto send = std::make_shared<JsonRecorder::Send>([this](std::string r) {
      std::lock_guard lock(m);
      records.push_back(std::move(r));
    });
    return std::make_shared<JsonRecorder>(send);
  }
};

}  // namespace

TEST(Metrics, RecordsAreCompactSortedJson) {
  Captured c;
  auto r = c.recorder();
  r->register_counter({"c", {{"outcome", "ok"}, {"lane", "scan"}}})->increment(3);
  r->register_counter({"c", {}})->absolute(7);
  auto g = r->register_gauge({"g", {{"k", "a"}, {"k", "b"}}});
  g->decrement(2);
  g->set(2);
  g->increment(2);
  auto h = r->register_histogram({"h\"\n", {{"t", "é\\"}}});
  h->record(std::nan(""));
  h->record(std::numeric_limits<double>::infinity());
  h->record(0.25);
  h->record_many(1.5, 0);
  h->record_many(1.5, 3);
  const std::vector<std::string> expected = {
      R"({"name":"c","tags":{"lane":"scan","outcome":"ok"},"type":"counter","value":3.0})",
      R"({"name":"c","tags":{},"type":"counter_absolute","value":7.0})",
      R"({"name":"g","tags":{"k":"b"},"type":"gauge","value":-2.0})",
      R"({"name":"g","tags":{"k":"b"},"type":"gauge","value":2.0})",
      R"({"name":"g","tags":{"k":"b"},"type":"gauge","value":2.0})",
      R"({"name":"h\"\n","tags":{"t":"é\\"},"type":"distribution","value":null})",
      R"({"name":"h\"\n","tags":{"t":"é\\"},"type":"distribution","value":null})",
      R"({"name":"h\"\n","tags":{"t":"é\\"},"type":"distribution","value":0.25})",
      R"({"name":"h\"\n","tags":{"t":"é\\"},"type":"distribution","value":1.5})",
      R"({"name":"h\"\n","tags":{"t":"é\\"},"type":"distribution","value":1.5})",
      R"({"name":"h\"\n","tags":{"t":"é\\"},"type":"distribution","value":1.5})",
  };
  EXPECT_EQ(c.records, expected);
}

TEST(Metrics, FirstRecorderWinsAndNothingGoesAnywhereBefore) {
  if (global_recorder()) GTEST_SKIP() << "the recorder slot is set once per process";
  counter("before").increment(1);  // no recorder: a no-op handle
  // The installed recorder stays for the life of the process.
  static auto* first_ptr = new Captured();
  Captured& first = *first_ptr;
  Captured second;
  EXPECT_TRUE(set_global_recorder(first.recorder()));
  EXPECT_FALSE(set_global_recorder(second.recorder()));
  counter("x", {{"a", "1"}}).increment(1);
  gauge("y").set(1);
  histogram("z").record(1);
  EXPECT_EQ(first.records.size(), 3u);
  EXPECT_TRUE(second.records.empty());
}

TEST(EventSink, OutcomeNames) {
  using O = base::VarnoctlInvocationOutcome;
  EXPECT_EQ(base::outcome_name(O::Success), "success");
  EXPECT_EQ(base::outcome_name(O::SpawnFailed), "spawn_failed");
  EXPECT_EQ(base::outcome_name(O::Crashed), "crashed");
  EXPECT_EQ(base::outcome_name(O::BadOutput), "bad_output");
  EXPECT_EQ(base::outcome_name(O::BuildError), "build_error");
}

namespace {
struct DemoError {
  std::string path;
  std::string message() const { return "cannot read " + path; }
};
}  // namespace

TEST(Errors, ContextShowsOnlyTheOutermostPhrase) {
  std::expected<int, DemoError> failed = std::unexpected(DemoError{"/x"});
  auto wrapped = base::context(failed, "resolve HEAD commit");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "resolve HEAD commit");
  EXPECT_EQ(wrapped.error().chain(), "resolve HEAD commit: cannot read /x");
  EXPECT_EQ(*base::context(std::expected<int, DemoError>(4), "x"), 4);

  auto fixed = base::describe_exception(std::make_exception_ptr(base::Panic("fixed text", true)));
  EXPECT_TRUE(fixed.fixed);
  EXPECT_EQ(fixed.text, "fixed text");
  EXPECT_FALSE(base::describe_exception(std::make_exception_ptr(std::runtime_error("x"))).fixed);
  EXPECT_FALSE(base::describe_exception(std::make_exception_ptr(42)).fixed);
}
