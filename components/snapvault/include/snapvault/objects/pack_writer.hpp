// Writing git objects into packs.
//
// `PackWriter` appends entries to a temporary pack (".tmp" + 6 characters) in
// one pack directory. Finishing a pack patches its entry count, appends its
// SHA-1 trailer, writes its version 2 index and renames both to
// "pack-<hex>.pack" and "pack-<hex>.idx" (pack first, index last, so readers,
// which look for the index, never see a pack without it). With a size limit a
// writer rolls over to a new pack after the entry that reaches the limit.
//
// Entries come from `write_object` (whole objects, deflated at level 1), from
// `copy_raw_entry` (verbatim copies of another pack's entries), or from the
// low-level protocol that streamed writers use:
//   check `poisoned()` -> `ensure_temp_pack()` -> `pack::encode_entry_header`
//   into `temp_output()` -> append data (keeping the running CRC32) ->
//   `record_entry()`, or `discard_open_entry()` to give the entry up.
// A failed write poisons the writer: every later write and `finish` fail.
// Dropping a writer unfinished discards its open temporary pack (with a
// warning when it held entries); packs already finished stay.
//
// Thread safety: a writer is used by one thread at a time (with an entry
// count hint it runs a checksum thread of its own, stopped before the writer
// finishes or is dropped); `prepare_entry` may run on any thread. Several writers may
// share a pack directory: temporary names are exclusive and final names come
// from the content, so equal packs get equal names.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/sha1.hpp"
#include "snapvault/error.hpp"
#include "snapvault/io/buffered_file.hpp"
#include "snapvault/objects/object_kind.hpp"
#include "snapvault/objects/pack_entry.hpp"
#include "snapvault/oid.hpp"

namespace snapvault {

struct PackEntryRecord {
  std::uint64_t offset = 0;  // where the entry starts in its pack
  Oid id;
  std::uint32_t crc32 = 0;   // over the entry's bytes as stored (header and data)
};

// A positioned reader over an open pack data file shared with its reader.
struct RawEntrySource {
  std::shared_ptr<const io::FileHandle> file;
  std::uint64_t position = 0;
  std::uint64_t remaining = 0;
};

// Sees every SHA-1 result the writer computes before it is used; tests use it
// to stand in for a collision attack.
using DigestFilter = std::function<void(base::Sha1Result&)>;

// A whole-object entry made ready in memory, off the writer's thread: its
// bytes are exactly those `write_object` would write for the same object.
struct PreparedEntry {
  Oid id;
  std::vector<std::uint8_t> bytes;  // entry header and zlib stream
  std::uint32_t crc32 = 0;
};

// Hashes and deflates one object with the caller's compressor. A collision
// attack in the content fails with the error `write_object` gives.
Result<void> prepare_entry(ObjectKind kind, std::span<const std::uint8_t> content, pack::EntryDeflater& deflater,
                           PreparedEntry& out);

// The SHA-256 of a whole pack file and its length.
struct PackContentDigest {
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size = 0;
};

class TrailerHasher;

class PackWriter {
 public:
  explicit PackWriter(std::filesystem::path pack_dir);
  // The moved-from writer is ended and owns nothing.
  PackWriter(PackWriter&& other) noexcept;
  PackWriter& operator=(PackWriter&&) = delete;
  ~PackWriter();

  PackWriter& with_max_pack_size(std::uint64_t limit) {
    max_pack_size_ = limit;
    return *this;
  }
  // For a writer without a size limit that will most likely write `count`
  // entries, before the first: the pack header carries that count and the
  // pack checksum is computed on a thread of its own while entries are
  // written, so that `finish` need not read the pack again. Any other final
  // count is patched in and the pack read again, as without the hint.
  PackWriter& expecting_entries(std::uint32_t count);
  // With a hint that holds, the checksum thread also computes the SHA-256 of
  // the finished pack file, which `content_digest` then gives.
  PackWriter& with_content_digest() {
    content_digest_wanted_ = true;
    return *this;
  }
  // The SHA-256 and length of the last pack finished, when computed.
  const std::optional<PackContentDigest>& content_digest() const { return content_digest_; }

  Result<Oid> write_object(ObjectKind kind, std::span<const std::uint8_t> content);
  // Appends an entry `prepare_entry` made.
  Result<void> write_prepared(const PreparedEntry& entry);
  Result<void> copy_raw_entry(const Oid& id, RawEntrySource& source, std::uint64_t entry_length, bool has_crc,
                              std::uint32_t expected_crc);
  // Finishes the open pack and ends the writer: the paths of every ".pack"
  // finished, in order (empty when nothing was written).
  Result<std::vector<std::filesystem::path>> finish();

  // Low-level entry protocol.
  bool poisoned() const { return poisoned_; }
  void poison() { poisoned_ = true; }
  SnapshotError poisoned_error() const;
  Result<void> ensure_temp_pack();
  io::BufferedFile& temp_output() { return *temp_pack_; }
  // One compressor reused by every entry of this writer, reset for each.
  pack::EntryDeflater& deflater();
  Result<void> record_entry(const Oid& id, std::uint32_t crc, std::uint64_t entry_length);
  // Cuts the temporary pack back to the end of the last recorded entry, so
  // that an entry given up half-way (its source changed while read) leaves
  // nothing behind; failing to poisons the writer.
  Result<void> discard_open_entry();

  std::uint32_t count() const { return count_; }
  std::uint64_t offset() const { return offset_; }
  const std::filesystem::path& pack_dir() const { return pack_dir_; }

  void set_digest_filter(DigestFilter filter) { digest_filter_ = std::move(filter); }
  const DigestFilter& digest_filter() const { return digest_filter_; }
  // Runs after each piece a streamed file entry reads; tests change the file
  // being read there.
  void set_piece_hook(std::function<void()> hook) { piece_hook_ = std::move(hook); }
  const std::function<void()>& piece_hook() const { return piece_hook_; }
  // Counters as a huge pack would have them, for the overflow paths.
  void set_counters_for_testing(std::uint32_t count, std::uint64_t offset) {
    count_ = count;
    offset_ = offset;
  }

 private:
  Result<void> finish_current_pack();
  void release();
  void remove_temp_pack();

  // Flushes and lets the checksum thread read on, every MiB.
  Result<void> publish_to_hasher();

  std::optional<std::uint64_t> max_pack_size_;
  std::optional<std::uint32_t> expected_entries_;
  bool content_digest_wanted_ = false;
  std::optional<PackContentDigest> content_digest_;
  std::unique_ptr<TrailerHasher> hasher_;
  std::filesystem::path pack_dir_;
  std::vector<PackEntryRecord> entries_;
  std::vector<std::filesystem::path> finished_;
  std::optional<io::BufferedFile> temp_pack_;
  std::uint64_t offset_ = 0;
  std::uint64_t published_offset_ = 0;  // what the checksum thread may read
  std::uint32_t count_ = 0;
  bool poisoned_ = false;
  bool ended_ = false;
  DigestFilter digest_filter_;
  std::function<void()> piece_hook_;
  std::unique_ptr<pack::EntryDeflater> deflater_;
  std::unique_ptr<std::uint8_t[]> copy_buffer_;  // of raw copies
};

}  // namespace snapvault
