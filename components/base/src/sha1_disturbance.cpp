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
#include <bit>

#include "base/error.hpp"
#include "sha1_compress.hpp"

namespace base::sha1_detail {
namespace {

constexpr int kBefore = 5;  // vector words needed before step 0

DisturbanceVector make_vector(int type, int k, int b) {
  // Index i of the vector is words[i + kBefore], for i in [-5, 80).
  std::array<std::uint32_t, 80 + kBefore> words{};
  auto at = [&](int i) -> std::uint32_t& { return words[static_cast<std::size_t>(i + kBefore)]; };
  const std::uint32_t bit = std::uint32_t{1} << b;
  at(k + 15) = bit;
  if (type == 2) at(k + 1) = at(k + 3) = std::rotl(bit, 31);
  for (int i = k + 16; i < 80; ++i) at(i) = std::rotl(at(i - 3) ^ at(i - 8) ^ at(i - 14) ^ at(i - 16), 1);
  for (int i = k - 1; i >= -kBefore; --i)
    at(i) = std::rotr(at(i + 16), 1) ^ at(i + 13) ^ at(i + 8) ^ at(i + 2);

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

std::array<DisturbanceVector, 32> build_all() {
  // (type, K, b) of the vectors that practical attacks use.
  constexpr int kList[32][3] = {
      {1, 43, 0}, {1, 44, 0}, {1, 45, 0}, {1, 46, 0}, {1, 46, 2}, {1, 47, 0}, {1, 47, 2}, {1, 48, 0},
      {1, 48, 2}, {1, 49, 0}, {1, 49, 2}, {1, 50, 0}, {1, 50, 2}, {1, 51, 0}, {1, 51, 2}, {1, 52, 0},
      {2, 45, 0}, {2, 46, 0}, {2, 46, 2}, {2, 47, 0}, {2, 48, 0}, {2, 49, 0}, {2, 49, 2}, {2, 50, 0},
      {2, 50, 2}, {2, 51, 0}, {2, 51, 2}, {2, 52, 0}, {2, 53, 0}, {2, 54, 0}, {2, 55, 0}, {2, 56, 0},
  };
  std::array<DisturbanceVector, 32> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = make_vector(kList[i][0], kList[i][1], kList[i][2]);
  return out;
}

}  // namespace

const std::array<DisturbanceVector, 32>& disturbance_vectors() {
  static const std::array<DisturbanceVector, 32> vectors = build_all();
  return vectors;
}

}  // namespace base::sha1_detail
