// The streaming index writer: turns sorted n-gram postings and document
// paths into a published index directory (a base, or a segment chained on a
// parent index), writing a staging directory and publishing it by rename.
//
// Memory: posting lists are encoded and written one at a time (or one
// batch of records encoded upstream at a time); the n-gram table's rows go
// into index.bin as postings.bin is written (or, for a wide table, wait in
// a scratch file of the staging directory), so the writer's memory does not
// grow with the index.
//
// Thread safety: runs on the calling thread, with a thread of its own per
// file copying the written buffers into the file, and keeps no state
// between calls; concurrent writers of one cache directory (in this or
// another process) are settled at publication.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ngram_index/index_dir.hpp"
#include "ngram_index/index_error.hpp"
#include "ngram_index/index_format.hpp"
#include "ngram_index/ngram.hpp"

namespace varno {

// Pulls the next n-gram of the stream: sets `key` and fills `doc_ids` (which
// the callee clears first) and returns true; returns false at the end; an
// error ends the write. Keys must come in strictly ascending order.
using NgramStream =
    std::function<std::expected<bool, IndexError>(NgramKey& key, std::vector<DocId>& doc_ids)>;

// A run of n-grams whose posting records are already encoded (by
// `index_format::encode_posting_record`), so that producers can encode on
// several threads: keys ascending, `lengths[i]` the byte length of key i's
// record in `records`, `postings` the number of document numbers encoded.
struct EncodedPostingBatch {
  std::vector<NgramKey> keys;
  std::vector<std::uint64_t> lengths;
  std::string records;
  std::uint64_t postings = 0;

  void clear() {
    keys.clear();
    lengths.clear();
    records.clear();
    postings = 0;
  }

  // Appends `key` with the record of `doc_ids` (ascending, distinct).
  void add(NgramKey key, std::span<DocId> doc_ids) {
    const std::size_t before = records.size();
    index_format::encode_posting_record(doc_ids, records);
    keys.push_back(key);
    lengths.push_back(records.size() - before);
    postings += doc_ids.size();
  }
};

// Pulls the next batch (which the callee clears first) and returns true;
// returns false at the end; an error ends the write. Keys must ascend
// strictly across batches too.
using EncodedNgramStream = std::function<std::expected<bool, IndexError>(EncodedPostingBatch& batch)>;

// Hook through which the definition index adds its sidecar file.
struct DefinitionsSidecar {
  // Writes definitions.bin at the given path (inside the staging directory)
  // and returns the number of definitions written. On failure the writer
  // drops the sidecar and publishes the text index without it.
  std::function<std::expected<std::uint64_t, IndexError>(const std::filesystem::path&)> write;
  // Opens the published definitions.bin (and caches it); its error becomes
  // the writer's result although the index stays published.
  std::function<std::expected<void, IndexError>(const std::filesystem::path&)> open_published;
};

struct StreamingIndexInput {
  std::filesystem::path output_dir;  // the index cache directory
  CommitSha commit_sha{};
  std::uint64_t commit_git_revision = 0;
  std::span<const std::string> documents;  // paths in DocId order
  NgramStream ngrams;
  // Used instead of `ngrams` when set: the same records, encoded upstream.
  EncodedNgramStream encoded_ngrams;
  // The number of n-grams expected (0: unknown). The writer no longer
  // holds the table in memory, so it needs no hint; callers may still give
  // one.
  std::size_t ngram_count_hint = 0;
  std::string_view hasher_id;
  std::optional<CommitSha> parent_sha;   // present for a segment
  std::span<const DocId> stale_doc_ids;  // parent documents a segment supersedes
  const DefinitionsSidecar* definitions = nullptr;
};

// Writes and publishes the index of `input.commit_sha`. An existing,
// openable index of the commit is kept (and returned) unless a base is
// written over a segment, which it then replaces. An existing index that is
// complete but cannot be opened is replaced. On failure the staging
// directory is removed.
std::expected<DiskIndexPath, IndexError> serialize_streaming_with_parent(
    const StreamingIndexInput& input);

// Publishes the staged base `staged` over a segment of the same commit,
// removing the indexes chained onto that segment first.
std::expected<DiskIndexPath, IndexError> replace_segment_with_base(
    DiskIndexPath&& staged, const std::filesystem::path& output_dir, const CommitSha& commit_sha);

}  // namespace varno
