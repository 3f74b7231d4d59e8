// The repository's own packs, as sources of entries the history pack copies.
//
// Source packs are outside input: their index is checked on opening and every
// offset must lie inside the pack data, so a bad file is skipped and an entry
// is never read out of bounds. Pack data is read with positioned reads, never
// mapped: a cycle passes over hundreds of megabytes of packs, and mapped pages
// would stay resident in the caller's process until the cycle ends. For the
// same reason the index is not searched where it is mapped: the searches of
// a cycle over a large history's index soon touch all of it (tens of
// megabytes, each fault mapping 64 KiB around it). Opening reads the index
// once and keeps, per entry, two bytes of its id and where its entry lies
// (10 bytes); a lookup then reads the id it found from the index file to
// confirm it, and a raw copy reads its CRC32 from there.
//
// Thread safety: immutable once opened; positioned reads may run from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "snapvault/io/buffered_file.hpp"
#include "snapvault/io_error.hpp"
#include "snapvault/objects/pack_entry_header.hpp"

namespace codebase_snapshot_history {

// The type-and-size varint (at most 10 bytes for 64-bit sizes) and a
// reference delta's 20-byte base id.
inline constexpr std::size_t kLongestEntryHeader = 32;

// Fills `out` from `offset` of an open file; an error when the file fails or
// ends first.
std::expected<void, snapvault::IoError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

class SourcePack {
 public:
  // The pack of the index at `idx_path`, or the stage that failed: "open
  // .idx" (missing or malformed) or "open .pack" (missing, or shorter than
  // an entry the index records).
  static std::expected<SourcePack, std::string_view> open(const std::filesystem::path& idx_path);

  const std::filesystem::path& path() const { return path_; }  // the ".pack" file
  std::uint64_t size() const { return size_; }
  bool has_crc() const { return version_ == 2; }

  // The index position of `id`; none when the pack does not list it.
  std::optional<std::uint32_t> find(const snapvault::Oid& id) const;
  // Where the entry at `position` starts.
  std::uint64_t offset(std::uint32_t position) const { return start_at(ranks_[position]); }
  // The CRC32 the index records for `position` (0 without CRC32s).
  std::expected<std::uint32_t, snapvault::IoError> crc32(std::uint32_t position) const;
  // Where the entry starting at `start` ends (the next entry, or the
  // trailer); none when no entry of the index starts there.
  std::optional<std::uint64_t> entry_end(std::uint64_t start) const;
  // Fills `out` from `offset`; an error when the file fails or ends first.
  std::expected<void, snapvault::IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  // Where the index file holds the id, and the CRC32, of `position`.
  std::uint64_t id_at(std::uint32_t position) const;
  std::uint64_t crc_at(std::uint32_t position) const;
  // The start of the entry `rank` places in ascending order.
  std::uint64_t start_at(std::size_t rank) const;
  // The rank of the first entry starting at `start` or after it.
  std::size_t first_at_or_after(std::uint64_t start) const;

  std::filesystem::path path_;
  snapvault::io::FileHandle index_;  // the ".idx" file, a regular file
  snapvault::io::FileHandle data_;   // a regular file
  std::uint64_t size_ = 0;
  std::uint32_t version_ = 0;
  std::uint32_t count_ = 0;
  std::array<std::uint32_t, 257> fanout_{};   // positions of ids by first byte
  std::vector<std::uint16_t> keys_;           // each id's second and third bytes
  std::vector<std::uint32_t> ranks_;       // each position's place among the entries in ascending order
  std::vector<std::uint32_t> starts_low_;  // the low 32 bits of the entries' starts, ascending
  // (rank, high 32 bits) where the high bits of the starts change, in a
  // pack of 4 GiB or more.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> high_steps_;
};

// One entry of a source pack.
struct SourceEntry {
  const SourcePack* source = nullptr;
  std::uint32_t position = 0;  // in the source's index
  std::uint64_t start = 0;     // the entry's bytes in the source pack
  std::uint64_t end = 0;
  snapvault::pack::PackEntryHeader header;
};

// The first bytes of the entries of source packs, served from the pack
// blocks read last. An object is looked up, then probed, copied or rebuilt;
// each step finds the bytes the first read, and the links of delta chains,
// most of them a few dozen bytes, are read once for the many objects whose
// chains share them. Entries that are neighbours in a pack are most often
// needed together (an object and its delta base, the objects of one
// commit), so the cache holds aligned blocks of the pack files rather than
// single entries: one read serves the dozens of small entries of a block.
//
// Thread safety: one thread at a time.
class EntryHeads {
 public:
  static constexpr std::size_t kHeadBytes = 4096;
  static constexpr std::size_t kBlockBytes = 4096;
  static constexpr std::size_t kBlocks = 64;  // 256 KiB
  static constexpr std::size_t kWays = 4;     // blocks a block may take the place of
  static_assert(kHeadBytes <= kBlockBytes, "a head spans at most two blocks");

  EntryHeads();
  // The first min(end - start, kHeadBytes) bytes of the entry [start, end)
  // of `source`, valid until the next call.
  std::expected<std::span<const std::uint8_t>, snapvault::IoError> head(const SourcePack& source, std::uint64_t start,
                                                                       std::uint64_t end);
  // The header of the entry [start, end); none when it cannot be read or
  // does not parse.
  std::optional<snapvault::pack::PackEntryHeader> header(const SourcePack& source, std::uint64_t start,
                                                         std::uint64_t end);

 private:
  // Which block of which pack a slot holds.
  struct Slot {
    const SourcePack* source = nullptr;  // none: holds nothing usable
    std::uint64_t block = 0;             // its start, in blocks
    std::uint64_t used = 0;              // when it was last read
  };
  // The slot holding `block` of `source`, read into one when none does.
  std::expected<const std::uint8_t*, snapvault::IoError> block(const SourcePack& source, std::uint64_t block);

  std::unique_ptr<std::uint8_t[]> blocks_;  // kBlocks of kBlockBytes
  std::array<Slot, kBlocks> slots_{};
  // A head that spans two blocks, or one read without its block.
  std::unique_ptr<std::uint8_t[]> joined_;
  std::uint64_t clock_ = 0;
};

// The entry of `id` in the first source pack that lists it at an entry's
// start; none when no pack does, or when that entry's header does not parse.
std::optional<SourceEntry> locate_entry(const std::vector<SourcePack>& sources, const snapvault::Oid& id,
                                        EntryHeads& heads);

// The packs of `<objects_dir>/pack` usable for raw copies, in listing order;
// unreadable ones are logged and left out.
std::vector<SourcePack> open_source_packs(const std::filesystem::path& objects_dir);

}  // namespace codebase_snapshot_history
