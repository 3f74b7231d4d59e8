// MB/s of base::Sha1 (with collision detection) and of OpenSSL's plain SHA-1
// over the same pseudo-random buffer (256 MiB unless SHA1_BENCH_MIB says
// otherwise). With SHA1_BENCH_FILE set, the buffer is also written there so
// that sha1_bench.sh can time sha1cdsum over identical bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/sha1.hpp"

namespace {

const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> data = [] {
    const char* mib = std::getenv("SHA1_BENCH_MIB");
    const std::size_t size = (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 256) << 20;
    std::vector<std::uint8_t> out(size);
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = rng();
      for (int b = 0; b < 8; ++b) out[i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    if (const char* file = std::getenv("SHA1_BENCH_FILE"))
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                  static_cast<std::streamsize>(out.size()));
    return out;
  }();
  return data;
}

void report(benchmark::State& state) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(buffer().size());
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_base_sha1(benchmark::State& state) {
  const auto& data = buffer();
  for (auto _ : state) {
    base::Sha1Result r = base::Sha1::of(std::span(data));
    benchmark::DoNotOptimize(r);
  }
  report(state);
}

void BM_openssl_sha1(benchmark::State& state) {
  const auto& data = buffer();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  report(state);
}

BENCHMARK(BM_base_sha1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_openssl_sha1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
