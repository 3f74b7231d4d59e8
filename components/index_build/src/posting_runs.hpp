// Postings in the compact forms a memory-bounded build holds them in.
//
// A run is a worker's buffer of (key, document) pairs cut into sections by
// key range (shard), with no order inside a section: each pair packed in 5
// bytes (the key's low 20 bits, the others being the shard's; the document
// less the run's base, below 2^20). A spill merges the runs it takes shard
// by shard into one segment file of sorted, delta and varint encoded
// sections: entries "varint key delta (from 0 at each section's start),
// varint id count, varint ids (the first absolute, then deltas)"; the
// final merge unites every run and segment shard by shard.
//
// Runs live in fixed-size blocks of a pool that the store owns and reuses:
// blocks freed by a spill go to the next runs instead of back to the
// system, which would serialise the process's threads on its address-space
// lock. The pool gives its memory back once, when it is destroyed, and its
// wholly free slabs when asked to at the end of a phase. Its slabs are
// mapped from the system directly, not taken from the heap: a thread-caching
// allocator would keep a freed slab's pages in the cache of the thread that
// first allocated it, resident for the rest of the build.
//
// Thread safety: BlockPool may be used from any number of threads; a Run
// belongs to one thread at a time; the free functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mapped_allocator.hpp"
#include "ngram_index/index_error.hpp"
#include "ngram_index/index_format.hpp"
#include "ngram_index/ngram.hpp"

namespace varno::posting_runs {

inline constexpr unsigned kShardBits = 12;
inline constexpr std::size_t kShards = std::size_t{1} << kShardBits;
inline std::size_t shard_of(NgramKey key) { return key >> (32 - kShardBits); }

// A filed posting: key in the high half, document in the low half, so that
// pairs sort by key, then document.
inline std::uint64_t make_pair(NgramKey key, DocId doc) { return std::uint64_t{key} << 32 | doc; }
inline NgramKey pair_key(std::uint64_t pair) { return static_cast<NgramKey>(pair >> 32); }
inline DocId pair_doc(std::uint64_t pair) { return static_cast<DocId>(pair); }

// Documents a run may span from its base.
inline constexpr DocId kRunDocSpan = DocId{1} << 20;

// Pairs in the buffers that filers, spills and the merge fill: large ones
// are mapped, so that they go back to the system when dropped instead of
// staying in some thread's heap.
using PairVector = std::vector<std::uint64_t, base::MappedAllocator<std::uint64_t>>;

class BlockPool {
 public:
  static constexpr std::size_t kRecordSize = 5;
  static constexpr std::size_t kRecordsPerBlock = 6552;
  static constexpr std::size_t kBlockSize = kRecordSize * kRecordsPerBlock;  // just under 32 KiB

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of kBlockSize bytes, reused when one is free. New runs take
  // the lowest free blocks, so that the highest slabs empty out.
  char* take();
  void give_back(std::span<char* const> blocks);
  // Hands the slabs none of whose blocks is in use back to the system.
  void release_free_slabs();
  // Bytes the pool holds from the system, free or in use.
  std::uint64_t held_bytes() const;

 private:
  static constexpr std::size_t kBlocksPerSlab = 128;
  // A record is read as 8 bytes: the last block's last record reads into
  // this padding.
  static constexpr std::size_t kSlabPadding = 8;
  static constexpr std::size_t kSlabSize = kBlockSize * kBlocksPerSlab;
  struct Unmap {
    void operator()(char* slab) const noexcept;
  };
  using Slab = std::unique_ptr<char, Unmap>;
  mutable std::mutex mutex_;
  std::vector<Slab> slabs_;
  std::vector<char*> free_;  // descending addresses
};

// A run: its pairs in pool blocks, section by section.
struct Run {
  std::vector<char*> blocks;
  DocId base = 0;
  // Where each shard's section begins, in records, and one more: the end.
  std::vector<std::uint32_t> sections;

  // What the run holds of the store's memory.
  std::uint64_t memory() const {
    return blocks.size() * BlockPool::kBlockSize + sections.capacity() * sizeof(std::uint32_t);
  }
};

// Files `pairs` (any order; documents from `base` to below base +
// kRunDocSpan) as a run in blocks of `pool`.
Run encode_run(BlockPool& pool, std::span<const std::uint64_t> pairs, DocId base);

// Appends the pairs of shard `shard` of `run` to `pairs`.
void decode_run_section(const Run& run, std::size_t shard, PairVector& pairs);
// The pairs shard `shard` of `run` holds.
inline std::uint32_t run_section_pairs(const Run& run, std::size_t shard) {
  return run.sections[shard + 1] - run.sections[shard];
}

// Sorts pairs by key, then document; `scratch` is reused between calls.
void sort_pairs(PairVector& pairs, PairVector& scratch);

// Drops repeated pairs of sorted `pairs`.
void drop_repeats(PairVector& pairs);

// Appends the entries of `pairs` (sorted, no repeats) to `out` as one
// segment section.
void encode_section(std::span<const std::uint64_t> pairs, std::string& out);

// Appends the pairs of one segment section to `pairs`. `name` names the
// file in the error of damaged bytes.
std::expected<void, IndexError> decode_section(std::string_view bytes, std::string_view name, PairVector& pairs);

// Reads one segment section's entries in key order, the keys below a bound
// at a time, so that a large key range can be merged a part at a time.
// The bytes must outlive the reader.
class SectionReader {
 public:
  SectionReader(std::string_view bytes, std::string_view name) : bytes_(bytes), name_(name) {}
  // Appends the pairs of the entries not read yet whose keys lie below
  // `end` (2^32: all that are left). Damaged bytes are an error whatever
  // the bound, as in `decode_section`.
  std::expected<void, IndexError> decode_below(std::uint64_t end, PairVector& pairs);
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::string_view name_;
  std::size_t pos_ = 0;
  std::uint64_t key_ = 0;  // of the last entry read
};

}  // namespace varno::posting_runs
