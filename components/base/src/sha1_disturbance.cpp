// The disturbance vectors of known SHA-1 collision attacks, derived from their
// definitions rather than tabulated.
//
// A disturbance vector is an 80-word sequence that obeys the SHA-1 message
// expansion (W[i] = rol1(W[i-3] ^ W[i-8] ^ W[i-14] ^ W[i-16]), which is linear
// and can be run backwards too). It is fixed by any 16 consecutive words:
//   type I(K, b):  W[K..K+14] = 0, W[K+15] = 2^b
//   type II(K, b): W[K..K+15] = 0 except W[K+1] = W[K+3] = rol(2^b, 31) and
//                  W[K+15] = 2^b
// Each set bit starts a six-step local collision; the message difference that
// realises it flips bit j of W[i], j+5 of W[i+1], j of W[i+2] and j+30 of
// W[i+3], W[i+4] and W[i+5]. Detection recomputes from a step where no local
// collision is open (the five vector words before it are zero): step 58 when
// possible, else step 65.
//
// Filter. A block worth recomputing follows the vector's local collisions in
// its linear part, where the state differences are exactly the vector's bits.
// There, a disturbance with sign s at bit j of W[i] leaves A[i+1] differing by
// s * 2^j, and rol(A[i+1], 5) enters step i+1 differing by s * 2^(j+5), which
// the message must cancel: the difference at bit j+5 of W[i+1] has the
// opposite sign. As W' = W ^ difference, a difference is positive exactly
// where W has a 0, so bit j of W[i] and bit j+5 of W[i+1] differ. This holds
// when both bits carry that one term alone (no other local collision lands
// there), when neither bit is 31 (whose difference has no sign), for
// disturbances from step 25 on (the first steps of an attack are non-linear)
// and up to step 74 (later local collisions run into the output, where an
// attack may leave differences uncancelled).
#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/error.hpp"
#include "sha1_compress.hpp"

