// One loaded pack: its index mapped in memory, the path of its data file and
// that file opened on first use for positioned reads.
//
// Readers search slots by index; the upload pack and the repack also use a
// slot to read entry headers and to find the exact byte range of an entry they
// copy verbatim (`raw_entry_range`, for `PackWriter::copy_raw_entry`). Reads
// never move a file position, so one open data file serves many readers, and
// the shared handle keeps working after the slot has released its own.
//
// `raw_entry_range` keeps two caches keyed by the data length (file length
// minus the 20-byte trailer): whether the trailer equals the pack checksum the
// index records, and the end offset of every entry. A pack file that grows or
// is replaced under the same name is therefore checked again.
//
// Thread safety: a slot is used by one thread at a time; data file handles may
// be shared across threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "snapvault/error.hpp"
#include "snapvault/io/buffered_file.hpp"
#include "snapvault/objects/pack_entry_header.hpp"
#include "snapvault/objects/pack_index.hpp"
#include "snapvault/objects/pack_writer.hpp"

namespace snapvault {

using SharedFile = std::shared_ptr<const io::FileHandle>;

// An entry's bytes as stored, with what the index records about them.
struct RawEntryRange {
  RawEntrySource source;
  bool has_crc = false;
  std::uint32_t crc32 = 0;  // 0 without a CRC
};

class PackSlot {
 public:
  // Maps and parses the index; the data file is not opened. Fails with
  // `PackReadError::IndexOpen`.
  static std::expected<PackSlot, PackReadError> create(const std::filesystem::path& index_path,
                                                       std::filesystem::path pack_path);

  PackSlot(PackSlot&&) noexcept = default;
  PackSlot& operator=(PackSlot&&) noexcept = default;

  const pack::PackIndex& index() const { return index_; }
  const std::filesystem::path& pack_path() const { return pack_path_; }

  // A shared handle of the data file, opened first when the slot holds none.
  std::expected<SharedFile, PackReadError> open_data();
  bool holds_data_file() const { return data_file_ != nullptr; }
  // Drops the slot's own handle; handles given out stay open.
  void release_data();

  std::expected<RawEntryRange, PackReadError> raw_entry_range(const SharedFile& file, std::uint32_t position);

  bool trailer_verified() const { return trailer_verified_; }

 private:
  PackSlot(pack::PackIndex index, std::filesystem::path pack_path)
      : index_(std::move(index)), pack_path_(std::move(pack_path)) {}

  bool trailer_verified_ = false;
  std::uint64_t verified_data_end_ = 0;
  pack::PackIndex index_;
  std::filesystem::path pack_path_;
  std::optional<std::vector<std::uint64_t>> entry_ends_;
  std::uint64_t entry_ends_data_end_ = 0;
  SharedFile data_file_;
};

namespace pack::pread {

// Positioned read that retries interruptions; the count read (0 at the end).
std::expected<std::size_t, IoError> read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset);

// Reads and parses the header of the entry at index `position`, with one
// positioned read of `scratch.size()` bytes.
std::expected<PackEntryHeader, EntryHeaderError> read_entry_header(const PackSlot& slot, const SharedFile& file,
                                                                   std::uint32_t position,
                                                                   std::span<std::uint8_t> scratch);
// The same at a given pack offset.
std::expected<PackEntryHeader, EntryHeaderError> read_entry_header_at(const SharedFile& file, std::uint64_t offset,
                                                                      std::span<std::uint8_t> scratch);

}  // namespace pack::pread
}  // namespace snapvault
