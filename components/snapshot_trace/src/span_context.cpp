#include "snapshot_trace/span_context.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace snapshot_trace {
namespace {

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// xoshiro256**: fast, and good enough for ids that only need to be unique.
class IdRandom {
 public:
  IdRandom() {
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(s_);
    while (got < sizeof(s_)) {
      ssize_t n = getrandom(bytes + got, sizeof(s_) - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof(s_)) {
      // No kernel randomness (a sandbox refusing the call): mix the clock and
      // the thread so threads still differ.
      std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           std::hash<std::thread::id>{}(std::this_thread::get_id());
      for (auto& word : s_) word = seed = splitmix(seed);
    }
    if (std::all_of(std::begin(s_), std::end(s_), [](std::uint64_t w) { return w == 0; })) s_[0] = 1;
  }

  std::uint64_t next() {
    std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  std::uint64_t next_nonzero() {
    std::uint64_t v = 0;
    while (v == 0) v = next();
    return v;
  }

 private:
  static std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }

  std::uint64_t s_[4] = {};
};

IdRandom& thread_random() {
  thread_local IdRandom random;
  return random;
}

}  // namespace

bool SpanContext::is_valid() const {
  auto zero = [](auto b) { return b == 0; };
  return !std::all_of(trace_id.begin(), trace_id.end(), zero) && !std::all_of(span_id.begin(), span_id.end(), zero);
}

TraceId random_trace_id() {
  auto& r = thread_random();
  TraceId id;
  std::uint64_t hi = r.next_nonzero();
  std::uint64_t lo = r.next();
  std::memcpy(id.data(), &hi, 8);
  std::memcpy(id.data() + 8, &lo, 8);
  return id;
}

SpanId random_span_id() {
  SpanId id;
  std::uint64_t v = thread_random().next_nonzero();
  std::memcpy(id.data(), &v, 8);
  return id;
}

}  // namespace snapshot_trace