namespace base::sha1_detail {
namespace {

constexpr int kBefore = 5;  // vector words needed before step 0
constexpr int kFirstLinearStep = ConditionSet::kFirstWord - 1;
constexpr int kLastCompleteStep = ConditionSet::kLastWord - 1;

using VectorWords = std::array<std::uint32_t, 80 + kBefore>;  // index i at i + kBefore, i in [-5, 80)

VectorWords expand_vector(int type, int k, int b) {
  VectorWords words{};
  auto at = [&](int i) -> std::uint32_t& { return words[static_cast<std::size_t>(i + kBefore)]; };
  const std::uint32_t bit = std::uint32_t{1} << b;
  at(k + 15) = bit;
  if (type == 2) at(k + 1) = at(k + 3) = std::rotl(bit, 31);
  for (int i = k + 16; i < 80; ++i) at(i) = std::rotl(at(i - 3) ^ at(i - 8) ^ at(i - 14) ^ at(i - 16), 1);
  for (int i = k - 1; i >= -kBefore; --i)
    at(i) = std::rotr(at(i + 16), 1) ^ at(i + 13) ^ at(i + 8) ^ at(i + 2);
  return words;
}

DisturbanceVector make_vector(int type, int k, int b) {
  VectorWords words = expand_vector(type, k, b);
  auto at = [&](int i) -> std::uint32_t& { return words[static_cast<std::size_t>(i + kBefore)]; };
  DisturbanceVector dv;
  dv.type = type;
  dv.k = k;
  dv.b = b;
  for (int i = 0; i < 80; ++i) {
    dv.message_difference[static_cast<std::size_t>(i)] = at(i) ^ std::rotl(at(i - 1), 5) ^ at(i - 2) ^
                                                         std::rotl(at(i - 3), 30) ^ std::rotl(at(i - 4), 30) ^
                                                         std::rotl(at(i - 5), 30);
  }
  auto quiet_before = [&](int step) {
    for (int i = step - 5; i < step; ++i)
      if (at(i) != 0) return false;
    return true;
  };
  if (quiet_before(58)) dv.test_step = 58;
  else if (quiet_before(65)) dv.test_step = 65;
  else base::panic("disturbance vector without a quiet test step");
  return dv;
}

// (type, K, b) of the vectors that practical attacks use.
constexpr int kList[32][3] = {
    {1, 43, 0}, {1, 44, 0}, {1, 45, 0}, {1, 46, 0}, {1, 46, 2}, {1, 47, 0}, {1, 47, 2}, {1, 48, 0},
    {1, 48, 2}, {1, 49, 0}, {1, 49, 2}, {1, 50, 0}, {1, 50, 2}, {1, 51, 0}, {1, 51, 2}, {1, 52, 0},
    {2, 45, 0}, {2, 46, 0}, {2, 46, 2}, {2, 47, 0}, {2, 48, 0}, {2, 49, 0}, {2, 49, 2}, {2, 50, 0},
    {2, 50, 2}, {2, 51, 0}, {2, 51, 2}, {2, 52, 0}, {2, 53, 0}, {2, 54, 0}, {2, 55, 0}, {2, 56, 0},
};

std::array<DisturbanceVector, 32> build_all() {
  std::array<DisturbanceVector, 32> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = make_vector(kList[i][0], kList[i][1], kList[i][2]);
  return out;
}

ConditionSet build_conditions() {
  ConditionSet set;
  for (std::size_t v = 0; v < 32; ++v) {
    VectorWords words = expand_vector(kList[v][0], kList[v][1], kList[v][2]);
    auto at = [&](int i) -> std::uint32_t { return words[static_cast<std::size_t>(i + kBefore)]; };
    // Terms of the six-step local collisions that land on bit p of W[i].
    auto terms_at = [&](int i, int p) {
      int n = 0;
      auto term = [&](int step, int rot) { n += static_cast<int>((std::rotl(at(step), rot) >> p) & 1); };
      term(i, 0);
      term(i - 1, 5);
      term(i - 2, 0);
      term(i - 3, 30);
      term(i - 4, 30);
      term(i - 5, 30);
      return n;
    };
    for (int step = kFirstLinearStep; step <= kLastCompleteStep; ++step) {
      for (int j = 0; j < 32; ++j) {
        if (((at(step) >> j) & 1) == 0 || j == 26 || j == 31) continue;
        if (terms_at(step, j) != 1 || terms_at(step + 1, (j + 5) & 31) != 1) continue;
        ConditionSet::VectorConditions& vc = set.vectors[v];
        const int word = step + 1;
        if (vc.count == 0 || vc.words[static_cast<std::size_t>(vc.count - 1)].word != word)
          vc.words[static_cast<std::size_t>(vc.count++)].word = static_cast<std::uint8_t>(word);
        vc.words[static_cast<std::size_t>(vc.count - 1)].mask |= std::uint32_t{1} << j;
      }
    }
    const auto& vc = set.vectors[v];
    for (int i = 0; i < vc.count; ++i) {
      const ConditionSet::WordMask& wm = vc.words[static_cast<std::size_t>(i)];
      if ((wm.mask & ~ConditionSet::kMappedBits) != 0) base::panic("vector condition outside the mapped bits");
      const std::uint64_t byte = (wm.mask & 0x7F) | ((wm.mask >> 23) & 0x80);
      int at = -1;
      for (std::size_t q = 0; q < ConditionSet::kMapQuads.size(); ++q) {
        const int first = ConditionSet::kMapQuads[q];
        if (wm.word >= first && wm.word < first + 4) at = static_cast<int>(4 * q) + wm.word - first;
      }
      if (at < 0) base::panic("vector condition on a word outside the map");
      set.maps[v][static_cast<std::size_t>(at / 8)] |= byte << (8 * (at % 8));
    }
  }
  for (std::size_t g = 0; g < set.wide_maps.size(); ++g) {
    for (std::size_t half = 0; half < 2; ++half) {
      for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t side = 0; side < 2; ++side) {
          const ConditionSet::ConditionMap& map = set.maps[4 * g + half + 2 * side];
          for (std::size_t word = 0; word < 2; ++word)
            set.wide_maps[g][12 * half + 4 * k + 2 * side + word] = map[2 * k + word];
        }
      }
    }
  }
  return set;
}

}  // namespace

int ConditionSet::VectorConditions::bits() const {
  int n = 0;
  for (int i = 0; i < count; ++i) n += std::popcount(words[static_cast<std::size_t>(i)].mask);
  return n;
}

#if defined(__SSE2__)

namespace {

// Bytes 4q .. 4q + 3 of the block's map.
inline __m128i map_quad(const Expanded& w, std::size_t q) {
  const std::size_t i = static_cast<std::size_t>(ConditionSet::kMapQuads[q]);
  const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data() + i));
  const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data() + i - 1));
  const __m128i x = _mm_xor_si128(_mm_or_si128(_mm_srli_epi32(cur, 5), _mm_slli_epi32(cur, 27)), prev);
  return _mm_or_si128(_mm_and_si128(x, _mm_set1_epi32(0x7F)), _mm_and_si128(_mm_srli_epi32(x, 23), _mm_set1_epi32(0x80)));
}

inline __m128i map_chunk(const Expanded& w, std::size_t chunk) {
  // Each lane holds at most 0xFF, which both packs keep as it is.
  const __m128i lo = _mm_packs_epi32(map_quad(w, 4 * chunk), map_quad(w, 4 * chunk + 1));
  const __m128i hi = _mm_packs_epi32(map_quad(w, 4 * chunk + 2), map_quad(w, 4 * chunk + 3));
  return _mm_packus_epi16(lo, hi);
}

