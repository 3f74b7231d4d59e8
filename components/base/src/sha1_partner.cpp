// The partner-block recomputation of collision detection, eight disturbance
// vectors per pass in 32-bit lanes (AVX2 where the processor has it, two SSE2
// halves otherwise). Lanes are grouped by test step, so every lane of a pass
// starts from the same saved state; spare lanes repeat a vector of the group.
#include <bit>
#include <vector>

#include "sha1_compress.hpp"

namespace base::sha1_detail {
namespace {

using Lanes = std::uint32_t __attribute__((vector_size(32)));
constexpr int kLanes = 8;

struct Pass {
  int step = 58;
  int vector_index[kLanes] = {};
  int used = 0;
  Lanes difference[80] = {};
};

std::vector<Pass> build_passes() {
  std::vector<Pass> passes;
  const auto& dvs = disturbance_vectors();
  for (int step : kSavedSteps) {
    std::vector<int> group;
    for (int i = 0; i < static_cast<int>(dvs.size()); ++i)
      if (dvs[static_cast<std::size_t>(i)].test_step == step) group.push_back(i);
    for (std::size_t at = 0; at < group.size(); at += kLanes) {
      Pass pass;
      pass.step = step;
      pass.used = static_cast<int>(std::min<std::size_t>(kLanes, group.size() - at));
      for (int lane = 0; lane < kLanes; ++lane) {
        const int dv = group[at + static_cast<std::size_t>(std::min(lane, pass.used - 1))];
        pass.vector_index[lane] = dv;
        for (int i = 0; i < 80; ++i) pass.difference[i][lane] = dvs[static_cast<std::size_t>(dv)].message_difference[static_cast<std::size_t>(i)];
      }
      passes.push_back(pass);
    }
  }
  return passes;
}

const std::vector<Pass>& passes() {
  static const std::vector<Pass> all = build_passes();
  return all;
}

// Macros rather than functions: vector arguments and returns would tie these
// helpers to one vector ABI, and the pass below is compiled for two.
#define SHA1_LANES_ROL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
#define SHA1_LANES_IF(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_LANES_XOR(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_LANES_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

__attribute__((target_clones("avx2", "default"))) void run_pass(const Pass& pass, const Expanded& w,
                                                                  const WorkingState& state, Lanes out[5]) {
  Lanes m[80];
  for (int i = 0; i < 80; ++i) m[i] = w[static_cast<std::size_t>(i)] ^ pass.difference[i];
  Lanes a = Lanes{} + state[0], b = Lanes{} + state[1], c = Lanes{} + state[2], d = Lanes{} + state[3],
        e = Lanes{} + state[4];
  // Backwards: the state after step i gives the one before it.
#define SHA1_LANES_BACK(F, K)                                                 \
  {                                                                           \
    const Lanes pa = b, pb = SHA1_LANES_ROL(c, 2), pc = d, pd = e;            \
    e = a - SHA1_LANES_ROL(pa, 5) - F(pb, pc, pd) - (K) - m[i];               \
    a = pa;                                                                   \
    b = pb;                                                                   \
    c = pc;                                                                   \
    d = pd;                                                                   \
  }
  int i = pass.step - 1;
  for (; i >= 60; --i) SHA1_LANES_BACK(SHA1_LANES_XOR, 0xCA62C1D6u)
  for (; i >= 40; --i) SHA1_LANES_BACK(SHA1_LANES_MAJ, 0x8F1BBCDCu)
  for (; i >= 20; --i) SHA1_LANES_BACK(SHA1_LANES_XOR, 0x6ED9EBA1u)
  for (; i >= 0; --i) SHA1_LANES_BACK(SHA1_LANES_IF, 0x5A827999u)
  const Lanes in[5] = {a, b, c, d, e};
  a = Lanes{} + state[0], b = Lanes{} + state[1], c = Lanes{} + state[2], d = Lanes{} + state[3],
  e = Lanes{} + state[4];
#define SHA1_LANES_FORWARD(F, K)                                              \
  {                                                                           \
    const Lanes t = SHA1_LANES_ROL(a, 5) + F(b, c, d) + e + (K) + m[i];       \
    e = d;                                                                    \
    d = c;                                                                    \
    c = SHA1_LANES_ROL(b, 30);                                                \
    b = a;                                                                    \
    a = t;                                                                    \
  }
  for (i = pass.step; i < 60; ++i) SHA1_LANES_FORWARD(SHA1_LANES_MAJ, 0x8F1BBCDCu)
  for (; i < 80; ++i) SHA1_LANES_FORWARD(SHA1_LANES_XOR, 0xCA62C1D6u)
  out[0] = in[0] + a;
  out[1] = in[1] + b;
  out[2] = in[2] + c;
  out[3] = in[3] + d;
  out[4] = in[4] + e;
}

}  // namespace

void partner_outputs(const Expanded& w, const SavedStates& saved, std::array<Ihv, 32>& out) {
  for (const Pass& pass : passes()) {
    Lanes ihv[5];
    run_pass(pass, w, saved.at(pass.step), ihv);
    for (int lane = 0; lane < pass.used; ++lane) {
      Ihv& dst = out[static_cast<std::size_t>(pass.vector_index[lane])];
      for (int k = 0; k < 5; ++k) dst[static_cast<std::size_t>(k)] = ihv[k][lane];
    }
  }
}

}  // namespace base::sha1_detail
