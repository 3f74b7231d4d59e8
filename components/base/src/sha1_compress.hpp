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

struct Recompressed {
  Ihv ihv_in{};
  Ihv ihv_out{};
};

// From `state` (the input of step `step`) and message `w`: the chaining value
// before the block and the one after it.
Recompressed recompress(int step, const WorkingState& state, const Expanded& w);

// One disturbance vector: its name, the step detection recomputes from, and
// the message difference (over the 80 expanded words) of its local collisions.
struct DisturbanceVector {
  int type = 1;  // I or II
  int k = 0;
  int b = 0;
  int test_step = 58;
  Expanded message_difference{};
};

// The 32 vectors checked on every block.
const std::array<DisturbanceVector, 32>& disturbance_vectors();

// The chaining output of every vector's partner block (`w` with the vector's
// message difference applied, recomputed from the vector's test step), in the
// order of `disturbance_vectors()`. Computes eight vectors at a time.
void partner_outputs(const Expanded& w, const SavedStates& saved, std::array<Ihv, 32>& out);

}  // namespace base::sha1_detail
