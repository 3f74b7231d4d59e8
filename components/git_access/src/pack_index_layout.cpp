#include "pack_index_layout.hpp"

namespace varno::git::detail {

std::optional<PackIndexLayout> PackIndexLayout::parse(std::span<const std::uint8_t> head, std::uint64_t size) {
  if (head.size() < kHeadBytes) return std::nullopt;
  if (std::memcmp(head.data(), "\377tOc", 4) != 0 || load_be32(head.data() + 4) != 2) return std::nullopt;
  PackIndexLayout out;
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t n = load_be32(head.data() + 8 + 4 * i);
    if (n < previous) return std::nullopt;
    out.fanout_[i] = previous = n;
  }
  out.count_ = previous;
  out.size_ = size;
  // Each entry's id, CRC and 32-bit offset, and the two checksums; at most
  // one 64-bit offset for every entry but the first, which sits at 12.
  const std::uint64_t smallest = out.offset_at(out.count_) + 2 * Oid::kSize;
  const std::uint64_t largest = smallest + (out.count_ > 0 ? std::uint64_t{out.count_ - 1} * 8 : 0);
  if (size < smallest || size > largest) return std::nullopt;
  out.large_count_ = (size - smallest) / 8;
  return out;
}

bool PackIndexLayout::describes(std::span<const std::uint8_t> pack_head, std::uint64_t pack_size,
                                const std::uint8_t* pack_checksum, const std::uint8_t* recorded) const {
  if (pack_head.size() < kPackHeadBytes || pack_size < kPackHeadBytes + Oid::kSize) return false;
  if (std::memcmp(pack_head.data(), "PACK", 4) != 0) return false;
  const std::uint32_t version = load_be32(pack_head.data() + 4);
  if ((version != 2 && version != 3) || load_be32(pack_head.data() + 8) != count_) return false;
  return std::memcmp(pack_checksum, recorded, Oid::kSize) == 0;
}

}  // namespace varno::git::detail
