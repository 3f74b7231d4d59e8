// A git pack index (version 1 or 2) read in place from its bytes.
//
// Version 2 (big-endian): magic FF 74 4F 63, version 2, 256 fan-out counts,
// the sorted ids, their CRC32s, 31-bit offsets (or 0x80000000 | position in
// the 64-bit offset table), the 64-bit offsets, the pack checksum and the
// index checksum. Version 1 has no magic: the fan-out, then per entry a 32-bit
// offset and the id, then the two checksums; it records no CRC32s.
//
// Opening checks the structure: magic and version, a length that fits the
// entry count and the 64-bit table, a fan-out that never decreases, and every
// 64-bit table position inside the table. Offsets are not checked against the
// pack here; readers check them where they use them.
//
// Thread safety: immutable after opening; readable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "snapvault/error.hpp"
#include "snapvault/io/mapped_file.hpp"
#include "snapvault/oid.hpp"

namespace snapvault::pack {

// The stem of an index file's name ("pack-<hex>" of "pack-<hex>.idx"): none
// for a name that is not text, has no extension, starts with its only dot, or
// whose extension is not exactly "idx".
std::optional<std::string> index_file_stem(const std::filesystem::path& file_name);

class PackIndex {
 public:
  PackIndex() = default;
  PackIndex(PackIndex&&) noexcept = default;
  PackIndex& operator=(PackIndex&&) noexcept = default;

  // Maps and parses the index file.
  static std::expected<PackIndex, BoxedError> open(const std::filesystem::path& path);
  // Parses borrowed bytes, which must outlive the index.
  static std::expected<PackIndex, BoxedError> parse(std::span<const std::uint8_t> bytes);

  std::uint32_t version() const { return version_; }
  std::uint32_t count() const { return count_; }
  bool has_crc() const { return version_ == 2; }

  Oid id(std::uint32_t position) const;
  std::uint64_t offset(std::uint32_t position) const;
  // 0 for a version 1 index.
  std::uint32_t crc32(std::uint32_t position) const;
  // Position of `id`, by binary search inside its fan-out range.
  std::optional<std::uint32_t> find(const Oid& id) const;
  // The checksum of the pack this index describes.
  std::span<const std::uint8_t, Oid::kSize> pack_checksum() const;

 private:
  static std::expected<PackIndex, BoxedError> parse_into(PackIndex index);
  const std::uint8_t* id_bytes(std::uint32_t position) const;

  io::MappedFile mapping_;
  std::span<const std::uint8_t> bytes_;
  std::uint32_t version_ = 0;
  std::uint32_t count_ = 0;
  const std::uint8_t* fanout_ = nullptr;
  const std::uint8_t* ids_ = nullptr;        // v1: the entry table (offset, id)
  const std::uint8_t* crcs_ = nullptr;       // v2
  const std::uint8_t* offsets_ = nullptr;    // v2
  const std::uint8_t* large_offsets_ = nullptr;  // v2
  std::uint64_t large_count_ = 0;
};

}  // namespace snapvault::pack
