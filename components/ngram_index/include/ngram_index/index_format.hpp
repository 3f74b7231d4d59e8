// Byte layout of a streaming disk index: `index.bin` (header, sorted n-gram
// table, metadata record) and `postings.bin` (one posting record per n-gram).
//
// index.bin:    "VRN2" header | table rows (key, postings offset) | zero pad
//               to 8 | metadata record (root = last 76 bytes)
// postings.bin: per row: 0x00 | LEB128 payload length | delta LEB128 doc ids
//
// Two variants: narrow (version 6, 32-bit offsets, 8-byte rows) and wide
// (version 7, 64-bit offsets, 12-byte rows). All integers little-endian.
//
// The metadata record is used in place through relative offsets; its reader
// (`IndexMetadataView`) validates the whole record once so that later
// accesses need no checks.
//
// Thread safety: free functions are reentrant; an `IndexMetadataView` is
// immutable and may be shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ngram_index/index_error.hpp"

namespace varno {

using DocId = std::uint32_t;
using CommitSha = std::array<std::uint8_t, 20>;

namespace index_format {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'V', 'R', 'N', '2'};
inline constexpr std::uint32_t kNarrowVersion = 6;
inline constexpr std::uint32_t kWideVersion = 7;
inline constexpr std::size_t kNarrowHeaderSize = 16;
inline constexpr std::size_t kWideHeaderSize = 24;
inline constexpr std::size_t kNarrowRowSize = 8;
inline constexpr std::size_t kWideRowSize = 12;
inline constexpr std::size_t kMetadataRootSize = 76;
// From this n-gram count on, a narrow metadata offset no longer fits 32 bits.
inline constexpr std::uint64_t kWideNgramCount = 0x1FFFFFFE;

struct StreamingHeader {
  std::uint32_t version = kNarrowVersion;
  std::uint32_t ngram_count = 0;
  std::uint64_t metadata_offset = 0;

  bool wide() const { return version == kWideVersion; }
  std::size_t header_size() const { return wide() ? kWideHeaderSize : kNarrowHeaderSize; }
  std::size_t row_size() const { return wide() ? kWideRowSize : kNarrowRowSize; }

  // Classifies the start of an index.bin; nullopt means "not a supported
  // streaming index" (too short, wrong magic, unknown version).
  static std::optional<StreamingHeader> recognise(std::span<const std::uint8_t> file);
};

// Whether an index of this size must be written wide.
bool needs_wide(std::uint64_t ngram_count, std::uint64_t postings_total);

// Offset of the metadata record: header, table, padding to 8.
std::uint64_t metadata_offset(std::uint64_t ngram_count, bool wide);

using ByteSink = std::function<std::expected<void, IndexError>(std::string_view)>;

// Writes the 16- or 24-byte header. Fails when the count exceeds 32 bits.
std::expected<void, IndexError> write_header(const ByteSink& sink, std::uint64_t metadata_offset,
                                             std::uint64_t ngram_count, bool wide);

// Writes one row per key with the running postings offset, then the zero
// padding up to 8. Precondition: keys ascending, same size as record_lengths.
std::expected<void, IndexError> write_ngram_table(const ByteSink& sink, bool wide,
                                                  std::span<const std::uint32_t> keys,
                                                  std::span<const std::uint32_t> record_lengths);

// Appends the posting record of `doc_ids` to `out`, sorting `doc_ids` first
// (repeats are kept and encode as 0 deltas).
void encode_posting_record(std::span<DocId> doc_ids, std::string& out);
std::string encode_posting_record(std::vector<DocId> doc_ids);

// Appends unsigned LEB128 of `value`.
void append_leb128(std::uint64_t value, std::string& out);

// 64-bit Fx hash of a path, as stored in the path set's control bytes.
std::uint64_t fx_hash(std::string_view text);

// Hash slots of a path set of n paths, and the capacity rounded up to a
// whole number of 16-byte control groups.
std::uint32_t path_set_capacity(std::uint32_t n);
std::uint32_t path_set_group_capacity(std::uint32_t capacity);

// Encodes one 8-byte string of the metadata record: inline (<= 8 bytes,
// padded with 0xFF) or a length word plus `offset_to_text` (relative to the
// string's first byte).
std::array<std::uint8_t, 8> encode_meta_string(std::string_view text, std::int32_t offset_to_text);

struct MetadataInput {
  CommitSha commit_sha{};
  std::string_view hasher_id;
  // Paths in DocId order; a repeated path keeps its first position only.
  std::span<const std::string> documents;
  std::optional<CommitSha> parent_sha;
  std::span<const DocId> stale_doc_ids;
};

// Lays out the metadata record. Fails (Format) on a string of 2^30 bytes or
// more, a string that is not UTF-8, or an offset beyond 32 bits.
std::expected<std::vector<std::uint8_t>, IndexError> metadata_to_bytes(const MetadataInput& input);

// A validated metadata record, read in place. The bytes must outlive it.
class IndexMetadataView {
 public:
  // Validates `record` (from the metadata offset to the end of index.bin).
  // Precondition: `record` starts at a 4-aligned address.
  // Error: Format "failed to deserialize metadata".
  static std::expected<IndexMetadataView, IndexError> open(std::span<const std::uint8_t> record);

  CommitSha commit_sha() const;
  std::string_view hasher_id() const;
  std::uint32_t document_count() const { return doc_count_; }
  // Precondition: i < document_count().
  std::string_view document(std::uint32_t i) const;
  std::optional<DocId> find_document(std::string_view path) const;
  std::optional<CommitSha> parent_sha() const;
  std::uint32_t stale_count() const { return stale_count_; }
  std::vector<DocId> stale_doc_ids() const;

 private:
  std::string_view read_string(std::size_t pos) const;

  std::span<const std::uint8_t> record_;
  std::size_t root_ = 0;
  std::uint32_t doc_count_ = 0;
  std::uint32_t capacity_ = 0;
  std::size_t control_ = 0;  // position of the first control byte
  std::size_t entries_ = 0;
  std::size_t stale_ = 0;
  std::uint32_t stale_count_ = 0;
};

}  // namespace index_format
}  // namespace varno
