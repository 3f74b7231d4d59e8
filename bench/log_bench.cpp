// Cost of log events: disabled (nothing installed, or filtered out by level)
// and enabled, formatted and written to a file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "base/log_dispatch.hpp"
#include "base/log_file.hpp"
#include "base/log_filter.hpp"

namespace {

std::shared_ptr<base::log::FileDispatcher> file_dispatcher(const char* text) {
  std::string path = "/tmp/log_bench." + std::to_string(::getpid()) + ".log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
  ::unlink(path.c_str());
  return std::make_shared<base::log::FileDispatcher>(
      fd, base::log::Filter::parse(text, "error", [](std::string_view) {}));
}

void BM_DisabledNothingInstalled(benchmark::State& state) {
  // Runs first: nothing has raised the process-wide level yet.
  for (auto _ : state) LOG_DEBUG("varno::query", "candidate", {"doc", 42});
}
BENCHMARK(BM_DisabledNothingInstalled);

void BM_DisabledByLevel(benchmark::State& state) {
  base::log::DefaultGuard guard(file_dispatcher("error"));
  for (auto _ : state) LOG_INFO("varno::query", "candidate", {"doc", 42});
}
BENCHMARK(BM_DisabledByLevel);

void BM_EnabledToFile(benchmark::State& state) {
  base::log::DefaultGuard guard(file_dispatcher("info"));
  base::log::Span span("varno::query", "run_index_query", {{"workspace", "/w"}});
  for (auto _ : state) LOG_INFO("varno::query", "candidate", {"doc", 42}, {"path", "src/main.rs"});
}
BENCHMARK(BM_EnabledToFile);

void BM_DisabledByTarget(benchmark::State& state) {
  // A level that passes the cheap check but not the target's directive.
  base::log::DefaultGuard guard(file_dispatcher("warn,merkle_tree=debug"));
  for (auto _ : state) LOG_INFO("varno::query", "candidate", {"doc", 42});
}
BENCHMARK(BM_DisabledByTarget);

}  // namespace

BENCHMARK_MAIN();
