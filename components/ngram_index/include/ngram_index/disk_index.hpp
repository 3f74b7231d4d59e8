// Component map (ngram_index): the on-disk n-gram index, without git or
// tree-sitter (the fuzz target links this component alone).
//   ngram.hpp           n-grams, the bigram table, CRC-32C hashing
//   index_format.hpp    the index.bin/postings.bin byte format
//   posting_list.hpp    posting-list decoding
//   index_dir.hpp       index directories in the cache, staging, metadata
//   index_writer.hpp    the streaming writer (postings, index file, sidecar)
//   disk_index.hpp      reading: `DiskIndex`, segments and chains
//   definition_*.hpp    the definitions file: records, writer, reader, chain
// Data flow: writer -> files in an index directory -> `DiskIndex` readers.
// Thread safety: as below for readers; a writer call runs on one thread.
//
// Reading disk indexes: the `DiskIndex` interface, `DiskSegment` (one index
// directory, memory-mapped) and `ChainedSegment` (a segment over its
// parent's index), and `deserialize_disk_index`, which opens a directory and
// the whole chain of parents it names.
//
// Document numbers of a chain: the oldest segment's documents first; a
// segment's own document i is the parent's document count + i. Parent
// documents a segment supersedes (its stale list) keep their numbers and
// paths but drop out of posting lists and document listings.
//
// Opening validates index.bin once (header, table bounds and order, the
// whole metadata record); afterwards only posting records are checked, each
// one to end where the next begins. Files are not synced, so a crash can
// leave them damaged: a failed posting read marks its segment corrupt
// (`corrupt_directory`) for the caller to discard and rebuild. Nothing of index.bin is copied
// except the commit id and a chain's stale list; posting lists are read from
// postings.bin on demand with positioned reads.
//
// Thread safety: an opened index never changes; every operation may be
// called from any number of threads at once without locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ngram_index/definition_index.hpp"
#include "ngram_index/index_dir.hpp"
#include "ngram_index/index_error.hpp"
#include "ngram_index/index_format.hpp"
#include "ngram_index/ngram.hpp"
#include "ngram_index/posting_list.hpp"

namespace varno {

// (DocId, path) pairs in ascending DocId order. Paths are borrowed from the
// index, which must outlive the iterator.
class DocumentIterator {
 public:
  virtual ~DocumentIterator() = default;
  virtual std::optional<std::pair<DocId, std::string_view>> next() = 0;
};

class DiskIndex {
 public:
  virtual ~DiskIndex() = default;

  // The weighting the index's keys were made with.
  virtual const NgramHasher& hasher() const = 0;
  // True when every key has a row somewhere in the index (true when empty).
  virtual bool contains_all_ngrams(std::span<const NgramKey> keys) const = 0;
  virtual CommitSha commit_id() const = 0;
  // True while an in-memory index holds documents outside its commit.
  virtual bool is_modified() const = 0;
  virtual std::uint32_t document_count() const = 0;
  // Ascending documents holding `key`; empty for a key without a row.
  virtual std::expected<PostingListPtr, IndexError> posting_list(NgramKey key) const = 0;
  // Path of `doc`, borrowed from the index; none when out of range.
  virtual std::optional<std::string_view> document_path(DocId doc) const = 0;
  virtual std::optional<DocId> doc_id_of(std::string_view path) const = 0;
  virtual std::unique_ptr<DocumentIterator> documents() const = 0;
  // Every key, ascending and distinct.
  virtual std::vector<NgramKey> ngram_keys() const = 0;
  // Whether definition lookups can be answered (every segment of a chain
  // has a definitions.bin).
  virtual bool has_definitions() const = 0;
  // Whether the definitions.bin files that lookups would use are held open
  // in the process-wide cache of definition files.
  virtual bool is_definition_file_open() const = 0;
  // Up to `limit` places where `name` is defined, in the index's numbering.
  // Errors are those of opening a definitions.bin.
  virtual std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions(
      std::string_view name, std::size_t limit) const = 0;
  // Up to `limit` places where `name` is defined in document `doc`.
  virtual std::expected<std::vector<DefinitionOccurrence>, IndexError>
  find_definitions_in_document(std::string_view name, DocId doc, std::size_t limit) const = 0;
  // The metadata's commit id; none when all zero.
  virtual std::optional<CommitSha> recorded_commit_id() const = 0;
  // True only for an in-memory index serving a repository without worktree.
  virtual bool is_bare() const = 0;
  // The directory of a segment whose files proved damaged when read; none
  // while every read has succeeded.
  virtual std::optional<std::filesystem::path> corrupt_directory() const { return std::nullopt; }
};

using DiskIndexPtr = std::unique_ptr<DiskIndex>;

class DiskSegment final : public DiskIndex {
 public:
  ~DiskSegment() override;
  DiskSegment(const DiskSegment&) = delete;
  DiskSegment& operator=(const DiskSegment&) = delete;

