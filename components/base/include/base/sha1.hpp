// SHA-1 with collision detection.
//
// Every SHA-1 of the system (object ids, pack and index checksums) goes
// through `Sha1`. Besides the digest it tells whether the input contains a
// message block that is half of an identical-prefix collision built with one
// of the known disturbance vectors (the method of counter-cryptanalysis): for
// each block, each vector's message difference is applied, the compression is
// recomputed backwards and forwards from a state saved in the middle, and a
// block whose "partner" reaches the same chaining value is reported. Plain
// inputs get exactly the standard SHA-1 digest.
//
// Data flow: `update` buffers up to one 64-byte block and compresses every
// full block (checking it); `finish` pads, compresses the rest and returns the
// digest with the collision flag. A hasher is reusable after `finish`.
//
// Thread safety: a `Sha1` is a value used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

using Sha1Digest = std::array<std::uint8_t, 20>;

struct Sha1Result {
  Sha1Digest digest{};
  // A block of the input is half of a collision attack: the digest must not
  // be trusted as the identity of the input.
  bool collision = false;
};

// The text that callers attach to the error they raise on a detected attack.
inline constexpr std::string_view kSha1CollisionText = "SHA-1 collision attack detected";

class Sha1 {
 public:
  Sha1() { reset(); }

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Pads, finishes and resets the hasher for a new input.
  Sha1Result finish();

  static Sha1Result of(std::span<const std::uint8_t> bytes);
  static Sha1Result of(std::string_view bytes);

 private:
  void reset();
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 5> ihv_{};
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
  bool collision_ = false;
};

}  // namespace base
