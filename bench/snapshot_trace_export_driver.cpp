// Exports N spans through the snapshot client's trace export to the given
// endpoint and prints {"spans":N,"ms":...} once every batch has been posted.
// Used by snapshot_trace_export.bench.js; the batch settings come from the
// OTEL_BSP_* variables the script sets.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "snapshot_trace/snapshot_trace.hpp"
#include "snapshot_trace_bench_support.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <traces endpoint> <span count>\n", argv[0]);
    return 2;
  }
  long count = std::strtol(argv[2], nullptr, 10);
  auto tracing = snapshot_trace::init_snapshot_tracing({argv[1], false}, [](std::string text) {
    std::fprintf(stderr, "%s\n", text.c_str());
  });
  if (!tracing) return 1;
  tracing->token->store(std::string("bench-token"));
  auto start = std::chrono::steady_clock::now();
  {
    base::log::DefaultGuard guard(std::make_shared<trace_bench::ExportingDispatcher>(tracing->bridge));
    for (long i = 0; i < count; ++i) base::log::Span span("snapvault::snapshotter", "snapshotter.startup", {{"codebase", "c-1"}, {"files", 3}});
  }
  auto flushed = tracing->provider->shutdown(std::chrono::minutes(5));
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"spans\":%ld,\"ms\":%.1f,\"dropped\":%llu,\"ok\":%s}\n", count, ms,
              static_cast<unsigned long long>(tracing->provider->dropped_spans()), flushed ? "true" : "false");
  return flushed ? 0 : 1;
}
