// The parsed header of one pack entry.
//
// A header is the type-and-size varint (type in bits 4-6 of the first byte,
// size in its low 4 bits then 7 bits per continuation byte), followed for an
// offset delta by the base distance in git's offset encoding and for a
// reference delta by the 20-byte base id.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "snapvault/error.hpp"
#include "snapvault/objects/object_kind.hpp"
#include "snapvault/oid.hpp"

namespace snapvault::pack {

struct PackEntryHeader {
  enum class Kind : std::uint8_t { Commit, Tree, Blob, Tag, OffsetDelta, RefDelta };
  Kind kind = Kind::Blob;
  std::uint64_t size = 0;          // decompressed size (of the delta data for deltas)
  std::uint32_t header_length = 0;
  std::uint64_t offset = 0;        // where the entry starts in its pack
  std::uint64_t base_distance = 0;  // OffsetDelta: the base starts this many bytes earlier
  Oid base_id;                      // RefDelta

  bool is_delta() const { return kind == Kind::OffsetDelta || kind == Kind::RefDelta; }
  // The whole object's kind; none for a delta.
  std::optional<ObjectKind> object_kind() const;
  std::uint64_t data_start() const { return offset + header_length; }
};

// Parses the header at the start of `bytes`, the entry being at `offset`.
std::expected<PackEntryHeader, BoxedError> parse_entry_header(std::span<const std::uint8_t> bytes,
                                                              std::uint64_t offset);

}  // namespace snapvault::pack
