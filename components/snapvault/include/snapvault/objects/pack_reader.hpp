// Reading objects by id from the packs of one pack directory.
//
// `PackReader` scans its directory for index files and keeps one `PackSlot`
// per pack ("pack-<hex>.idx" beside "pack-<hex>.pack"), in search order. A
// whole object is read with positioned reads of 64 KiB into a reused buffer and
// inflated straight into the caller's buffer. A delta entry is decoded over a
// memory map of its pack, taken from the caller's `MappedPackCache` (which
// also keeps recently resolved bases): offset deltas by their backward
// distance, reference deltas by base id, first in the same pack and otherwise
// through the reader's other packs. Every hop to a
// base counts one level; a lookup deeper than 64 levels fails, so a delta that
// names itself cannot loop.
//
// The top-level hit moves to the front of the slot list (a later lookup of a
// neighbouring object tries it first). At most 64 slots keep their data file
// open; opening one more releases the last one in slot order.
//
// `ExternalSource` records other objects directories (workspace repository,
// submodules, blob store) with a reader each and a rescan interval;
// `load_pack_dir` registers one and `match_path_records` makes its next
// refresh check rescan.
//
// Thread safety: a reader, its cache and the registry list are used by one
// thread at a time. Data file handles are shared by reference counting, so an
// entry range handed to a copier stays readable after the reader releases its
// file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "snapvault/error.hpp"
#include "snapvault/io/mapped_file.hpp"
#include "snapvault/objects/object_kind.hpp"
#include "snapvault/objects/pack_entry_header.hpp"
#include "snapvault/objects/pack_index.hpp"
#include "snapvault/objects/pack_slot.hpp"
#include "snapvault/oid.hpp"

namespace snapvault {

// The caller's cache for delta entries, kept across lookups: memory maps of
// whole ".pack" files by path, made once per pack, and the most recently
// resolved delta bases by pack and offset (at most `kBaseBytes` in all, or
// the budget given), so
// that objects sharing a chain decode it once.
class MappedPackCache {
 public:
  static constexpr std::size_t kBaseBytes = 64u << 20;

  MappedPackCache() = default;
  explicit MappedPackCache(std::size_t base_budget) : base_budget_(base_budget) {}

  std::expected<std::span<const std::uint8_t>, PackReadError> get(const std::filesystem::path& pack_path);
  std::size_t size() const { return maps_.size(); }
  void clear();

  struct Base {
    ObjectKind kind;
    std::vector<std::uint8_t> bytes;
  };
  // The resolved object at `offset` of the mapped pack `pack`, if kept.
  const Base* find_base(std::span<const std::uint8_t> pack, std::uint64_t offset);
  void keep_base(std::span<const std::uint8_t> pack, std::uint64_t offset, ObjectKind kind,
                 std::span<const std::uint8_t> bytes);

 private:
  using Key = std::pair<const std::uint8_t*, std::uint64_t>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.first) ^ (k.second * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Kept {
    Key key;
    Base base;
  };

  std::unordered_map<std::string, io::MappedFile> maps_;
  std::list<Kept> lru_;  // most recent first
  std::unordered_map<Key, std::list<Kept>::iterator, KeyHash> bases_;
  std::size_t base_bytes_ = 0;
  std::size_t base_budget_ = kBaseBytes;
};

// A delta's whole base already obtained by other means.
struct KnownObject {
  Oid id;
  ObjectKind kind = ObjectKind::Blob;
  std::span<const std::uint8_t> bytes;
};

// Where a reference delta's base is.
struct DeltaBase {
  enum class Where : std::uint8_t { InPack, Object, Unavailable };
  Where where = Where::Unavailable;
  pack::PackEntryHeader header;        // InPack: the base entry's header
  ObjectKind kind = ObjectKind::Blob;  // Object: its kind (bytes copied to the output)
  std::uint64_t size = 0;              // Object: its length
};

// The base named by `base_id` inside one pack (`pack_data`: the whole mapped
// ".pack" file).
DeltaBase delta_base_in_pack(const pack::PackIndex& index, std::span<const std::uint8_t> pack_data,
                             const Oid& base_id, std::vector<std::uint8_t>& out);
// The same, except that `known` answers for its own id, from memory.
DeltaBase delta_base_in_pack_or_object(const KnownObject& known, const pack::PackIndex& index,
                                       std::span<const std::uint8_t> pack_data, const Oid& base_id,
                                       std::vector<std::uint8_t>& out);

class PackReader {
 public:
  static constexpr std::uint32_t kMaxDepth = 64;
  static constexpr std::size_t kMaxOpenDataFiles = 64;
  static constexpr std::size_t kReadBufferSize = 65536;

