#include "sha1_compress.hpp"

#include "base/error.hpp"

#include <algorithm>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace base::sha1_detail {
namespace {

constexpr std::uint32_t kRoundConstant[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

inline std::uint32_t rol(std::uint32_t x, int n) { return std::rotl(x, n); }

struct Regs {
  std::uint32_t a, b, c, d, e;
  WorkingState save() const { return {a, b, c, d, e}; }
};

template <int Round>
inline std::uint32_t f_round(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  if constexpr (Round == 0) return d ^ (b & (c ^ d));
  else if constexpr (Round == 2) return (b & c) | (d & (b | c));
  else return b ^ c ^ d;
}

// Steps [from, to) of one round; `w(i)` is the message word of step i.
template <int Round, class Message>
inline void steps(Regs& r, const Message& w, int from, int to) {
#pragma GCC unroll 20
  for (int i = from; i < to; ++i) {
    const std::uint32_t t = rol(r.a, 5) + f_round<Round>(r.b, r.c, r.d) + r.e + kRoundConstant[Round] + w(i);
    r.e = r.d;
    r.d = r.c;
    r.c = rol(r.b, 30);
    r.b = r.a;
    r.a = t;
  }
}

// Steps [to, from) undone, from the last down: the state after step i gives
// the one before it, given the step's message word.
template <int Round, class Message>
inline void back_steps(Regs& r, const Message& w, int from, int to) {
#pragma GCC unroll 20
  for (int i = from - 1; i >= to; --i) {
    const std::uint32_t a = r.b, b = rol(r.c, 2), c = r.d, d = r.e;
    r.e = r.a - rol(a, 5) - f_round<Round>(b, c, d) - kRoundConstant[Round] - w(i);
    r.a = a;
    r.b = b;
    r.c = c;
    r.d = d;
  }
}

}  // namespace

#if defined(__SSE2__)

namespace {

inline __m128i rol1(__m128i v) { return _mm_or_si128(_mm_slli_epi32(v, 1), _mm_srli_epi32(v, 31)); }

// Four big-endian words of `p` (SSE2 has no byte shuffle: swap the halves of
// each word, then the bytes of each half).
inline __m128i load_big_endian(const std::uint8_t* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

}  // namespace

// Four words per register. W[16..31] from the four quads before them: the
// last lane needs W[i], computed in the same register, so it is first taken
// as zero and then corrected (the rotation distributes over the xor). From
// W[32] on, the equivalent W[i] = rol2(W[i-6] ^ W[i-16] ^ W[i-28] ^ W[i-32])
// has no word inside its own quad, which shortens the chain of dependent
// instructions.
void expand(const std::uint8_t* block, Expanded& w) {
  __m128i* out = reinterpret_cast<__m128i*>(w.data());
  __m128i q[20];
#pragma GCC unroll 4
  for (int quad = 0; quad < 4; ++quad) {
    q[quad] = load_big_endian(block + 16 * quad);
    _mm_storeu_si128(out + quad, q[quad]);
  }
#pragma GCC unroll 4
  for (int quad = 4; quad < 8; ++quad) {
    const __m128i w14 = _mm_or_si128(_mm_srli_si128(q[quad - 4], 8), _mm_slli_si128(q[quad - 3], 8));
    const __m128i w3 = _mm_srli_si128(q[quad - 1], 4);  // W[i-3..i-1], 0
    __m128i r = rol1(_mm_xor_si128(_mm_xor_si128(q[quad - 2], _mm_xor_si128(w14, q[quad - 4])), w3));
    q[quad] = _mm_xor_si128(r, rol1(_mm_slli_si128(r, 12)));
    _mm_storeu_si128(out + quad, q[quad]);
  }
#pragma GCC unroll 12
  for (int quad = 8; quad < 20; ++quad) {
    const __m128i w6 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(q[quad - 2]), _mm_castsi128_pd(q[quad - 1]), 1));
    const __m128i r = _mm_xor_si128(_mm_xor_si128(q[quad - 4], _mm_xor_si128(q[quad - 7], q[quad - 8])), w6);
    q[quad] = _mm_or_si128(_mm_slli_epi32(r, 2), _mm_srli_epi32(r, 30));
    _mm_storeu_si128(out + quad, q[quad]);
  }
}

#else

void expand(const std::uint8_t* block, Expanded& w) {
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
#pragma GCC unroll 64
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
}

#endif

void compress_block(Ihv& ihv, const Expanded& message, SavedStates& saved) {
  const auto w = [&](int i) { return message[static_cast<std::size_t>(i)]; };
  Regs r{ihv[0], ihv[1], ihv[2], ihv[3], ihv[4]};
  steps<0>(r, w, 0, 20);
  steps<1>(r, w, 20, 40);
  steps<2>(r, w, 40, 58);
  saved.at58 = r.save();
  steps<2>(r, w, 58, 60);
  steps<3>(r, w, 60, 65);
  saved.at65 = r.save();
  steps<3>(r, w, 65, 80);
  ihv[0] += r.a;
  ihv[1] += r.b;
  ihv[2] += r.c;
  ihv[3] += r.d;
  ihv[4] += r.e;
}

#if defined(__x86_64__)

