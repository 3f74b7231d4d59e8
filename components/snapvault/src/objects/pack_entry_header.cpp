#include "snapvault/objects/pack_entry_header.hpp"

#include <cstring>

#include <fmt/format.h>

namespace snapvault::pack {

std::optional<ObjectKind> PackEntryHeader::object_kind() const {
  switch (kind) {
    case Kind::Commit: return ObjectKind::Commit;
    case Kind::Tree: return ObjectKind::Tree;
    case Kind::Blob: return ObjectKind::Blob;
    case Kind::Tag: return ObjectKind::Tag;
    case Kind::OffsetDelta:
    case Kind::RefDelta: return std::nullopt;
  }
  return std::nullopt;
}

std::expected<PackEntryHeader, BoxedError> parse_entry_header(std::span<const std::uint8_t> bytes,
                                                              std::uint64_t offset) {
  auto fail = [](const char* why) { return std::unexpected(BoxedError::from_text(why)); };
  std::size_t at = 0;
  if (bytes.empty()) return fail("entry header truncated");
  std::uint8_t byte = bytes[at++];
  PackEntryHeader h;
  h.offset = offset;
  switch ((byte >> 4) & 7) {
    case 1: h.kind = PackEntryHeader::Kind::Commit; break;
    case 2: h.kind = PackEntryHeader::Kind::Tree; break;
    case 3: h.kind = PackEntryHeader::Kind::Blob; break;
    case 4: h.kind = PackEntryHeader::Kind::Tag; break;
    case 6: h.kind = PackEntryHeader::Kind::OffsetDelta; break;
    case 7: h.kind = PackEntryHeader::Kind::RefDelta; break;
    default: return fail("invalid object type in entry header");
  }
  std::uint64_t size = byte & 0x0f;
  unsigned shift = 4;
  while ((byte & 0x80) != 0) {
    if (at == bytes.size()) return fail("entry header truncated");
    byte = bytes[at++];
    const std::uint64_t part = byte & 0x7f;
    if (shift >= 64 || (shift > 57 && (part >> (64 - shift)) != 0)) return fail("entry size overflows 64 bits");
    size |= part << shift;
    shift += 7;
  }
  h.size = size;
  if (h.kind == PackEntryHeader::Kind::OffsetDelta) {
    if (at == bytes.size()) return fail("entry header truncated");
    byte = bytes[at++];
    std::uint64_t distance = byte & 0x7f;
    while ((byte & 0x80) != 0) {
      if (at == bytes.size()) return fail("entry header truncated");
      byte = bytes[at++];
      if (distance > (UINT64_MAX >> 7) - 1) return fail("delta base offset overflows 64 bits");
      distance = ((distance + 1) << 7) | (byte & 0x7f);
    }
    h.base_distance = distance;
  } else if (h.kind == PackEntryHeader::Kind::RefDelta) {
    if (bytes.size() - at < Oid::kSize) return fail("entry header truncated");
    std::memcpy(h.base_id.bytes.data(), bytes.data() + at, Oid::kSize);
    at += Oid::kSize;
  }
  h.header_length = static_cast<std::uint32_t>(at);
  return h;
}

}  // namespace snapvault::pack
