// The one pack of a history cycle.
//
// `HistoryPackSink` writes the objects of a cycle through a `PackWriter`,
// each id at most once per pack. An object already stored whole in one of
// the repository's own packs (`SourcePack`) is copied byte for byte, its
// compressed entry reused; deltas, unverifiable entries and objects found in
// no pack are compressed afresh. Source packs are outside input: they are
// mapped read-only, their index is checked on opening and every offset must
// lie inside the pack data, so a bad file is skipped and never read out of
// bounds.
//
// Thread safety: one sink belongs to one cycle's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <unordered_set>
#include <vector>

#include "codebase_snapshot_history/errors.hpp"
#include "snapvault/io/mapped_file.hpp"
#include "snapvault/objects/pack_index.hpp"
#include "snapvault/objects/pack_writer.hpp"

namespace codebase_snapshot_history {

struct SourcePack {
  std::filesystem::path path;  // the ".pack" file
  snapvault::pack::PackIndex index;
  snapvault::io::MappedFile data;
  std::vector<std::uint64_t> entry_offsets;  // ascending
};

// The packs of `<objects_dir>/pack` usable for raw copies, in listing order;
// unreadable ones are logged and left out.
std::vector<SourcePack> open_source_packs(const std::filesystem::path& objects_dir);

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
  std::expected<void, CycleError> write_object_data(ObjectKind kind, std::span<const std::uint8_t> bytes);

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
  snapvault::PackWriter writer_;
  std::vector<SourcePack> sources_;
  std::unordered_set<snapvault::Oid, snapvault::OidHash> written_;
  std::uint64_t max_pack_size_bytes_;
};

}  // namespace codebase_snapshot_history
