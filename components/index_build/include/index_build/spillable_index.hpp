// The posting store of a memory-bounded index build.
//
// Build workers register documents (each gets the next document number) and
// file their n-gram keys through a Filer of their own: it gathers (key,
// document) pairs in a buffer and, when the buffer is full, hands it to
// the store as a compact run (5 bytes a pair, cut into sections by key
// range). When the runs reach the memory limit, the filer that crossed it
// merges them into sorted segment files in a private spill directory, in
// large sequential writes: a large spill as up to 8 files at once, each
// holding a block of consecutive key ranges and written by a thread of its
// own; a small one (or any, once 256 files exist) as one file, its key
// ranges merged on several threads up to a quarter of them ahead. The
// store keeps those threads from one spill to the next.
// When the build is done, `into_merged_postings` turns the segments and the
// runs left in memory (written as one more segment first, once the store
// has spilled) into one stream of (key, ascending distinct documents) in
// ascending key order for the streaming index writer; the
// merge takes the key ranges apart, on several threads at once (a large
// range a part of its keys at a time), and cuts what it has read out of
// the segment files as it goes.
//
// Runs live in blocks the store reuses from spill to spill; the store hands
// its memory back to the system once, when the merged stream is gone.
//
// Segment file: the sections of key ranges one after another, each a list
// of entries in strictly ascending key order: varint key delta (from 0 at
// the start of a section), varint id count (>= 1), that many varint ids
// (the first absolute, then deltas; ascending). Where each of its key
// ranges' sections begins is kept in memory. Named segment_<number, 8+ digits>.bin.
//
// The spill directory ("varno-spill-XXXXXX" inside the spill parent) is
// removed with everything in it when its last owner (the store, or the
// merged stream it turned into) is destroyed.
//
// Thread safety: `register_document`, `insert_postings`, `maybe_spill`,
// `insert_document_ngrams` and filers (each used by one thread at a time)
// may be used from any number of threads at once; file writing happens
// outside all locks. `into_merged_postings` and the stream need exclusive
// use, after every filer is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mapped_allocator.hpp"
#include "ngram_index/index_error.hpp"
#include "ngram_index/index_format.hpp"
#include "ngram_index/index_writer.hpp"
#include "ngram_index/ngram.hpp"

namespace varno {

// No store runs with less than this, whatever it is given.
inline constexpr std::uint64_t kMinSpillMemoryLimit = 48ull * 1024 * 1024;

// Pairs the final merge sorts at once, at most, unless one key has more: a
// key range that holds more is merged a part of its keys at a time, so that
// the merge's memory does not grow with the number of documents.
inline constexpr std::size_t kMergePartPairs = std::size_t{1} << 16;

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
  // The most pairs one part of the merge has held at once so far.
  std::size_t largest_part() const;

