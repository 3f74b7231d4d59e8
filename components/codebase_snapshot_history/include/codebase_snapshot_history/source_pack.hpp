// The repository's own packs, as sources of entries the history pack copies.
//
// Source packs are outside input: their index is checked on opening and every
// offset must lie inside the pack data, so a bad file is skipped and an entry
// is never read out of bounds. Pack data is read with positioned reads, never
// mapped: a cycle passes over hundreds of megabytes of packs, and mapped pages
// would stay resident in the caller's process until the cycle ends.
//
// Thread safety: immutable once opened; positioned reads may run from any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "snapvault/io/buffered_file.hpp"
#include "snapvault/io_error.hpp"
#include "snapvault/objects/pack_entry_header.hpp"
#include "snapvault/objects/pack_index.hpp"

namespace codebase_snapshot_history {

// The type-and-size varint (at most 10 bytes for 64-bit sizes) and a
// reference delta's 20-byte base id.
inline constexpr std::size_t kLongestEntryHeader = 32;

// Fills `out` from `offset` of an open file; an error when the file fails or
// ends first.
std::expected<void, snapvault::IoError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

struct SourcePack {
  std::filesystem::path path;  // the ".pack" file
  snapvault::pack::PackIndex index;
  snapvault::io::FileHandle data;  // a regular file
  std::uint64_t size = 0;
  std::vector<std::uint64_t> entry_offsets;  // ascending

  // Where the entry starting at `start` ends (the next entry, or the
  // trailer); none when no entry of the index starts there.
  std::optional<std::uint64_t> entry_end(std::uint64_t start) const;
  // Fills `out` from `offset`; an error when the file fails or ends first.
  std::expected<void, snapvault::IoError> read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The header of the entry [start, end); none when it does not parse.
  std::optional<snapvault::pack::PackEntryHeader> header_at(std::uint64_t start, std::uint64_t end) const;
};

// One entry of a source pack.
struct SourceEntry {
  const SourcePack* source = nullptr;
  std::uint32_t position = 0;  // in the source's index
  std::uint64_t start = 0;     // the entry's bytes in the source pack
  std::uint64_t end = 0;
  snapvault::pack::PackEntryHeader header;
};

// The entry of `id` in the first source pack that lists it at an entry's
// start; none when no pack does, or when that entry's header does not parse.
std::optional<SourceEntry> locate_entry(const std::vector<SourcePack>& sources, const snapvault::Oid& id);

// The packs of `<objects_dir>/pack` usable for raw copies, in listing order;
// unreadable ones are logged and left out.
std::vector<SourcePack> open_source_packs(const std::filesystem::path& objects_dir);

}  // namespace codebase_snapshot_history