  // An empty reader over `pack_dir`; touches no file. `open` fills it.
  explicit PackReader(std::filesystem::path pack_dir);
  PackReader(PackReader&&) noexcept;
  PackReader& operator=(PackReader&&) noexcept;
  ~PackReader();

  // Rescans the directory, keeping the loaded slot of every pack still there.
  // Never fails: problems are logged and the pack is left out.
  void open();

  // The object's kind with its content in `out`; none when no slot's index
  // holds `id`.
  std::expected<std::optional<ObjectKind>, PackReadError> read_entry(const Oid& id, std::vector<std::uint8_t>& out,
                                                                     MappedPackCache& cache, std::uint32_t depth);
  // `read_entry` at depth 0; when a pack file vanished since its slot was
  // loaded, rescans once and reads again.
  std::expected<std::optional<ObjectKind>, PackReadError> lookup(const Oid& id, std::vector<std::uint8_t>& out,
                                                                 MappedPackCache& cache);
  // Whether some slot's index holds `id`.
  bool contains(const Oid& id) const;

  // Slots loaded one by one, as the repack does: appended after the others.
  std::expected<std::size_t, PackReadError> load_pack(const std::filesystem::path& index_path,
                                                      const std::filesystem::path& pack_path);
  // Opens a slot's data file; at the limit every open data file is closed
  // first (the repack's policy: it reads packs one after another).
  std::expected<SharedFile, PackReadError> open_data_closing_all(std::size_t slot);

  const std::filesystem::path& pack_dir() const { return pack_dir_; }
  std::size_t slot_count() const { return slots_.size(); }
  PackSlot& slot(std::size_t i) { return slots_[i]; }
  const std::vector<std::string>& slot_names() const { return slot_names_; }
  std::size_t open_data_files() const;
  // The 64-byte scratch buffer for entry headers.
  std::span<std::uint8_t> header_buf() { return header_buf_; }

 private:
  struct Inflater;

  std::expected<std::optional<ObjectKind>, PackReadError> read_in_slot(std::size_t slot, std::uint32_t position,
                                                                       const Oid& id, std::vector<std::uint8_t>& out,
                                                                       MappedPackCache& cache, std::uint32_t depth);
  std::expected<ObjectKind, PackReadError> read_whole(const SharedFile& file, const pack::PackEntryHeader& header,
                                                      std::vector<std::uint8_t>& out);
  std::expected<ObjectKind, PackReadError> read_delta(std::size_t slot, const pack::PackEntryHeader& header,
                                                      const Oid& id, std::vector<std::uint8_t>& out,
                                                      MappedPackCache& cache, std::uint32_t depth);

  std::filesystem::path pack_dir_;
  std::vector<std::string> slot_names_;
  std::vector<PackSlot> slots_;
  std::vector<std::uint8_t> header_buf_;
  std::vector<std::uint8_t> read_buf_;
  // Scratch of delta decoding, reused across reads; nothing in them needs to
  // survive a nested base lookup.
  std::vector<std::uint8_t> delta_base_buf_, delta_data_buf_, delta_result_buf_;
  std::unique_ptr<Inflater> inflater_;
  std::size_t max_open_data_files_ = kMaxOpenDataFiles;
};

// One objects directory read besides the store's own.
struct ExternalSource {
  std::filesystem::path objects_dir;
  PackReader reader;
  std::chrono::seconds refresh_interval{0};
  std::chrono::steady_clock::time_point next_refresh;
};

namespace pack::reader {
// Registers `objects_dir` with a reader over its "pack" subdirectory, opened
// now, due for its first refresh check now.
void load_pack_dir(std::vector<ExternalSource>& sources, const std::filesystem::path& objects_dir,
                   std::uint64_t interval_secs);
}  // namespace pack::reader

namespace snapshot {
// Makes the first source for `objects_dir` (equal bytes, or equal component by
// component) due for a rescan now; nothing when none matches.
void match_path_records(std::vector<ExternalSource>& sources, const std::filesystem::path& objects_dir);
}  // namespace snapshot

}  // namespace snapvault