// The bits a vector needs that the block's map lacks.
inline __m128i missing(const ConditionSet::ConditionMap& need, const __m128i have[3]) {
  const __m128i* n = reinterpret_cast<const __m128i*>(need.data());
  return _mm_or_si128(_mm_or_si128(_mm_andnot_si128(have[0], _mm_load_si128(n)),
                                   _mm_andnot_si128(have[1], _mm_load_si128(n + 1))),
                      _mm_andnot_si128(have[2], _mm_load_si128(n + 2)));
}

// Two 128-bit values folded to 64 bits each, side by side.
inline __m128i fold_pair(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
}


// Eight vectors per instruction instead of four.
__attribute__((target("avx2"))) std::uint32_t candidates_avx2(const ConditionSet& set, const __m128i have[3]) {
  const __m256i h0 = _mm256_broadcastsi128_si256(have[0]);
  const __m256i h1 = _mm256_broadcastsi128_si256(have[1]);
  const __m256i h2 = _mm256_broadcastsi128_si256(have[2]);
  std::uint32_t out = 0;
#pragma GCC unroll 8
  for (std::size_t g = 0; g < set.wide_maps.size(); ++g) {
    const __m256i* n = reinterpret_cast<const __m256i*>(set.wide_maps[g].data());
    // v and v + 2 in the first, v + 1 and v + 3 in the second
    const __m256i p = _mm256_or_si256(_mm256_or_si256(_mm256_andnot_si256(h0, _mm256_load_si256(n)),
                                                      _mm256_andnot_si256(h1, _mm256_load_si256(n + 1))),
                                      _mm256_andnot_si256(h2, _mm256_load_si256(n + 2)));
    const __m256i q = _mm256_or_si256(_mm256_or_si256(_mm256_andnot_si256(h0, _mm256_load_si256(n + 3)),
                                                      _mm256_andnot_si256(h1, _mm256_load_si256(n + 4))),
                                      _mm256_andnot_si256(h2, _mm256_load_si256(n + 5)));
    // 64-bit lanes: v, v + 1, v + 2, v + 3.
    const __m256i m = _mm256_or_si256(_mm256_unpacklo_epi64(p, q), _mm256_unpackhi_epi64(p, q));
    const int met = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(m, _mm256_setzero_si256())));
    out |= static_cast<std::uint32_t>(met) << (4 * g);
  }
  return out;
}

// Read at static initialisation, which may run before the compiler's own
// feature probe; a filter before it only takes the 128-bit path.
const bool cpu_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

std::uint32_t ConditionSet::candidates(const Expanded& w) const {
  if (!cpu_avx2) return candidates_narrow(w);
  const __m128i have[3] = {map_chunk(w, 0), map_chunk(w, 1), map_chunk(w, 2)};
  return candidates_avx2(*this, have);
}

std::uint32_t ConditionSet::candidates_narrow(const Expanded& w) const {
  const __m128i have[3] = {map_chunk(w, 0), map_chunk(w, 1), map_chunk(w, 2)};
  std::uint32_t out = 0;
  // Four vectors at a time, their missing bits folded to one 32-bit lane
  // each and compared with zero together.
#pragma GCC unroll 8
  for (std::size_t v = 0; v < maps.size(); v += 4) {
    const __m128i m01 = fold_pair(missing(maps[v], have), missing(maps[v + 1], have));
    const __m128i m23 = fold_pair(missing(maps[v + 2], have), missing(maps[v + 3], have));
    const __m128 a = _mm_castsi128_ps(m01), b = _mm_castsi128_ps(m23);
    const __m128i m = _mm_or_si128(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                   _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
    const int met = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(m, _mm_setzero_si128())));
    out |= static_cast<std::uint32_t>(met) << v;
  }
  return out;
}

#else

std::uint32_t ConditionSet::candidates(const Expanded& w) const { return candidates_narrow(w); }

std::uint32_t ConditionSet::candidates_narrow(const Expanded& w) const {
  ConditionMap have;
  std::uint8_t bytes[sizeof have];
  for (std::size_t q = 0; q < kMapQuads.size(); ++q) {
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t i = static_cast<std::size_t>(kMapQuads[q]) + k;
      const std::uint32_t x = std::rotr(w[i], 5) ^ w[i - 1];
      bytes[4 * q + k] = static_cast<std::uint8_t>((x & 0x7F) | ((x >> 23) & 0x80));
    }
  }
  std::memcpy(have.data(), bytes, sizeof bytes);
  std::uint32_t out = 0;
  for (std::size_t v = 0; v < maps.size(); ++v) {
    std::uint64_t lacking = 0;
    for (std::size_t k = 0; k < have.size(); ++k) lacking |= maps[v][k] & ~have[k];
    out |= static_cast<std::uint32_t>(lacking == 0) << v;
  }
  return out;
}

#endif

const ConditionSet& vector_conditions() {
  static const ConditionSet set = build_conditions();
  return set;
}

const std::array<DisturbanceVector, 32>& disturbance_vectors() {
  static const std::array<DisturbanceVector, 32> vectors = build_all();
  return vectors;
}

}  // namespace base::sha1_detail
