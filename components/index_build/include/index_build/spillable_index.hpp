// The posting store of a memory-bounded index build.
//
// Build workers register documents (each gets the next document number) and
// file their n-gram keys. The store keeps a running estimate of its posting
// map's size from fixed per-operation costs; when the estimate reaches the
// memory limit the whole map goes to a sorted segment file in a private
// spill directory and the store starts over with an empty map. When the
// build is done, `into_merged_postings` turns the segments and the map's
// remainder into one stream of (key, ascending distinct documents) in
// ascending key order for the streaming index writer.
//
// The store remembers where each of its shards' entries begin in each
// segment, so that the merge takes the shards (disjoint key ranges) apart,
// on several threads at once.
//
// Segment file: u32 entry count, then entries in strictly ascending key
// order: u32 key, u32 id count (>= 1), that many ascending u32 ids (repeats
// allowed). All little-endian. Named segment_<number, 8+ digits>.bin.
//
// The spill directory ("varno-spill-XXXXXX" inside the spill parent) is
// removed with everything in it when its last owner (the store, or the
// merged stream it turned into) is destroyed.
//
// Thread safety: `register_document`, `insert_postings`, `maybe_spill` and
// `insert_document_ngrams` may be called from any number of threads at once;
// the document list, the posting map and the segment list are guarded
// apart and never together; file writing happens outside all locks. `into_merged_postings` and the stream need exclusive use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ngram_index/index_error.hpp"
#include "ngram_index/index_format.hpp"
#include "ngram_index/index_writer.hpp"
#include "ngram_index/ngram.hpp"

