// Producer cost of one facade span on a thread whose dispatcher exports
// traces, as a ratio to the same span under a dispatcher without export:
//   BM_SpanWithoutExport       the dispatcher records the span, nothing more
//   BM_SpanSampled             "snapshotter.startup": always sampled, queued
//   BM_SpanDropped             "snapshotter.snapshot": 99 % dropped by the sampler
// and the export thread's encoding cost per batch of 512 spans.
// No token is set, so nothing leaves the process.
#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "base/log_dispatch.hpp"
#include "snapshot_trace/otlp_encode.hpp"
#include "snapshot_trace/snapshot_trace.hpp"
#include "snapshot_trace_bench_support.hpp"

namespace {

snapshot_trace::SnapshotTracing& tracing() {
  static auto t = snapshot_trace::init_snapshot_tracing({"http://127.0.0.1:9/v1/traces", false}, {}).value();
  return t;
}

void run_spans(benchmark::State& state, std::shared_ptr<base::log::Dispatcher> d, const char* name) {
  base::log::DefaultGuard guard(std::move(d));
  for (auto _ : state) {
    base::log::Span span("snapvault::snapshotter", name, {{"codebase", "c-1"}, {"files", 3}});
  }
}

void BM_SpanWithoutExport(benchmark::State& state) {
  run_spans(state, std::make_shared<trace_bench::RecordingDispatcher>(), "snapshotter.startup");
}
BENCHMARK(BM_SpanWithoutExport);

void BM_SpanSampled(benchmark::State& state) {
  run_spans(state, std::make_shared<trace_bench::ExportingDispatcher>(tracing().bridge), "snapshotter.startup");
}
BENCHMARK(BM_SpanSampled);

void BM_SpanDropped(benchmark::State& state) {
  run_spans(state, std::make_shared<trace_bench::ExportingDispatcher>(tracing().bridge), "snapshotter.snapshot");
}
BENCHMARK(BM_SpanDropped);

void BM_EncodeBatch512(benchmark::State& state) {
  std::vector<snapshot_trace::SpanRecord> spans(512);
  auto scope = std::make_shared<const std::string>("codebase-snapshot-client");
  for (auto& s : spans) {
    s.scope_name = scope;
    s.context.trace_id = snapshot_trace::random_trace_id();
    s.context.span_id = snapshot_trace::random_span_id();
    s.name = "snapshotter.startup";
    s.attributes = {{"codebase", std::string("c-1")}, {"files", std::int64_t{3}}, {"busy_ns", std::int64_t{1234}}};
  }
  snapshot_trace::Resource resource{{{"service.name", std::string("codebase-snapshot-client")}}};
  for (auto _ : state) benchmark::DoNotOptimize(snapshot_trace::encode_export_request(resource, spans));
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_EncodeBatch512);

}  // namespace

BENCHMARK_MAIN();