 private:
  friend class SpillableIndex;
  struct State;
  explicit MergedPostings(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class PackedPaths;
class WorkerLanes;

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

  // A filer's (key, document) pairs; large buffers are mapped, so that a
  // worker's buffer goes back to the system with it.
  using FilerPairs = std::vector<std::uint64_t, base::MappedAllocator<std::uint64_t>>;

  // One worker's way of filing: pairs gather in its buffer (sized from the
  // store's limit, and counted in its estimate) and go to the store as one
  // run when it is full, and when the filer is flushed or destroyed. A
  // failure of the destructor's flush is kept by the store and fails
  // `into_merged_postings`. Used by one thread at a time.
  class Filer {
   public:
    explicit Filer(SpillableIndex& store);
    Filer(Filer&& other) noexcept;
    Filer& operator=(Filer&&) = delete;
    ~Filer();

    // Files `doc` under every key. Preconditions: keys distinct. On a
    // failed spill the postings moved out for it are lost: the build must
    // fail.
    std::expected<void, IndexError> file(DocId doc, std::span<const NgramKey> keys);
    std::expected<void, IndexError> flush();

   private:
    friend class SpillableIndex;
    // Forgets the pairs gathered, and the store.
    void abandon();
    SpillableIndex* store_;
    FilerPairs pairs_;
    DocId first_doc_ = 0;  // of the pairs gathered
    DocId last_doc_ = 0;
  };

  // Appends `path`; its position is the new document's number.
  DocId register_document(std::string_view path);

  // Files `doc` under every key through a filer the store shares between
  // callers (its pairs reach the store when its buffer is full, or at
  // `into_merged_postings`). Precondition: keys distinct.
  std::expected<void, IndexError> insert_postings(DocId doc, std::span<const NgramKey> keys);

  // Merges the runs held in memory into a new segment when the estimate is
  // at least the limit. With no run in memory (another thread spilled
  // first) it writes nothing and uses no segment number.
  std::expected<void, IndexError> maybe_spill();

  // The text rule, then registration and filing: lines end at "\n" (a "\r"
  // just before it excluded); a document without lines, without keys, or
  // whose mean line length exceeds 1024 bytes is not indexed (none). Filed
  // through `filer` when given, else as `insert_postings` does.
  std::expected<std::optional<DocId>, IndexError> insert_document_ngrams(std::string_view text,
                                                                          std::vector<NgramKey>& scratch,
                                                                          std::string_view path,
                                                                          Filer* filer = nullptr);

  struct Finished {
    std::vector<std::string> documents;
    std::string hasher_id;
    MergedPostings postings;
  };
  // Consumes the store once every filer is gone; a store that spilled
  // spills the runs it still holds first. Errors: the first failed spill;
  // a segment that cannot be opened ("failed to open spill file: <path>");
  // a segment that cannot be read fails the stream. The spill directory
  // goes with the error.
  static std::expected<Finished, IndexError> into_merged_postings(std::unique_ptr<SpillableIndex> store);

  std::uint64_t memory_limit() const { return memory_limit_; }
  // The runs held in memory and the filers' buffers.
  std::uint64_t estimated_bytes() const { return estimated_bytes_.load(std::memory_order_relaxed); }
  // Pairs a filer gathers before it hands them over as a run.
  std::size_t filer_capacity() const { return filer_capacity_; }
  // True once a spill has failed: the build's remaining work is wasted.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  const std::filesystem::path& spill_dir() const { return spill_dir_.path(); }
  const NgramHasher& hasher() const { return *hasher_; }
  const SpillBuildContext& context() const { return context_; }
  // Completed segment files, in completion order.
  std::vector<std::filesystem::path> segments() const;
  std::size_t document_count() const;

 private:
  struct Runs;

  SpillableIndex(SpillDirectory dir, std::uint64_t memory_limit, std::unique_ptr<NgramHasher> hasher,
                 SpillBuildContext context, std::uint64_t floor);
  // Files `pairs` (then cleared; documents from `base`) as a run and
  // spills when the store is full.
  std::expected<void, IndexError> add_run(FilerPairs& pairs, DocId base);
  // Merges the runs held in memory into a new segment, when the estimate
  // is at the limit or `whatever_the_estimate`.
  std::expected<void, IndexError> spill(bool whatever_the_estimate);
  void fail(const IndexError& error);

  SpillDirectory spill_dir_;
  std::uint64_t memory_limit_;
  std::size_t filer_capacity_;
  std::unique_ptr<NgramHasher> hasher_;
  SpillBuildContext context_;

  mutable std::mutex documents_mutex_;
  std::unique_ptr<PackedPaths> documents_;
  std::unique_ptr<Runs> runs_;
  // The spills' merging threads, kept from one spill to the next: a spill
  // takes at most a thread a part, or one and its merging threads.
  std::unique_ptr<WorkerLanes> lanes_;
  std::atomic<std::uint64_t> estimated_bytes_{0};
  std::mutex spill_mutex_;  // held while a segment is written
  std::atomic<std::uint64_t> next_segment_{0};
  std::mutex shared_filer_mutex_;
  std::optional<Filer> shared_filer_;
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::optional<IndexError> error_;
};

}  // namespace varno
