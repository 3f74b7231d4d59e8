// The one pack of a history cycle.
//
// `HistoryPackSink` writes the objects of a cycle through a `PackWriter`,
// each id at most once per pack. An object already stored whole in one of
// the repository's own packs (source_pack.hpp) is copied byte for byte, its
// compressed entry reused; one they hold as a delta is rebuilt through
// scratch files (delta_resolver.hpp) and compressed afresh, as are
// unverifiable entries and objects found in no pack. Entries are read piece
// by piece through one buffer of the sink's.
//
// Thread safety: one sink belongs to one cycle's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "codebase_snapshot_history/delta_resolver.hpp"
#include "codebase_snapshot_history/errors.hpp"
#include "codebase_snapshot_history/oid_set.hpp"
#include "codebase_snapshot_history/source_pack.hpp"
#include "snapvault/objects/pack_writer.hpp"

namespace codebase_snapshot_history {

enum class AddOutcome : std::uint8_t { AlreadyPresent, Written };

class HistoryPackSink {
 public:
  HistoryPackSink(const std::filesystem::path& pack_dir, std::vector<SourcePack> sources,
                  std::uint64_t max_pack_size_bytes);

  // Trees and commits, whose bytes the caller holds.
  std::expected<AddOutcome, CycleError> add_object_with_data(ObjectKind kind, const snapvault::Oid& id,
                                                             std::span<const std::uint8_t> bytes);
  // True when a source pack held the object whole and it was copied.
  std::expected<bool, CycleError> copy_raw_by_id(const snapvault::Oid& id);
  // The entry of the first source pack that lists `id`, when it holds the
  // object whole (its header gives the object's size); reads only the header.
  std::optional<SourceEntry> find_whole_entry(const snapvault::Oid& id);
  // Copies an entry `find_whole_entry` gave; false (nothing written) when its
  // bytes do not match the index's CRC32.
  std::expected<bool, CycleError> copy_entry(const snapvault::Oid& id, const SourceEntry& entry);
  // The bytes of a tree or commit the source packs hold, read without the
  // repository (whose caches would keep them for the whole cycle).
  std::optional<std::vector<std::uint8_t>> read_stored(const snapvault::Oid& id, ObjectKind kind);
  // The kind and size of an object the first source pack listing it holds
  // as a delta, when its chain can be followed.
  std::optional<DeltaResolver::Probe> find_delta(const snapvault::Oid& id);
  // True when a source pack held the object as a delta and it was rebuilt
  // and written; false (nothing written) when its chain could not be used.
  std::expected<bool, CycleError> write_resolved_delta(const snapvault::Oid& id);
  std::expected<void, CycleError> write_object_data(ObjectKind kind, std::span<const std::uint8_t> bytes);
  // An object whose bytes the reader already checked against `id` (the
  // repository verifies what it reads): compressed without hashing again.
  std::expected<void, CycleError> write_checked_object(ObjectKind kind, const snapvault::Oid& id,
                                                       std::span<const std::uint8_t> bytes);

  bool contains(const snapvault::Oid& id) const { return written_.contains(id); }
  bool empty() const { return written_.empty(); }
  std::uint64_t bytes_written() const { return writer_.offset(); }
  std::uint64_t max_pack_size_bytes() const { return max_pack_size_bytes_; }
  // Whether an object of `size` uncompressed bytes would take the pack past
  // its budget (the sum saturating).
  bool would_overflow(std::uint64_t size) const {
    const std::uint64_t written = bytes_written();
    return written > UINT64_MAX - size || written + size > max_pack_size_bytes_;
  }
  snapvault::PackWriter& writer() { return writer_; }

 private:
  // Reads `length` bytes at `offset` of a source pack into the buffer.
  std::expected<std::span<const std::uint8_t>, snapvault::IoError> read_source(const SourcePack& source,
                                                                          std::uint64_t offset, std::size_t length);
  // The object's `length` bytes from `offset`.
  using PieceReader =
      std::function<std::expected<std::span<const std::uint8_t>, snapvault::IoError>(std::uint64_t, std::size_t)>;
  // Writes an object of `size` bytes, read piece by piece, compressed.
  std::expected<void, CycleError> compress_into_pack(ObjectKind kind, const snapvault::Oid& id, std::uint64_t size,
                                                     const PieceReader& piece_at);

  snapvault::PackWriter writer_;
  std::vector<SourcePack> sources_;
  DeltaResolver deltas_;
  std::vector<std::uint8_t> buffer_;
  OidSet written_;
  std::uint64_t max_pack_size_bytes_;
};

}  // namespace codebase_snapshot_history