namespace varno {

// No store runs with less than this, whatever it is given.
inline constexpr std::uint64_t kMinSpillMemoryLimit = 64ull * 1024 * 1024;

// Costs the size estimate charges for one filed id.
inline constexpr std::uint64_t kSpillCostNewEntry = 76;
inline constexpr std::uint64_t kSpillCostLeaveInline = 32;
inline constexpr std::uint64_t kSpillCostHeapId = 4;

// A directory deleted recursively (errors ignored) with its owner.
class SpillDirectory {
 public:
  SpillDirectory() = default;
  explicit SpillDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  SpillDirectory(SpillDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  SpillDirectory& operator=(SpillDirectory&& other) noexcept;
  ~SpillDirectory() { remove(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

// Creates "varno-spill-" + 6 random letters or digits inside `parent` (a
// relative parent is taken from the current directory). Mode 0777 before
// the umask; a taken name draws again, 65,536 times at most ("too many
// temporary files exist").
std::expected<SpillDirectory, IndexError> create_spill_directory(const std::filesystem::path& parent);

// A list of document numbers holding up to 4 inline; then 8 on the heap,
// doubling. Ids stay in insertion order.
class SpillPostingBuffer {
 public:
  SpillPostingBuffer() = default;
  explicit SpillPostingBuffer(DocId first) : size_(1) { inline_[0] = first; }
  SpillPostingBuffer(const SpillPostingBuffer&) = delete;
  SpillPostingBuffer& operator=(const SpillPostingBuffer&) = delete;
  SpillPostingBuffer(SpillPostingBuffer&& other) noexcept;
  SpillPostingBuffer& operator=(SpillPostingBuffer&& other) noexcept;
  ~SpillPostingBuffer();

  std::uint32_t size() const { return size_; }
  bool is_inline() const { return capacity_ <= kInline; }
  DocId* data() { return is_inline() ? inline_ : heap_; }
  const DocId* data() const { return is_inline() ? inline_ : heap_; }
  std::span<DocId> values() { return {data(), size_}; }
  std::span<const DocId> values() const { return {data(), size_}; }
  void push_back(DocId id);

 private:
  static constexpr std::uint32_t kInline = 4;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
  union {
    DocId inline_[kInline];
    DocId* heap_;
  };
};

// An open-addressing map from key to posting buffer with a per-map random
// hash key. A key and its buffer share one slot, so that filing an id
// touches one cache line. Not thread-safe; the store guards each one.
class SpillPostingMap {
 public:
  explicit SpillPostingMap(std::uint64_t seed = 0) : seed_(seed) {}
  SpillPostingMap(SpillPostingMap&&) noexcept = default;
  SpillPostingMap& operator=(SpillPostingMap&&) noexcept = default;

  // Files `doc` under `key`; returns the estimate's cost of doing so.
  std::uint64_t add(NgramKey key, DocId doc);
  // Fetches the home slot of `key` ahead of its `add`: the table is far
  // larger than the caches.
  void prefetch(NgramKey key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)], 1);
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Moves every entry out, sorted by key; the map is left empty.
  std::vector<std::pair<NgramKey, SpillPostingBuffer>> take_sorted();
  // Calls `fn(key, ids)` for every entry in ascending key order (`fn` may
  // reorder the ids), then leaves the map empty.
  void drain_sorted(const std::function<void(NgramKey, std::span<DocId>)>& fn);

 private:
  struct Slot {
    NgramKey key = 0;
    SpillPostingBuffer ids;  // empty: the slot is free
  };
  std::size_t home(NgramKey key) const;
  void grow();

  std::uint64_t seed_;
  std::size_t count_ = 0;
  std::vector<Slot> slots_;
};

// What a store's build indexes: the canonical worktree and the commit.
struct SpillBuildContext {
  std::filesystem::path worktree;
  CommitSha commit{};
};

// The finished posting stream. Destroying it closes the segment files and
// then removes the spill directory.
class MergedPostings {
 public:
  MergedPostings(MergedPostings&&) noexcept;
  MergedPostings& operator=(MergedPostings&&) noexcept;
  ~MergedPostings();

  // The next key with its ids, ascending and distinct (`ids` is cleared
  // first): true; false at the end; an error when a segment file cannot be
  // read or ends early. Same shape as the index writer's stream.
  std::expected<bool, IndexError> next(NgramKey& key, std::vector<DocId>& ids);

  // The same stream as records encoded for the index writer, one batch per
  // key range, merged and encoded on several threads (same errors). A
  // stream is read by `next` or by `next_batch`, never both.
  std::expected<bool, IndexError> next_batch(EncodedPostingBatch& batch);

  const std::filesystem::path& spill_dir() const;

 private:
  friend class SpillableIndex;
  struct State;
  explicit MergedPostings(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class SpillableIndex {
 public:
  // Creates the spill directory inside `spill_parent`. The limit is raised
  // to `floor` when below it; only tests lower the floor, to spill often.
  static std::expected<std::unique_ptr<SpillableIndex>, IndexError> create(
      const std::filesystem::path& spill_parent, std::uint64_t memory_limit, std::unique_ptr<NgramHasher> hasher,
      SpillBuildContext context, std::uint64_t floor = kMinSpillMemoryLimit);

  ~SpillableIndex();
  SpillableIndex(const SpillableIndex&) = delete;
  SpillableIndex& operator=(const SpillableIndex&) = delete;

  // Appends `path`; its position is the new document's number.
  DocId register_document(std::string_view path);

  // Files `doc` under every key, then spills when the estimate has reached
  // the limit (a large document in parts, checking after each).
  // Precondition: keys ascending and distinct. On a failed spill the
  // postings moved out for it are lost: the build must fail.
  std::expected<void, IndexError> insert_postings(DocId doc, std::span<const NgramKey> keys);

  // Writes the posting map to a new segment when the estimate is at least
  // the limit. A map found empty (another thread spilled first) writes
  // nothing and uses no segment number.
  std::expected<void, IndexError> maybe_spill();

  // The text rule, then registration and filing: lines end at "\n" (a "\r"
  // just before it excluded); a document without lines, without keys, or
  // whose mean line length exceeds 1024 bytes is not indexed (none).
  std::expected<std::optional<DocId>, IndexError> insert_document_ngrams(std::string_view text,
                                                                          std::vector<NgramKey>& scratch,
                                                                          std::string_view path);

  struct Finished {
    std::vector<std::string> documents;
    std::string hasher_id;
    MergedPostings postings;
  };
  // Consumes the store once every writer has finished. Errors: a segment
  // that cannot be opened ("failed to open spill file: <path>"); a segment
  // that cannot be read fails the stream. The spill directory goes with
  // the error.
  static std::expected<Finished, IndexError> into_merged_postings(std::unique_ptr<SpillableIndex> store);

  std::uint64_t memory_limit() const { return memory_limit_; }
  std::uint64_t estimated_bytes() const { return estimated_bytes_.load(std::memory_order_relaxed); }
  const std::filesystem::path& spill_dir() const { return spill_dir_.path(); }
  const NgramHasher& hasher() const { return *hasher_; }
  const SpillBuildContext& context() const { return context_; }
  // Completed segment files, in completion order.
  std::vector<std::filesystem::path> segments() const;
  std::size_t document_count() const;

 private:
  // The posting map is split by the keys' top bits so that workers filing
  // different keys do not wait for each other; a spill takes the whole
  // map at once (exclusive epoch), never half of a part being filed. A
  // large document's parts may land in different segments: the merge
  // unites every key's lists.
  static constexpr unsigned kShardBits = 8;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;
  static std::size_t shard_of(NgramKey key) { return key >> (32 - kShardBits); }
  struct Shard {
    std::mutex mutex;
    SpillPostingMap map;
  };
  using PostingMap = std::vector<SpillPostingMap>;  // one per shard

  SpillableIndex(SpillDirectory dir, std::uint64_t memory_limit, std::unique_ptr<NgramHasher> hasher,
                 SpillBuildContext context, std::uint64_t floor);
  std::expected<void, IndexError> write_segment(PostingMap map);
  void file_part(DocId doc, std::span<const NgramKey> keys);

  SpillDirectory spill_dir_;
  std::uint64_t memory_limit_;
  std::unique_ptr<NgramHasher> hasher_;
  SpillBuildContext context_;

  mutable std::mutex documents_mutex_;
  std::vector<std::string> documents_;
  std::shared_mutex epoch_;
  std::mutex spill_mutex_;  // held while a segment is written
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::uint64_t> estimated_bytes_{0};
  std::atomic<std::uint64_t> next_segment_{0};
  mutable std::mutex segments_mutex_;
  std::vector<std::filesystem::path> segments_;
  std::vector<std::vector<std::uint64_t>> segment_offsets_;  // per segment, where each shard begins
};

}  // namespace varno
