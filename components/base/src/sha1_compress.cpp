#include "sha1_compress.hpp"

#include <algorithm>
#include <bit>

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

// Steps [from, to) of one round.
template <int Round>
inline void steps(Regs& r, const Expanded& w, int from, int to) {
#pragma GCC unroll 20
  for (int i = from; i < to; ++i) {
    const std::uint32_t t = rol(r.a, 5) + f_round<Round>(r.b, r.c, r.d) + r.e + kRoundConstant[Round] + w[i];
    r.e = r.d;
    r.d = r.c;
    r.c = rol(r.b, 30);
    r.b = r.a;
    r.a = t;
  }
}

// Steps [to, from) undone, from the last down: the state after step i gives
// the one before it, given the step's message word.
template <int Round>
inline void back_steps(Regs& r, const Expanded& w, int from, int to) {
#pragma GCC unroll 20
  for (int i = from - 1; i >= to; --i) {
    const std::uint32_t a = r.b, b = rol(r.c, 2), c = r.d, d = r.e;
    r.e = r.a - rol(a, 5) - f_round<Round>(b, c, d) - kRoundConstant[Round] - w[i];
    r.a = a;
    r.b = b;
    r.c = c;
    r.d = d;
  }
}

}  // namespace

void expand(const std::uint8_t* block, Expanded& w) {
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
#pragma GCC unroll 64
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
}

void compress_block(Ihv& ihv, const Expanded& w, SavedStates& saved) {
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

Recompressed recompress(int step, const WorkingState& state, const Expanded& w) {
  Regs r{state[0], state[1], state[2], state[3], state[4]};
  // Backwards from `step` (58 or 65) to 0.
  if (step > 60) back_steps<3>(r, w, step, 60);
  back_steps<2>(r, w, std::min(step, 60), 40);
  back_steps<1>(r, w, 40, 20);
  back_steps<0>(r, w, 20, 0);
  Recompressed out;
  out.ihv_in = r.save();
  r = Regs{state[0], state[1], state[2], state[3], state[4]};
  if (step < 60) steps<2>(r, w, step, 60);
  steps<3>(r, w, std::max(step, 60), 80);
  out.ihv_out = {out.ihv_in[0] + r.a, out.ihv_in[1] + r.b, out.ihv_in[2] + r.c, out.ihv_in[3] + r.d,
                 out.ihv_in[4] + r.e};
  return out;
}

}  // namespace base::sha1_detail