  const NgramHasher& hasher() const override { return *hasher_; }
  bool contains_all_ngrams(std::span<const NgramKey> keys) const override;
  CommitSha commit_id() const override { return commit_id_; }
  bool is_modified() const override { return false; }
  std::uint32_t document_count() const override { return metadata_.document_count(); }
  std::expected<PostingListPtr, IndexError> posting_list(NgramKey key) const override;
  std::optional<std::string_view> document_path(DocId doc) const override;
  std::optional<DocId> doc_id_of(std::string_view path) const override {
    return metadata_.find_document(path);
  }
  std::unique_ptr<DocumentIterator> documents() const override;
  std::vector<NgramKey> ngram_keys() const override;
  bool has_definitions() const override { return definitions_path_.has_value(); }
  bool is_definition_file_open() const override;
  std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions(
      std::string_view name, std::size_t limit) const override;
  std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions_in_document(
      std::string_view name, DocId doc, std::size_t limit) const override;
  std::optional<CommitSha> recorded_commit_id() const override;
  bool is_bare() const override { return false; }
  std::optional<std::filesystem::path> corrupt_directory() const override;

  // Whether the row of `key` exists (binary search in the mapped table).
  bool has_ngram(NgramKey key) const { return find_row(key).has_value(); }
  const index_format::IndexMetadataView& metadata() const { return metadata_; }
  bool wide() const { return header_.wide(); }
  std::uint32_t ngram_count() const { return header_.ngram_count; }
  // The directory's definitions.bin, when it was a regular file at open.
  const std::optional<std::filesystem::path>& definitions_path() const { return definitions_path_; }

 private:
  friend std::expected<std::unique_ptr<DiskSegment>, IndexError> open_segment(
      const DiskIndexPath& path);
  DiskSegment() = default;

  // The row of `key`.
  std::optional<std::size_t> find_row(NgramKey key) const;
  NgramKey key_at(std::size_t row) const;
  std::uint64_t offset_at(std::size_t row) const;
  // Keys strictly ascending, record offsets strictly ascending and inside
  // postings.bin.
  std::expected<void, IndexError> check_table() const;
  std::expected<PostingListPtr, IndexError> read_posting_list(std::size_t row) const;

  int index_fd_ = -1;
  int postings_fd_ = -1;
  const std::uint8_t* map_ = nullptr;
  std::size_t map_size_ = 0;
  index_format::StreamingHeader header_;
  const std::uint8_t* table_ = nullptr;
  index_format::IndexMetadataView metadata_;
  std::unique_ptr<NgramHasher> hasher_;
  CommitSha commit_id_{};
  std::optional<std::filesystem::path> definitions_path_;
  std::filesystem::path directory_;
  std::uint64_t postings_size_ = 0;
  // Set by the first failed posting read.
  mutable std::atomic<bool> corrupt_{false};
};

class ChainedSegment final : public DiskIndex {
 public:
  ChainedSegment(std::unique_ptr<DiskSegment> segment, DiskIndexPtr parent);
  ~ChainedSegment() override;

  const NgramHasher& hasher() const override { return segment_->hasher(); }
  bool contains_all_ngrams(std::span<const NgramKey> keys) const override;
  CommitSha commit_id() const override { return segment_->commit_id(); }
  bool is_modified() const override { return false; }
  std::uint32_t document_count() const override {
    return segment_document_count_ + parent_document_count_;
  }
  std::expected<PostingListPtr, IndexError> posting_list(NgramKey key) const override;
  std::optional<std::string_view> document_path(DocId doc) const override;
  std::optional<DocId> doc_id_of(std::string_view path) const override;
  std::unique_ptr<DocumentIterator> documents() const override;
  std::vector<NgramKey> ngram_keys() const override;
  bool has_definitions() const override {
    return segment_->has_definitions() && parent_->has_definitions();
  }
  bool is_definition_file_open() const override {
    return segment_->is_definition_file_open() && parent_->is_definition_file_open();
  }
  std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions(
      std::string_view name, std::size_t limit) const override;
  std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions_in_document(
      std::string_view name, DocId doc, std::size_t limit) const override;
  std::optional<CommitSha> recorded_commit_id() const override {
    return segment_->recorded_commit_id();
  }
  bool is_bare() const override { return false; }
  std::optional<std::filesystem::path> corrupt_directory() const override;

  const DiskSegment& segment() const { return *segment_; }
  const DiskIndex& parent() const { return *parent_; }
  // Parent documents this segment supersedes, ascending.
  std::span<const DocId> stale() const { return stale_; }
  // The parent's document count: the first number of this segment's own.
  std::uint32_t parent_document_count() const { return parent_document_count_; }

 private:
  std::vector<DocId> stale_;
  std::unique_ptr<DiskSegment> segment_;
  DiskIndexPtr parent_;
  std::uint32_t segment_document_count_;
  std::uint32_t parent_document_count_;
};

// Opens the active directory of `path` as one segment. An index.bin that is
// not a recognised streaming index gives a Kind::Unsupported error naming
// its path.
std::expected<std::unique_ptr<DiskSegment>, IndexError> open_segment(const DiskIndexPath& path);

// Longest parent chain an index may have.
inline constexpr std::size_t kMaxSegmentChainDepth = 1000;

// Opens `path` and every parent it names (found in `cache_dir`). A loop in
// the chain or a chain deeper than kMaxSegmentChainDepth is an error.
std::expected<DiskIndexPtr, IndexError> load_segment_chain(const DiskIndexPath& path,
                                                           const std::filesystem::path& cache_dir);

// Opens the index at `path` with its parents from path.cache_dir().
std::expected<DiskIndexPtr, IndexError> deserialize_disk_index(const DiskIndexPath& path);

}  // namespace varno
