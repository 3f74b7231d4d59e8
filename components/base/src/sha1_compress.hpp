// SHA-1 compression with the saved states that collision detection needs.
//
// `compress_block` runs the 80 steps of one block over its expanded message
// and keeps the working state at the two steps from which detection
// recomputes. `recompress` starts from a saved working state with another
// expanded message and returns the chaining input it implies (by running the
// steps before it backwards) and the chaining output (by running the rest
// forwards). With the block's own message it reproduces the forward
// compression, which the tests check.
//
// Where the CPU has the x86 SHA instructions, `expand_and_compress` does the
// expansion and compression of a block in one pass and keeps enough to give
// the saved states afterwards (`saved_states`), for the few blocks that the
// vector filter lets through.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>

namespace base::sha1_detail {

using Ihv = std::array<std::uint32_t, 5>;
using WorkingState = std::array<std::uint32_t, 5>;  // a, b, c, d, e before a step
using Expanded = std::array<std::uint32_t, 80>;

// The steps whose input state is kept for recompression.
inline constexpr int kSavedSteps[2] = {58, 65};

struct SavedStates {
  WorkingState at58{};
  WorkingState at65{};
  const WorkingState& at(int step) const { return step == 58 ? at58 : at65; }
};

// Expands 16 big-endian message words of `block` into 80.
void expand(const std::uint8_t* block, Expanded& w);

// Compresses one block into `ihv`, keeping the states before steps 58 and 65.
void compress_block(Ihv& ihv, const Expanded& w, SavedStates& saved);

// Compresses one block into `ihv` without saved states.
void compress_plain(Ihv& ihv, const Expanded& w);

// Where the CPU has the SHA instructions: expands `block` into `w` and
// compresses it into `ihv` in one pass, keeping the (a, b, c, d) that
// `saved_states` finishes into the states `compress_block` saves.
struct QuadCheckpoints {
  // (d, c, b, a) before quads 13, 14, 15 and 16 (steps 52, 56, 60, 64)
  std::array<std::array<std::uint32_t, 4>, 4> before{};
};
bool has_sha_instructions();
void expand_and_compress(const std::uint8_t* block, Expanded& w, Ihv& ihv, QuadCheckpoints& kept);
void saved_states(const QuadCheckpoints& kept, const Expanded& w, SavedStates& saved);

struct Recompressed {
  Ihv ihv_in{};
  Ihv ihv_out{};
};

// From `state` (the input of step `step`) and message `w ^ difference`: the
// chaining value before the block and the one after it.
Recompressed recompress(int step, const WorkingState& state, const Expanded& w, const Expanded& difference);

// One disturbance vector: its name, the step detection recomputes from and
// the message difference (over the 80 expanded words) of its local collisions.
struct DisturbanceVector {
  int type = 1;  // I or II
  int k = 0;
  int b = 0;
  int test_step = 58;
  Expanded message_difference{};
};

// Message bit conditions that every block following a vector's path meets:
// bit j of W[i - 1] differs from bit j + 5 of W[i]. With
// x[i] = rotr(W[i], 5) ^ W[i - 1], the conditions on word i are the set bits
// of a mask that x[i] must cover.
//
// Every condition falls on bits 0..6 or 30 of x[i] for a word i in 26..53 or
// 59..75, so all of them fit one bit map of eight bits per word: bits 0..6
// of x[i] and bit 30 as the top bit, in the byte the word's quad gives. A
// vector's conditions are then one 48-byte map that the block's map must
// cover, tested for all 32 vectors without a branch or a lookup by word.
struct ConditionSet {
  static constexpr int kFirstWord = 26;
  static constexpr int kLastWord = 75;
  struct WordMask {
    std::uint8_t word = 0;
    std::uint32_t mask = 0;
  };
  struct VectorConditions {
    std::array<WordMask, kLastWord - kFirstWord + 1> words{};
    int count = 0;
    int bits() const;
  };
  std::array<VectorConditions, 32> vectors{};

  // The bits of x[i] a map keeps, and the first words of its four-word
  // quads: bytes 4q .. 4q + 3 hold words kMapQuads[q] .. kMapQuads[q] + 3.
  static constexpr std::uint32_t kMappedBits = 0x4000007F;
  static constexpr std::array<int, 12> kMapQuads = {26, 30, 34, 38, 42, 46, 50, 59, 63, 67, 71, 75};
  using ConditionMap = std::array<std::uint64_t, 6>;
  alignas(16) std::array<ConditionMap, 32> maps{};
  // The same maps for 256-bit registers: per group of four vectors v..v+3,
  // chunk k (16 bytes) of v and v+2 side by side, k = 0..2, then of v+1 and
  // v+3.
  using WideGroup = std::array<std::uint64_t, 24>;
  alignas(32) std::array<WideGroup, 8> wide_maps{};

  // Bit v of the result: vector v's conditions all hold for `w`.
  std::uint32_t candidates(const Expanded& w) const;
  // The same with 128-bit registers only, as on CPUs without AVX2.
  std::uint32_t candidates_narrow(const Expanded& w) const;
};

// The 32 vectors checked on every block.
const std::array<DisturbanceVector, 32>& disturbance_vectors();
const ConditionSet& vector_conditions();

}  // namespace base::sha1_detail
