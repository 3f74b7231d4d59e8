#include "base/sha1.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sha1_compress.hpp"

namespace base {

using namespace sha1_detail;

namespace {

// Whether one of the `candidates` vectors' partner block, run from the saved
// state, reaches the same chaining output as this block did.
bool block_is_collision_half(std::uint32_t candidates, const Expanded& w, const SavedStates& saved,
                             const Ihv& ihv_out) {
  while (candidates != 0) {
    const DisturbanceVector& dv = disturbance_vectors()[static_cast<std::size_t>(std::countr_zero(candidates))];
    candidates &= candidates - 1;
    if (recompress(dv.test_step, saved.at(dv.test_step), w, dv.message_difference).ihv_out == ihv_out) return true;
  }
  return false;
}

}  // namespace

void Sha1::reset() {
  ihv_ = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  buffered_ = 0;
  total_ = 0;
  collision_ = false;
}

// The vector filter needs the expanded message before the compression, and
// only blocks that some vector passes need the states saved for
// recomputation. With the SHA instructions one pass expands and compresses,
// keeping what finishes those states cheaply; else the filter runs first, so
// that most blocks skip saving states.
void Sha1::compress(const std::uint8_t* block) {
  Expanded w;
  SavedStates saved;
  if (has_sha_instructions()) {
    QuadCheckpoints kept;
    expand_and_compress(block, w, ihv_, kept);
    const std::uint32_t candidates = collision_ ? 0 : vector_conditions().candidates(w);
    if (candidates == 0) return;
    saved_states(kept, w, saved);
    if (block_is_collision_half(candidates, w, saved, ihv_)) collision_ = true;
    return;
  }
  expand(block, w);
  const std::uint32_t candidates = collision_ ? 0 : vector_conditions().candidates(w);
  if (candidates == 0) {
    compress_plain(ihv_, w);
    return;
  }
  compress_block(ihv_, w, saved);
  if (block_is_collision_half(candidates, w, saved, ihv_)) collision_ = true;
}

void Sha1::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  total_ += n;
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < buffer_.size()) return;
    compress(buffer_.data());
    buffered_ = 0;
  }
  for (; n >= 64; p += 64, n -= 64) {
    // Hashing a large buffer otherwise waits on every new cache line.
    __builtin_prefetch(p + 512);
    compress(p);
  }
  if (n > 0) {
    std::memcpy(buffer_.data(), p, n);
    buffered_ = n;
  }
}

Sha1Result Sha1::finish() {
  const std::uint64_t bit_length = total_ * 8;
  std::uint8_t tail[128] = {};
  std::memcpy(tail, buffer_.data(), buffered_);
  tail[buffered_] = 0x80;
  const std::size_t tail_len = buffered_ + 1 + 8 <= 64 ? 64 : 128;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bit_length >> (8 * i));
  compress(tail);
  if (tail_len == 128) compress(tail + 64);

  Sha1Result out;
  for (std::size_t i = 0; i < 5; ++i) {
    out.digest[4 * i] = static_cast<std::uint8_t>(ihv_[i] >> 24);
    out.digest[4 * i + 1] = static_cast<std::uint8_t>(ihv_[i] >> 16);
    out.digest[4 * i + 2] = static_cast<std::uint8_t>(ihv_[i] >> 8);
    out.digest[4 * i + 3] = static_cast<std::uint8_t>(ihv_[i]);
  }
  out.collision = collision_;
  reset();
  return out;
}

Sha1Result Sha1::of(std::span<const std::uint8_t> bytes) {
  Sha1 h;
  h.update(bytes);
  return h.finish();
}

Sha1Result Sha1::of(std::string_view bytes) {
  Sha1 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace base
