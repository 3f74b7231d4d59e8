// Byte layout of definitions.bin, shared by its writer and its reader.
// Little-endian throughout; relative offsets are i32 from a named base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varno::definition_layout {

inline constexpr std::uint32_t kDefinitionFileVersion = 1;
inline constexpr std::size_t kDocumentEntryBytes = 8;  // doc, doc_length
inline constexpr std::size_t kOccurrenceBytes = 24;    // doc, 4 positions, kind + 1, padding
inline constexpr std::size_t kNameEntryBytes = 16;     // archived name, list offset, count
inline constexpr std::size_t kRootBytes = 20;          // version, docs offset/count, names offset/count
inline constexpr std::size_t kInlineNameBytes = 8;
inline constexpr std::size_t kMaxArchivedStringBytes = std::size_t{1} << 30;

inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::int32_t load_i32(const std::uint8_t* p) { return static_cast<std::int32_t>(load_u32(p)); }

inline bool is_out_of_line_name(const std::uint8_t* entry) { return entry[0] >= 0x80 && entry[0] <= 0xBF; }

inline std::uint32_t out_of_line_name_length(const std::uint8_t* entry) {
  const std::uint32_t word = load_u32(entry);
  return (word & 0x3Fu) | ((word >> 8) << 6);
}

inline std::size_t inline_name_length(const std::uint8_t* entry) {
  const void* ff = std::memchr(entry, 0xFF, kInlineNameBytes);
  return ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - entry) : kInlineNameBytes;
}

}  // namespace varno::definition_layout
