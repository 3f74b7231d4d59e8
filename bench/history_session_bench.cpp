// Usage:
//   history_session_bench compute <repo> <base>      the compute step alone, cycle after cycle
// With HISTORY_BENCH_DEADLINE_S set, compute cycles end at that deadline
// instead of the default one, so that where they end does not depend on
// the machine; "packs" then fingerprints the packs' SHA-256 digests in
// order, the same for the same packs. HISTORY_BENCH_VERBOSE prints a line
// per cycle on stderr.
//   history_session_bench cycles <repo> <base> <url> whole cycles through a session
// HISTORY_BENCH_WORKERS sets the runtime's worker threads (default: as many
// as the module's history runtime has, history_session::cycle_runtime_options).
// HISTORY_BENCH_MALLOC_INFO names a directory that gets, after each cycle,
// the C library's per-heap report (cycle-NNN.xml) and the
// process's mappings with their resident sizes (cycle-NNN.smaps): where the
// memory kept between cycles lies, heap by heap.
// Each prints one JSON line: cycles, milliseconds (compute, upload, wall),
// bytes packed, and the process's memory in KiB: RSS before the first cycle,
// peak RSS, and the peak of its anonymous part (sampled every 20 ms; the rest
// is mostly the repository's pack files mapped by libgit2). Per cycle, the
// peak is taken afresh (the kernel's high-water mark is reset before each
// one): the largest peak above the RSS before its cycle, and the RSS between
// cycles after the first one and after the last.
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/free_memory.hpp"
#include "base/metrics.hpp"
#include "codebase_snapshot_history/cycle.hpp"
#include "codebase_snapshot_state/state_db.hpp"
#include "history_session/finalize.hpp"
#include "history_session/upload_cycle.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const codebase_snapshot_state::CodebaseUuid kCodebase{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr const char* kCodebaseText = "0102030405060708090a0b0c0d0e0f10";

// "VmRSS" or "VmHWM" of this process, in KiB.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The largest anonymous RSS seen while it lives.
class AnonPeak {
 public:
  AnonPeak()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), status_kib("RssAnon"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  long kib() const { return peak_.load(); }

 private:
  std::atomic<long> peak_{0};
  std::jthread sampler_;
};

// Starts the kernel's high-water mark of this process's RSS afresh.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The RSS before each cycle and its peak during it.
struct CyclePeaks {
  long max_above = 0;
  long idle_after_first = -1;
  long idle_last = -1;
  long idle_max = -1;  // after the first cycle
  int worst_cycle = 0;

  // Before cycle `cycle`: the RSS it starts from; returns it.
  long before(int cycle) {
    const long idle = status_kib("VmRSS");
    if (cycle == 1) idle_after_first = idle;
    if (cycle >= 1) idle_max = std::max(idle_max, idle);
    reset_peak();
    return idle;
  }
  void after(int cycle, long idle) {
    const long above = status_kib("VmHWM") - idle;
    if (above > max_above) {
      max_above = above;
      worst_cycle = cycle;
    }
  }
  // After the last cycle.
  void end() {
    idle_last = status_kib("VmRSS");
    idle_max = std::max(idle_max, idle_last);
  }
  std::string json() const {
    return fmt::format("\"cycle_max_above_kib\":{},\"worst_cycle\":{},\"idle_after_first_kib\":{},"
                       "\"idle_last_kib\":{},\"idle_max_kib\":{}",
                       max_above, worst_cycle, idle_after_first, idle_last, idle_max);
  }
};

// The bytes the C library's heaps hand out now, in KiB (small blocks and
// mapped ones).
long heap_in_use_kib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sums the two duration distributions of the cycles.
class DurationSums final : public base::metrics::Recorder {
 public:
  double compute_ms = 0, upload_ms = 0;
  std::mutex mutex;

