// Coverage feedback for libFuzzer from a GCC build.
//
// GCC instruments with -fsanitize-coverage=trace-pc, which current libFuzzer
// refuses; this shim takes that hook over (the link allows our definition to
// win) and folds each traced location, paired with the previous one, into
// inline 8-bit counters, which libFuzzer reads as coverage. GCC also traces
// floating-point compares, for which libFuzzer has no hook.
// Compiled without instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {
constexpr std::size_t kCounters = 1 << 16;
std::uint8_t g_counters[kCounters];
thread_local std::uintptr_t g_previous = 0;

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters); }
} g_register;
}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t h = (pc ^ (g_previous >> 1)) * 0x9E3779B97F4A7C15ull;
  g_previous = pc;
  ++g_counters[h >> 48];
}

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
