#include "sha1_compress.hpp"

#include <bit>

namespace base::sha1_detail {
namespace {

constexpr std::uint32_t kRoundConstant[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

inline std::uint32_t rol(std::uint32_t x, int n) { return std::rotl(x, n); }

// The boolean function and constant of the round that step `i` belongs to.
inline std::uint32_t f(int i, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  if (i < 20) return d ^ (b & (c ^ d));
  if (i < 40 || i >= 60) return b ^ c ^ d;
  return (b & c) | (d & (b | c));
}
inline std::uint32_t k_of(int i) { return kRoundConstant[i / 20]; }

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
  for (int i = from; i < to; ++i) {
    const std::uint32_t t = rol(r.a, 5) + f_round<Round>(r.b, r.c, r.d) + r.e + kRoundConstant[Round] + w[i];
    r.e = r.d;
    r.d = r.c;
    r.c = rol(r.b, 30);
    r.b = r.a;
    r.a = t;
  }
}

}  // namespace

void expand(const std::uint8_t* block, Expanded& w) {
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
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
  // Backwards: the state after step i determines the one before it, given
  // the step's message word.
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = step - 1; i >= 0; --i) {
    const std::uint32_t pa = b, pb = rol(c, 2), pc = d, pd = e;
    const std::uint32_t pe = a - rol(pa, 5) - f(i, pb, pc, pd) - k_of(i) - w[i];
    a = pa;
    b = pb;
    c = pc;
    d = pd;
    e = pe;
  }
  Recompressed out;
  out.ihv_in = {a, b, c, d, e};
  a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = step; i < 80; ++i) {
    const std::uint32_t t = rol(a, 5) + f(i, b, c, d) + e + k_of(i) + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  out.ihv_out = {out.ihv_in[0] + a, out.ihv_in[1] + b, out.ihv_in[2] + c, out.ihv_in[3] + d,
                 out.ihv_in[4] + e};
  return out;
}

}  // namespace base::sha1_detail