  void describe_counter(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void describe_gauge(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  void describe_histogram(std::string_view, std::optional<std::string_view>, std::string_view) override {}
  std::shared_ptr<base::metrics::CounterFn> register_counter(const base::metrics::Key&) override { return nullptr; }
  std::shared_ptr<base::metrics::GaugeFn> register_gauge(const base::metrics::Key&) override { return nullptr; }
  std::shared_ptr<base::metrics::HistogramFn> register_histogram(const base::metrics::Key& key) override {
    if (key.name.ends_with("cycle.duration_ms")) return std::make_shared<Sum>(this, &compute_ms);
    if (key.name.ends_with("upload.duration_ms")) return std::make_shared<Sum>(this, &upload_ms);
    return nullptr;
  }

 private:
  struct Sum final : base::metrics::HistogramFn {
    Sum(DurationSums* o, double* t) : owner(o), total(t) {}
    void record(double x) override {
      std::lock_guard lock(owner->mutex);
      *total += x;
    }
    void record_many(double x, std::size_t n) override { record(x * static_cast<double>(n)); }
    DurationSums* owner;
    double* total;
  };
};

int compute(const fs::path& repo, const fs::path& base) {
  auto state = codebase_snapshot_state::state_db::connect(base).value();
  const long idle = status_kib("VmRSS");
  AnonPeak anon;
  int cycles = 0;
  double compute_ms = 0;
  std::uint64_t bytes = 0;
  CyclePeaks peaks;
  long overall_peak = 0;
  codebase_snapshot_history::CycleConfig config;
  if (const char* deadline = std::getenv("HISTORY_BENCH_DEADLINE_S"))
    config.deadline = std::chrono::seconds(std::stol(deadline));
  std::uint64_t fingerprint = 14695981039346656037ULL;  // FNV-1a over the digests
  const auto start = Clock::now();
  for (bool pending = true; pending; ++cycles) {
    const fs::path dir = base / "cycle";
    fs::create_directories(dir);
    const long cycle_idle = peaks.before(cycles);
    const auto began = Clock::now();
    auto out = codebase_snapshot_history::history::compute_cycle_blocking(repo, kCodebase, *state, dir, config);
    compute_ms += ms_since(began);
    peaks.after(cycles, cycle_idle);
    if (std::getenv("HISTORY_BENCH_VERBOSE") && out)
      fmt::print(stderr, "cycle {}: {} commits, {}, {} bytes; RSS before {} KiB, peak {} KiB (anonymous {} KiB)\n",
                 cycles, out->commits_packed, codebase_snapshot_history::termination_label(out->termination),
                 out->pack ? out->pack->size_bytes : 0, cycle_idle, status_kib("VmHWM"), status_kib("RssAnon"));
    overall_peak = std::max(overall_peak, status_kib("VmHWM"));
    if (!out) {
      fmt::print(stderr, "compute failed: {}\n", out.error().message());
      return 1;
    }
    if (out->pack) {
      bytes += out->pack->size_bytes;
      for (const std::uint8_t byte : out->pack->sha256) fingerprint = (fingerprint ^ byte) * 1099511628211ULL;
    }
    if (!history_session::finalize_history_batch(*state, kCodebase, out->batch_id, false)) return 1;
    fs::remove_all(dir);
    base::release_free_memory();  // as a session does after each compute step
    pending = out->more_pending;
  }
  peaks.end();
  fmt::print("{{\"mode\":\"compute\",\"cycles\":{},\"compute_ms\":{:.0f},\"wall_ms\":{:.0f},\"bytes\":{},"
             "\"packs\":\"{:016x}\",\"idle_rss_kib\":{},\"peak_rss_kib\":{},\"peak_anon_kib\":{},{}}}\n",
             cycles, compute_ms, ms_since(start), bytes, fingerprint, idle, overall_peak, anon.kib(), peaks.json());
  return 0;
}

int cycles(const fs::path& repo, const fs::path& base, const std::string& url) {
  auto sums = std::make_shared<DurationSums>();
  base::metrics::set_global_recorder(sums);
  // As the module's history runtime is built.
  base::rt::Runtime::Options options = history_session::cycle_runtime_options();
  if (const char* workers = std::getenv("HISTORY_BENCH_WORKERS")) options.worker_threads = std::stoul(workers);
  auto runtime = base::rt::Runtime::build(options).value();
  auto session = history_session::HistorySession::open({base.string(), url, "bench", {}}, runtime);
  if (!session) {
    fmt::print(stderr, "session: {}\n", session.error().message());
    return 1;
  }
  const long idle = status_kib("VmRSS");
  AnonPeak anon;
  CyclePeaks peaks;
  long overall_peak = 0;
  int count = 0;
  const auto start = Clock::now();
  for (bool pending = true; pending; ++count) {
    const long cycle_idle = peaks.before(count);
    auto result = runtime
                      ->spawn([s = *session, repo = repo.string()] {
                        return history_session::run_cycle(s, kCodebaseText, repo);
                      })
                      .wait();
    if (!result || !*result || !(*result)->success) {
      fmt::print(stderr, "cycle {} failed{}\n", count,
                 result && *result && (*result)->error ? ": " + (*result)->error->code : std::string());
      return 1;
    }
    peaks.after(count, cycle_idle);
    if (std::getenv("HISTORY_BENCH_VERBOSE"))
      fmt::print(stderr,
                 "cycle {}: RSS before {} KiB, peak {} KiB, after {} KiB (anonymous {} KiB, files {} KiB; "
                 "SQLite {} KiB, heap in use {} KiB)\n",
                 count, cycle_idle, status_kib("VmHWM"), status_kib("VmRSS"), status_kib("RssAnon"),
                 status_kib("RssFile"), sqlite3_memory_used() / 1024, heap_in_use_kib());
    if (const char* dir = std::getenv("HISTORY_BENCH_MALLOC_INFO")) {
      if (FILE* out = std::fopen(fmt::format("{}/cycle-{:03}.xml", dir, count).c_str(), "w")) {
        ::malloc_info(0, out);
        std::fclose(out);
      }
      std::ifstream maps("/proc/self/smaps"), rollup("/proc/self/smaps_rollup");
      std::ofstream copy(fmt::format("{}/cycle-{:03}.smaps", dir, count));
      copy << maps.rdbuf() << rollup.rdbuf();
    }
    overall_peak = std::max(overall_peak, status_kib("VmHWM"));
    pending = (*result)->has_pending.value_or(false);
  }
  peaks.end();
  const double wall = ms_since(start);
  (*session)->dispose();
  runtime->shutdown();
  fmt::print("{{\"mode\":\"cycles\",\"cycles\":{},\"compute_ms\":{:.0f},\"upload_ms\":{:.0f},\"wall_ms\":{:.0f},"
             "\"idle_rss_kib\":{},\"peak_rss_kib\":{},\"peak_anon_kib\":{},{}}}\n",
             count, sums->compute_ms, sums->upload_ms, wall, idle, overall_peak, anon.kib(), peaks.json());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "compute" && argc == 4) return compute(argv[2], argv[3]);
  if (mode == "cycles" && argc == 5) return cycles(argv[2], argv[3], argv[4]);
  std::fputs("usage: history_session_bench compute <repo> <base> | cycles <repo> <base> <url>\n", stderr);
  return 2;
}