namespace {

// x86 SHA extensions: four steps per instruction. Message quads go in with
// their first word in the top lane, the state as (a, b, c, d) from the top.
// The extensions' message schedule makes the quads, each also stored in
// ascending order for the vector filter and recomputation.
__attribute__((target("sha,ssse3,sse4.1"))) void expand_and_compress_sha_ni(const std::uint8_t* block, Expanded& w,
                                                                           Ihv& ihv, QuadCheckpoints& kept) {
  const __m128i reverse_bytes = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i* out = reinterpret_cast<__m128i*>(w.data());
  const __m128i abcd_in = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ihv.data())), 0x1B);
  const __m128i e_in = _mm_set_epi32(static_cast<int>(ihv[4]), 0, 0, 0);
  __m128i abcd = abcd_in, prev = abcd_in, e = e_in;
  __m128i msg[20];
#pragma GCC unroll 20
  for (int quad = 0; quad < 20; ++quad) {
    if (quad < 4) {
      msg[quad] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * quad)), reverse_bytes);
    } else {
      const __m128i mixed = _mm_xor_si128(_mm_sha1msg1_epu32(msg[quad - 4], msg[quad - 3]), msg[quad - 2]);
      msg[quad] = _mm_sha1msg2_epu32(mixed, msg[quad - 1]);
    }
    _mm_storeu_si128(out + quad, _mm_shuffle_epi32(msg[quad], 0x1B));
    if (quad >= 13 && quad <= 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(kept.before[static_cast<std::size_t>(quad - 13)].data()), abcd);
    e = quad == 0 ? _mm_add_epi32(e, msg[quad]) : _mm_sha1nexte_epu32(prev, msg[quad]);
    prev = abcd;
    switch (quad / 5) {
      case 0: abcd = _mm_sha1rnds4_epu32(abcd, e, 0); break;
      case 1: abcd = _mm_sha1rnds4_epu32(abcd, e, 1); break;
      case 2: abcd = _mm_sha1rnds4_epu32(abcd, e, 2); break;
      default: abcd = _mm_sha1rnds4_epu32(abcd, e, 3); break;
    }
  }
  e = _mm_sha1nexte_epu32(prev, e_in);
  abcd = _mm_add_epi32(abcd, abcd_in);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(ihv.data()), _mm_shuffle_epi32(abcd, 0x1B));
  ihv[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

bool cpu_has_sha_ni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool sse41 = (c & bit_SSE4_1) != 0 && (c & bit_SSSE3) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return sse41 && (b & bit_SHA) != 0;
}

// Read at static initialisation; a hash before it only takes the portable path.
const bool cpu_sha_instructions = cpu_has_sha_ni();

}  // namespace

bool has_sha_instructions() { return cpu_sha_instructions; }

void expand_and_compress(const std::uint8_t* block, Expanded& w, Ihv& ihv, QuadCheckpoints& kept) {
  expand_and_compress_sha_ni(block, w, ihv, kept);
}

#else

bool has_sha_instructions() { return false; }
void expand_and_compress(const std::uint8_t*, Expanded&, Ihv&, QuadCheckpoints&) {
  base::panic("SHA-1 instructions used on a CPU without them");
}

#endif

namespace {

// The working state before step 4q + 4 from (d, c, b, a) kept before quads
// q and q + 1: e is rol30(a) four steps back.
Regs state_after_checkpoint(const QuadCheckpoints& kept, std::size_t q) {
  const auto& now = kept.before[q + 1];
  const auto& back = kept.before[q];
  return Regs{now[3], now[2], now[1], now[0], rol(back[3], 30)};
}

}  // namespace

void saved_states(const QuadCheckpoints& kept, const Expanded& message, SavedStates& saved) {
  // The saved steps (58, 65) fall inside quads: scalar steps finish them.
  const auto w = [&](int i) { return message[static_cast<std::size_t>(i)]; };
  Regs r = state_after_checkpoint(kept, 0);  // before step 56
  steps<2>(r, w, 56, 58);
  saved.at58 = r.save();
  r = state_after_checkpoint(kept, 2);  // before step 64
  steps<3>(r, w, 64, 65);
  saved.at65 = r.save();
}

void compress_plain(Ihv& ihv, const Expanded& w) {
  SavedStates unused;
  compress_block(ihv, w, unused);
}

namespace {

// Forwards first: the two directions are independent chains of dependent
// steps, and with fixed bounds the core runs the backward one while the
// shorter forward one is still in flight.
template <int Step, class Message>
Recompressed recompress_from(const WorkingState& state, const Message& w) {
  const Regs start{state[0], state[1], state[2], state[3], state[4]};
  Regs forward = start;
  if constexpr (Step < 60) steps<2>(forward, w, Step, 60);
  steps<3>(forward, w, std::max(Step, 60), 80);
  Regs back = start;
  if constexpr (Step > 60) back_steps<3>(back, w, Step, 60);
  back_steps<2>(back, w, std::min(Step, 60), 40);
  back_steps<1>(back, w, 40, 20);
  back_steps<0>(back, w, 20, 0);
  Recompressed out;
  out.ihv_in = back.save();
  out.ihv_out = {out.ihv_in[0] + forward.a, out.ihv_in[1] + forward.b, out.ihv_in[2] + forward.c,
                 out.ihv_in[3] + forward.d, out.ihv_in[4] + forward.e};
  return out;
}

}  // namespace

Recompressed recompress(int step, const WorkingState& state, const Expanded& message, const Expanded& difference) {
  const auto w = [&](int i) { return message[static_cast<std::size_t>(i)] ^ difference[static_cast<std::size_t>(i)]; };
  // Only the two saved steps are ever recomputed from.
  return step == kSavedSteps[0] ? recompress_from<kSavedSteps[0]>(state, w) : recompress_from<kSavedSteps[1]>(state, w);
}

}  // namespace base::sha1_detail
