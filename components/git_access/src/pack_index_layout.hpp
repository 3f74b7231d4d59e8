// Where a version 2 pack index keeps its tables, checked as the library
// checks an index before it reads a pack through it: the magic and version,
// a fan-out that never decreases, and a size between that of no 64-bit
// offsets and that of one for every entry but the first (an index written
// by git never needs more). A version 1 index is refused: it is left to the
// library.
//
// Readers keep their own way to the bytes (a mapping, or positioned reads
// where the index is never mapped); they hand this a source, a callable
// `const std::uint8_t* (std::uint64_t at, std::size_t length, std::uint8_t*
// scratch)` giving the `length` bytes at `at` (in place, or copied into
// `scratch`), or null when they cannot be read. Every position asked for
// lies inside the size the layout was checked against.
//
// Thread safety: an immutable value; its functions touch only the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "git_access/git_oid.hpp"

namespace varno::git::detail {

class PackIndexLayout {
 public:
  // Magic, version and fan-out: what `parse` reads.
  static constexpr std::size_t kHeadBytes = 8 + 256 * 4;
  // A pack's signature, version and object count.
  static constexpr std::size_t kPackHeadBytes = 12;

  // The layout of an index of `size` bytes that begins with `head`; none
  // when `head` is shorter than `kHeadBytes` or the checks above fail.
  static std::optional<PackIndexLayout> parse(std::span<const std::uint8_t> head, std::uint64_t size);

  std::uint32_t count() const { return count_; }
  std::uint64_t large_count() const { return large_count_; }

  // Where the tables sit: ids, CRCs, 32-bit offsets, 64-bit offsets, then
  // the pack's checksum and the index's own.
  std::uint64_t id_at(std::uint32_t position) const { return kHeadBytes + std::uint64_t{position} * Oid::kSize; }
  std::uint64_t crc_at(std::uint32_t position) const { return id_at(count_) + std::uint64_t{position} * 4; }
  std::uint64_t offset_at(std::uint32_t position) const { return crc_at(count_) + std::uint64_t{position} * 4; }
  std::uint64_t large_offset_at(std::uint64_t i) const { return offset_at(count_) + i * 8; }
  std::uint64_t pack_checksum_at() const { return size_ - 2 * Oid::kSize; }

  // Whether a pack of `pack_size` bytes beginning with `pack_head` (at
  // least `kPackHeadBytes`) and ending in `pack_checksum` is the one this
  // index, whose copy of that checksum is `recorded`, describes: its
  // signature, version 2 or 3, the index's object count and checksum.
  bool describes(std::span<const std::uint8_t> pack_head, std::uint64_t pack_size, const std::uint8_t* pack_checksum,
                 const std::uint8_t* recorded) const;

  // The positions whose ids begin with `first`: [begin, end).
  std::uint32_t range_begin(std::uint8_t first) const { return first == 0 ? 0 : fanout_[first - 1]; }
  std::uint32_t range_end(std::uint8_t first) const { return fanout_[first]; }

  // The position of `id`; none when the index holds no such id or an id
  // cannot be read.
  template <class Source>
  std::optional<std::uint32_t> position_of(const Source& read, const Oid& id) const {
    std::uint32_t lo = range_begin(id.bytes[0]);
    std::uint32_t hi = range_end(id.bytes[0]);
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      std::uint8_t scratch[Oid::kSize];
      const std::uint8_t* probe = read(id_at(mid), Oid::kSize, scratch);
      if (probe == nullptr) return std::nullopt;
      const int order = std::memcmp(probe, id.bytes.data(), Oid::kSize);
      if (order == 0) return mid;
      if (order < 0) lo = mid + 1;
      else hi = mid;
    }
    return std::nullopt;
  }

  // The pack offset of the entry at `position` (below `count`), through
  // the 64-bit table when its 32-bit word says so; none when that table has
  // no such row, a word cannot be read, or the offset is not one of an
  // entry in a pack of `pack_size` bytes (after its header, before its
  // checksum).
  template <class Source>
  std::optional<std::uint64_t> entry_offset(const Source& read, std::uint32_t position,
                                            std::uint64_t pack_size) const {
    std::uint8_t scratch[8];
    const std::uint8_t* word = read(offset_at(position), 4, scratch);
    if (word == nullptr) return std::nullopt;
    const std::uint32_t small = load_be32(word);
    std::uint64_t offset = small;
    if (small & 0x80000000u) {
      const std::uint64_t row = small & 0x7fffffffu;
      if (row >= large_count_) return std::nullopt;
      const std::uint8_t* wide = read(large_offset_at(row), 8, scratch);
      if (wide == nullptr) return std::nullopt;
      offset = std::uint64_t{load_be32(wide)} << 32 | load_be32(wide + 4);
    }
    if (pack_size < kPackHeadBytes + Oid::kSize) return std::nullopt;
    if (offset < kPackHeadBytes || offset >= pack_size - Oid::kSize) return std::nullopt;
    return offset;
  }

  static std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }

 private:
  std::uint32_t fanout_[256] = {};
  std::uint32_t count_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t large_count_ = 0;
};

}  // namespace varno::git::detail
