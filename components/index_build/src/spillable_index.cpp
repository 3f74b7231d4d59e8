#include "index_build/spillable_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "base/background_file_writer.hpp"
#include "base/file.hpp"
#include "base/free_memory.hpp"
#include "base/thread_instance.hpp"
#include "base/utf8.hpp"
#include "index_build/index_worker_pool.hpp"
#include "index_build/memory_index_postings.hpp"
#include "ordered_parallel.hpp"
#include "packed_paths.hpp"
#include "posting_runs.hpp"
#include "worker_lanes.hpp"

namespace varno {

namespace fs = std::filesystem;

namespace {

// A segment file's writer buffers: several files are written at once.
constexpr std::size_t kSegmentBufferSize = 256 << 10;
// Store memory per merging thread: each holds a part of one key range's
// pairs twice (sorting, at most kMergePartPairs of them), the range's
// section of every segment and its encoded batch, and batches wait for the
// writer. That is about 3 MB a thread, and a 48 MB store merges on 16
// threads.
constexpr std::uint64_t kMergeBytesPerThread = 3ull << 20;
// The cells a large key range is cut into, at most: a few to a part.
constexpr std::uint64_t kMaxMergeCells = 64;
// Threads that merge a spill: a few keep up with the readers.
std::size_t spill_encode_threads() { return std::min<std::size_t>(available_parallelism(), 8); }
// A filer's buffer: a 1/1024 share of the limit in pairs (16 filers hold
// an eighth of it), within bounds that keep runs large enough to be compact
// and the buffers of many filers small.
constexpr std::size_t kMinFilerPairs = 64;
constexpr std::size_t kMaxFilerPairs = std::size_t{1} << 18;
// A filer's buffer, for the estimate.
constexpr std::uint64_t kFilerBytesPerPair = sizeof(std::uint64_t);

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const auto tid = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return mix64(device() ^ static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(tid) << 1));
  }());
  return generator;
}

IndexError errno_error() { return IndexError::io_errno(errno); }

// Writes of a segment file, copied into the file by a thread of its own
// while the merge goes on; the first failure sticks.
class SegmentWriter {
 public:
  explicit SegmentWriter(std::size_t buffer_size) : file_(buffer_size) {}
  std::expected<void, IndexError> create(const fs::path& path) {
    if (auto r = file_.create(path); !r) return std::unexpected(IndexError::io_errno(r.error().value()));
    return {};
  }
  void write(std::string_view bytes) {
    if (error_) return;
    if (auto r = file_.write(bytes); !r) error_ = r.error();
  }
  std::expected<void, IndexError> finish() {
    if (!error_) {
      if (auto r = file_.finish(); !r) error_ = r.error();
    }
    if (error_) return std::unexpected(IndexError::io_errno(error_.value()));
    return {};
  }

 private:

  base::BackgroundFileWriter file_;
  std::error_code error_;
};

// "segment_" and the number, zero-padded to 8 digits, and ".bin".
std::string segment_file_name(std::uint64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return "segment_" + digits + ".bin";
}

// Runs' bytes a spill writes as one segment file, at least: a store of
// 64 MB or more spills as several files written at once, a tiny one as one.
constexpr std::uint64_t kSpillPartBytes = 4ull << 20;
// The merge holds every segment file open: past this many, each spill
// writes one, so that a very large build stays within the process's files.
constexpr std::uint64_t kMaxPartedSegments = 256;
std::size_t spill_parts(std::uint64_t run_bytes, std::uint64_t segments_so_far) {
  if (segments_so_far >= kMaxPartedSegments) return 1;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(run_bytes / kSpillPartBytes, 1, spill_encode_threads()));
}

// Where a segment file's key ranges lie: ranges `first` onwards begin at
// `offsets`, whose last entry is the file's size; the ranges before them
// are empty at its start, those after, at its end. `pairs` holds, for the
// same ranges, at most how many pairs each section holds.
struct SectionTable {
  std::size_t first = 0;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> pairs;

  std::uint64_t begin(std::size_t shard) const {
    if (shard < first) return 0;
    return offsets[std::min(shard - first, offsets.size() - 1)];
  }
  std::uint64_t size() const { return offsets.back(); }
  std::uint32_t pairs_in(std::size_t shard) const {
    return shard < first || shard - first >= pairs.size() ? 0 : pairs[shard - first];
  }
};

// Key ranges a merging thread of a spill takes at once, so that a spill
// written as one file is handed over between its threads 256 times rather
// than 4,096: on three copies of the Linux tree limited to 256 MB, where
// most spills are written as one file, they took 90-101 ms each instead of
// 84-164 ms, and the builds 24-26 s instead of 24-42 s (load 18-23).
constexpr std::size_t kSpillRangesPerItem = 16;

// Consecutive key ranges of a spill, merged and encoded: their sections
// one after another, and each one's size.
struct EncodedRanges {
  std::string bytes;
  std::vector<std::uint32_t> sizes;
};

// Writes key ranges [first, end) of `runs`, merged, as the segment file at
// `path`; where each key range's section begins, and the end (the ranges
// outside the file are empty, at its start or end). `merge_threads` more
// threads (from `lanes`) merge key ranges ahead of this one, which writes
// them in order: they may run a quarter of the ranges ahead, as this
// thread shares the processors with the readers.
std::expected<SectionTable, IndexError> write_segment(const fs::path& path, std::span<const posting_runs::Run> runs,
                                                     std::size_t first, std::size_t end, std::size_t merge_threads,
                                                     WorkerLanes& lanes) {
  SegmentWriter writer(kSegmentBufferSize);
  if (auto r = writer.create(path); !r)
    return std::unexpected(std::move(r.error()).context("failed to create spill file: " + path.string()));
  const std::size_t items = (end - first + kSpillRangesPerItem - 1) / kSpillRangesPerItem;
  OrderedParallel<EncodedRanges> merged(
      items, merge_threads,
      [&runs, first, end](std::size_t item, EncodedRanges& out) {
        auto& pairs = base::thread_instance<posting_runs::PairVector, struct SpillPairs>();
        auto& scratch = base::thread_instance<posting_runs::PairVector, struct SpillScratch>();
        out.bytes.clear();
        out.sizes.clear();
        const std::size_t from = first + item * kSpillRangesPerItem;
        for (std::size_t shard = from; shard < std::min(end, from + kSpillRangesPerItem); ++shard) {
          pairs.clear();
          for (const auto& run : runs) posting_runs::decode_run_section(run, shard, pairs);
          posting_runs::sort_pairs(pairs, scratch);
          posting_runs::drop_repeats(pairs);
          const std::size_t before = out.bytes.size();
          posting_runs::encode_section(pairs, out.bytes);
          out.sizes.push_back(static_cast<std::uint32_t>(out.bytes.size() - before));
        }
      },
      std::max(items / 4, 2 * merge_threads + 2), &lanes);
  SectionTable sections{first, {}, {}};
  sections.offsets.reserve(end - first + 1);
  sections.pairs.reserve(end - first);
  std::uint64_t size = 0;
  for (EncodedRanges ranges; merged.next(ranges);) {
    for (const std::uint32_t bytes : ranges.sizes) {
      const std::size_t shard = first + sections.pairs.size();
      std::uint32_t pairs = 0;
      for (const auto& run : runs) pairs += posting_runs::run_section_pairs(run, shard);
      sections.pairs.push_back(pairs);
      sections.offsets.push_back(size);
      size += bytes;
    }
    writer.write(ranges.bytes);
  }
  sections.offsets.push_back(size);
  if (auto r = writer.finish(); !r) return std::unexpected(std::move(r.error()));
  return sections;
}

// A spilled segment: its file, open for the merge, and its sections.
struct SpillFile {
  base::UniqueFd fd;
  fs::path path;
  SectionTable sections;
  std::uint64_t released = 0;           // the part of the file already cut out
};

// What the merge reads of a segment is cut out of the file once this much
// of it has gone by.
constexpr std::uint64_t kReleaseStep = 1ull << 20;

// The merge reads each segment front to back, once. The part of `file`
// before shard `shard`'s section has been read, and is cut out of it: the
// page cache it held is freed now, while the index files are being
// written, and those writes take the same pages again instead of fresh
// memory from the system (which, in a virtual machine that hands freed
// memory back to its host, costs far more than the copy). A file system
// that cannot punch holes keeps the pages until the directory goes.
void release_read_part(SpillFile& file, std::size_t shard) {
  constexpr std::uint64_t kPage = 4096;
  const std::uint64_t end = file.sections.begin(shard) / kPage * kPage;
  if (end < file.released + kReleaseStep && shard < posting_runs::kShards) return;
  if (end <= file.released) return;
  if (::fallocate(file.fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(file.released),
                  static_cast<off_t>(end - file.released)) == 0)
    file.released = end;
  else
    file.released = file.sections.size();  // no holes here: stop trying
}

// Reads `out.size()` bytes at `offset` of a segment; a file that ends
// early is reported as such.
std::expected<void, IndexError> read_section(const SpillFile& file, std::uint64_t offset, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(file.fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_error());
    if (got == 0)
      return std::unexpected(IndexError::io(std::make_error_code(std::errc::io_error),
                                            "unexpected end of spill file " + file.path.string()));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Calls `fn(key, ids)` for every key of `pairs` (sorted, no repeats).
template <typename Fn>
void for_each_list(std::span<const std::uint64_t> pairs, std::vector<DocId>& ids, Fn fn) {
  std::size_t i = 0;
  while (i < pairs.size()) {
    const NgramKey key = posting_runs::pair_key(pairs[i]);
    ids.clear();
    for (; i < pairs.size() && posting_runs::pair_key(pairs[i]) == key; ++i) ids.push_back(posting_runs::pair_doc(pairs[i]));
    fn(key, ids);
  }
}

// One key range's merged lists as encoded records, or the error that ended them.
struct EncodedShard {
  EncodedPostingBatch batch;
  std::optional<IndexError> error;
};

// What a merging thread keeps from one key range to the next: a part's
// pairs and their sort buffer, the range's pairs from the runs, and the
// range's section of every segment (one after another) with a reader of
// each.
struct MergeBuffers {
  posting_runs::PairVector pairs;
  posting_runs::PairVector scratch;
  // A range's pairs from the runs, and their own sort buffer: the sort
  // swaps a buffer with its scratch, and these stay small.
  posting_runs::PairVector run_pairs;
  posting_runs::PairVector run_scratch;
  std::string sections;
  std::vector<posting_runs::SectionReader> readers;
};

}  // namespace

struct SpillableIndex::Runs {
  std::unique_ptr<posting_runs::BlockPool> pool = std::make_unique<posting_runs::BlockPool>();
  std::mutex mutex;
  std::vector<posting_runs::Run> in_memory;
  // Segments written, with their sections; in completion order.
  std::vector<fs::path> segments;
  std::vector<SectionTable> segment_sections;
};

// --- SpillDirectory --------------------------------------------------------

SpillDirectory& SpillDirectory::operator=(SpillDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void SpillDirectory::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

std::expected<SpillDirectory, IndexError> create_spill_directory(const fs::path& parent) {
  fs::path base = parent;
  if (base.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(IndexError::io(ec));
    base = cwd / base;
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  auto& generator = thread_generator();
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = "varno-spill-";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(generator)];
    fs::path candidate = base / name;
    if (::mkdir(candidate.c_str(), 0777) == 0) return SpillDirectory(std::move(candidate));
    if (errno != EEXIST) return std::unexpected(errno_error());
  }
  return std::unexpected(
      IndexError::io(std::make_error_code(std::errc::file_exists), "too many temporary files exist"));
}

// --- MergedPostings --------------------------------------------------------

struct MergedPostings::State {
  // Declared first so that it is destroyed last, after the files are closed.
  SpillDirectory spill_dir;
  std::vector<SpillFile> files;
  // The runs left in memory, and the blocks they live in.
  std::unique_ptr<posting_runs::BlockPool> pool;
  std::vector<posting_runs::Run> memory;
  // `next`: the key range being handed out, its pairs and position.
  std::size_t shard = 0;
  std::size_t batches_handed = 0;  // key ranges `next_batch` has handed out
  posting_runs::PairVector pairs;
  MergeBuffers buffers;
  std::size_t pos = 0;
  mutable std::atomic<std::size_t> largest_part{0};
  // `next_batch`: key ranges merged and encoded on worker threads, and the
  // item last handed over, whose buffers go back to them.
  std::unique_ptr<OrderedParallel<EncodedShard>> encoder;
  EncodedShard handed;
  std::size_t encode_threads = 1;
  bool ended = false;  // by the last item or an error: nothing more is handed out

  // At most how many pairs key range `index` holds.
  std::uint64_t pairs_in(std::size_t index) const {
    std::uint64_t n = 0;
    for (const auto& run : memory) n += posting_runs::run_section_pairs(run, index);
    for (const SpillFile& file : files) n += file.sections.pairs_in(index);
    return n;
  }

  // Calls `fn(pairs)` with the pairs of key range `index` from every run
  // and segment, sorted and without repeats, a part of the range's keys at
  // a time in ascending order, so that the merge's memory stays the same
  // however many documents the build has: a range that holds more than
  // kMergePartPairs pairs is cut into cells of equal key spans, and the
  // cells are merged a few at a time, each part ending with the cell that
  // takes it to kMergePartPairs. Keys are hashes, so cells hold about as
  // many pairs each; a key is never split. The segments' sections are read
  // once, whole, and their entries are in key order, so each cell goes on
  // where the one before stopped; the runs' pairs (the last spill's worth
  // at most) are sorted once and taken a slice a cell.
  template <typename Fn>
  std::expected<void, IndexError> merge(std::size_t index, MergeBuffers& b, Fn fn) const {
    b.readers.clear();
    std::size_t total = 0;
    for (const SpillFile& file : files) total += file.sections.begin(index + 1) - file.sections.begin(index);
    b.sections.resize(total);
    std::size_t at = 0;
    for (const SpillFile& file : files) {
      const std::uint64_t begin = file.sections.begin(index);
      const std::size_t length = file.sections.begin(index + 1) - begin;
      if (length == 0) continue;
      if (auto r = read_section(file, begin, std::span<char>(b.sections.data() + at, length)); !r) return r;
      b.readers.emplace_back(std::string_view(b.sections).substr(at, length), file.path.native());
      at += length;
    }
    const auto emit = [&] {
      for (std::size_t seen = largest_part.load(std::memory_order_relaxed);
           seen < b.pairs.size() && !largest_part.compare_exchange_weak(seen, b.pairs.size(), std::memory_order_relaxed);) {
      }
      posting_runs::sort_pairs(b.pairs, b.scratch);
      posting_runs::drop_repeats(b.pairs);
      fn(std::span<const std::uint64_t>(b.pairs));
      b.pairs.clear();
    };
    b.pairs.clear();
    const std::uint64_t pairs = pairs_in(index);
    if (pairs <= kMergePartPairs) {
      for (const auto& run : memory) posting_runs::decode_run_section(run, index, b.pairs);
      for (auto& reader : b.readers)
        if (auto r = reader.decode_below(std::uint64_t{1} << 32, b.pairs); !r) return r;
      emit();
      return {};
    }
    b.run_pairs.clear();
    for (const auto& run : memory) posting_runs::decode_run_section(run, index, b.run_pairs);
    posting_runs::sort_pairs(b.run_pairs, b.run_scratch);
    constexpr unsigned kLowBits = 32 - posting_runs::kShardBits;
    const std::uint64_t cells = std::min<std::uint64_t>(kMaxMergeCells, (4 * pairs + kMergePartPairs - 1) / kMergePartPairs);
    const std::uint64_t first_key = std::uint64_t{index} << kLowBits;
    auto from_runs = b.run_pairs.cbegin();
    for (std::uint64_t cell = 0; cell < cells; ++cell) {
      // The last cell takes all that is left, as a whole range does.
      const std::uint64_t end = cell + 1 == cells ? std::uint64_t{1} << 32 : first_key + ((cell + 1) << kLowBits) / cells;
      const auto runs_end = cell + 1 == cells ? b.run_pairs.cend()
                                              : std::lower_bound(from_runs, b.run_pairs.cend(), end << 32);
      b.pairs.insert(b.pairs.end(), from_runs, runs_end);
      from_runs = runs_end;
      for (auto& reader : b.readers)
        if (auto r = reader.decode_below(end, b.pairs); !r) return r;
      if (b.pairs.size() >= kMergePartPairs || cell + 1 == cells) emit();
    }
    return {};
  }

  // Every key range before `shard` has been read from the segments.
  void release_read_parts(std::size_t shard) {
    for (SpillFile& file : files) release_read_part(file, shard);
  }

  void encode(std::size_t index, EncodedShard& out) const {
    // Each merging thread keeps its buffers from one key range to the next.
    auto& buffers = base::thread_instance<MergeBuffers, struct MergeBuffersOfThread>();
    auto& ids = base::thread_instance<std::vector<DocId>, struct MergedIds>();
    out.batch.clear();
    out.error.reset();
    auto merged = merge(index, buffers, [&](std::span<const std::uint64_t> pairs) {
      for_each_list(pairs, ids, [&](NgramKey key, std::vector<DocId>& list) { out.batch.add(key, list); });
    });
    if (!merged) out.error = std::move(merged.error());
  }
};

MergedPostings::MergedPostings(std::unique_ptr<State> state) : state_(std::move(state)) {}
MergedPostings::MergedPostings(MergedPostings&&) noexcept = default;
MergedPostings& MergedPostings::operator=(MergedPostings&&) noexcept = default;
MergedPostings::~MergedPostings() = default;

const fs::path& MergedPostings::spill_dir() const { return state_->spill_dir.path(); }

std::size_t MergedPostings::largest_part() const { return state_->largest_part.load(std::memory_order_relaxed); }

std::expected<bool, IndexError> MergedPostings::next(NgramKey& key, std::vector<DocId>& ids) {
  ids.clear();
  auto& s = *state_;
  while (!s.ended && s.pos == s.pairs.size()) {
    if (s.shard == posting_runs::kShards) return false;
    s.pairs.clear();
    auto merged = s.merge(s.shard++, s.buffers, [&s](std::span<const std::uint64_t> part) {
      s.pairs.insert(s.pairs.end(), part.begin(), part.end());
    });
    if (!merged) {
      s.ended = true;
      return std::unexpected(std::move(merged.error()));
    }
    s.release_read_parts(s.shard);
    s.pos = 0;
  }
  if (s.ended) return false;
  key = posting_runs::pair_key(s.pairs[s.pos]);
  for (; s.pos < s.pairs.size() && posting_runs::pair_key(s.pairs[s.pos]) == key; ++s.pos)
    ids.push_back(posting_runs::pair_doc(s.pairs[s.pos]));
  return true;
}

std::expected<bool, IndexError> MergedPostings::next_batch(EncodedPostingBatch& batch) {
  auto& s = *state_;
  if (s.ended) return false;
  if (!s.encoder) {
    // The end of the reading phase: what it freed goes back to the system
    // once, before the merge allocates.
    base::release_free_memory();
    // Merged ranges wait for the writer a few at a time: each batch's
    // buffers grow to the largest range they held, and on three copies of
    // the Linux tree the batches' records peaked at 37 MB with twice the
    // threads waiting, 21 MB with this window.
    s.encoder = std::make_unique<OrderedParallel<EncodedShard>>(
        posting_runs::kShards, s.encode_threads, [&s](std::size_t index, EncodedShard& out) { s.encode(index, out); },
        s.encode_threads + 2);
  }
  // The writer is done with the batch it passes in: its buffers are
  // filled again rather than freed on this thread.
  s.handed.batch = std::move(batch);
  EncodedShard& shard = s.handed;
  if (!s.encoder->next(shard)) {
    // Merged: the runs and the merging threads' buffers go now, not after
    // the writer has finished the rest of the index, and what the merge
    // freed goes back to the system once: the merging threads' heaps would
    // otherwise keep it beside the index files' pages.
    s.encoder.reset();
    s.handed = {};
    s.memory = {};
    s.pool.reset();
    s.ended = true;
    base::release_free_memory();
    return false;
  }
  if (shard.error) {
    s.ended = true;
    return std::unexpected(std::move(*shard.error));
  }
  batch = std::move(shard.batch);
  // Key ranges are handed out in order, each after its reading ended.
  s.release_read_parts(++s.batches_handed);
  return true;
}

// --- SpillableIndex::Filer ---------------------------------------------------

SpillableIndex::Filer::Filer(SpillableIndex& store) : store_(&store) {
  pairs_.reserve(store.filer_capacity_);
  store.estimated_bytes_.fetch_add(kFilerBytesPerPair * store.filer_capacity_, std::memory_order_relaxed);
}

SpillableIndex::Filer::Filer(Filer&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      pairs_(std::move(other.pairs_)),
      first_doc_(other.first_doc_),
      last_doc_(other.last_doc_) {}

SpillableIndex::Filer::~Filer() {
  if (store_ == nullptr) return;
  if (auto flushed = flush(); !flushed) store_->fail(flushed.error());
  store_->estimated_bytes_.fetch_sub(kFilerBytesPerPair * store_->filer_capacity_, std::memory_order_relaxed);
}

void SpillableIndex::Filer::abandon() {
  store_->estimated_bytes_.fetch_sub(kFilerBytesPerPair * store_->filer_capacity_, std::memory_order_relaxed);
  store_ = nullptr;
}

std::expected<void, IndexError> SpillableIndex::Filer::file(DocId doc, std::span<const NgramKey> keys) {
  // A run spans a bounded range of documents.
  if (!pairs_.empty() && std::max(last_doc_, doc) - std::min(first_doc_, doc) >= posting_runs::kRunDocSpan) {
    if (auto r = flush(); !r) return r;
  }
  if (pairs_.empty()) first_doc_ = last_doc_ = doc;
  first_doc_ = std::min(first_doc_, doc);
  last_doc_ = std::max(last_doc_, doc);
  const std::size_t capacity = store_->filer_capacity_;
  while (!keys.empty()) {
    const std::size_t take = std::min(keys.size(), capacity - pairs_.size());
    for (const NgramKey key : keys.first(take)) pairs_.push_back(posting_runs::make_pair(key, doc));
    keys = keys.subspan(take);
    if (pairs_.size() >= capacity) {
      if (auto r = flush(); !r) return r;
      first_doc_ = last_doc_ = doc;
    }
  }
  return {};
}

std::expected<void, IndexError> SpillableIndex::Filer::flush() {
  if (pairs_.empty()) return {};
  return store_->add_run(pairs_, first_doc_);
}

// --- SpillableIndex --------------------------------------------------------

SpillableIndex::SpillableIndex(SpillDirectory dir, std::uint64_t memory_limit, std::unique_ptr<NgramHasher> hasher,
                               SpillBuildContext context, std::uint64_t floor)
    : spill_dir_(std::move(dir)),
      memory_limit_(std::max(memory_limit, floor)),
      filer_capacity_(static_cast<std::size_t>(
          std::clamp<std::uint64_t>(memory_limit_ / 1024, kMinFilerPairs, kMaxFilerPairs))),
      hasher_(std::move(hasher)),
      context_(std::move(context)),
      documents_(std::make_unique<PackedPaths>()),
      runs_(std::make_unique<Runs>()),
      lanes_(std::make_unique<WorkerLanes>(spill_encode_threads() + 1)) {}

SpillableIndex::~SpillableIndex() {
  // A store destroyed unmerged has no use for the shared filer's pairs.
  if (shared_filer_) shared_filer_->abandon();
}

std::expected<std::unique_ptr<SpillableIndex>, IndexError> SpillableIndex::create(
    const fs::path& spill_parent, std::uint64_t memory_limit, std::unique_ptr<NgramHasher> hasher,
    SpillBuildContext context, std::uint64_t floor) {
  auto dir = create_spill_directory(spill_parent);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return std::unique_ptr<SpillableIndex>(
      new SpillableIndex(std::move(*dir), memory_limit, std::move(hasher), std::move(context), floor));
}

DocId SpillableIndex::register_document(std::string_view path) {
  std::lock_guard lock(documents_mutex_);
  const auto doc = static_cast<DocId>(documents_->size());
  documents_->append(path);
  return doc;
}

std::expected<void, IndexError> SpillableIndex::insert_postings(DocId doc, std::span<const NgramKey> keys) {
  std::lock_guard lock(shared_filer_mutex_);
  if (!shared_filer_) shared_filer_.emplace(*this);
  return shared_filer_->file(doc, keys);
}

void SpillableIndex::fail(const IndexError& error) {
  std::lock_guard lock(error_mutex_);
  if (!error_) error_ = error;
  failed_.store(true, std::memory_order_release);
}

std::expected<void, IndexError> SpillableIndex::add_run(FilerPairs& pairs, DocId base) {
  posting_runs::Run run = posting_runs::encode_run(*runs_->pool, pairs, base);
  pairs.clear();
  const std::uint64_t bytes = run.memory();
  {
    std::lock_guard lock(runs_->mutex);
    runs_->in_memory.push_back(std::move(run));
    estimated_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  return maybe_spill();
}

std::expected<void, IndexError> SpillableIndex::maybe_spill() {
  if (estimated_bytes_.load(std::memory_order_relaxed) < memory_limit_) return {};
  return spill(false);
}

std::expected<void, IndexError> SpillableIndex::spill(bool whatever_the_estimate) {
  // One segment is written at a time: a filer that crosses the limit while
  // another writes waits here, so that fast readers cannot pile up runs
  // beside the ones being written.
  std::lock_guard writing(spill_mutex_);
  std::vector<posting_runs::Run> taken;
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(runs_->mutex);
    // Filers that crossed the limit together: the first one spills, the
    // others find the runs taken.
    if (!whatever_the_estimate && estimated_bytes_.load(std::memory_order_relaxed) < memory_limit_) return {};
    taken.swap(runs_->in_memory);
    for (const auto& run : taken) bytes += run.memory();
    estimated_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  if (taken.empty()) return {};

  // The spill is written as a few segment files, each holding a block of
  // consecutive key ranges, merged and written by a thread of its own: the
  // copies into the page cache, which take a file's lock, then run side by
  // side. A spill written as one file has its key ranges merged by several
  // threads instead. Segment numbers are taken together, so they have no
  // gaps; spills are written one at a time, so the count cannot move
  // meanwhile.
  const std::size_t parts = spill_parts(bytes, next_segment_.load());
  const std::uint64_t first_number = next_segment_.fetch_add(parts);
  struct Part {
    fs::path path;
    std::expected<SectionTable, IndexError> sections;
  };
  OrderedParallel<Part> merged(
      parts, parts,
      [&](std::size_t part, Part& out) {
        out.path = spill_dir_.path() / segment_file_name(first_number + part);
        out.sections = write_segment(out.path, taken, posting_runs::kShards * part / parts,
                                     posting_runs::kShards * (part + 1) / parts,
                                     parts == 1 ? spill_encode_threads() : 0, *lanes_);
      },
      0, lanes_.get());
  std::vector<Part> written;
  written.reserve(parts);
  for (Part part; merged.next(part);) written.push_back(std::move(part));
  // The blocks go to the next runs, not back to the system.
  for (const auto& run : taken) runs_->pool->give_back(run.blocks);
  for (Part& part : written) {
    if (part.sections) continue;
    fail(part.sections.error());
    return std::unexpected(std::move(part.sections.error()));
  }
  std::lock_guard lock(runs_->mutex);
  for (Part& part : written) {
    runs_->segments.push_back(std::move(part.path));
    runs_->segment_sections.push_back(std::move(*part.sections));
  }
  return {};
}

std::expected<std::optional<DocId>, IndexError> SpillableIndex::insert_document_ngrams(
    std::string_view text, std::vector<NgramKey>& scratch, std::string_view path, Filer* filer) {
  TextRuleAccumulator rule(*hasher_, scratch);
  rule.add_text(text);
  if (!rule.finish()) return std::nullopt;
  const DocId doc = register_document(path);
  auto filed = filer != nullptr ? filer->file(doc, scratch) : insert_postings(doc, scratch);
  release_large_scratch(scratch);
  if (!filed) return std::unexpected(std::move(filed.error()));
  return doc;
}

std::vector<fs::path> SpillableIndex::segments() const {
  std::lock_guard lock(runs_->mutex);
  return runs_->segments;
}

std::size_t SpillableIndex::document_count() const {
  std::lock_guard lock(documents_mutex_);
  return documents_->size();
}

std::expected<SpillableIndex::Finished, IndexError> SpillableIndex::into_merged_postings(
    std::unique_ptr<SpillableIndex> store) {
  if (store->shared_filer_) {
    auto flushed = store->shared_filer_->flush();
    store->shared_filer_.reset();
    if (!flushed) return std::unexpected(std::move(flushed.error()));
  }
  {
    // A failed spill lost postings: nothing may be merged.
    std::lock_guard lock(store->error_mutex_);
    if (store->error_) return std::unexpected(*store->error_);
  }
  // A store that spilled spills what it holds once more: the merge then
  // holds no runs beside its own buffers, only a segment more to read.
  if (!store->runs_->segments.empty()) {
    if (auto spilled = store->spill(true); !spilled) return std::unexpected(std::move(spilled.error()));
  }
  auto state = std::make_unique<MergedPostings::State>();
  state->spill_dir = std::move(store->spill_dir_);
  Runs& runs = *store->runs_;
  state->memory = std::move(runs.in_memory);
  state->encode_threads = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(store->memory_limit_ / kMergeBytesPerThread, 1, available_parallelism()));
  state->files.reserve(runs.segments.size());
  for (std::size_t i = 0; i < runs.segments.size(); ++i) {
    // Open for writing too, to cut out what the merge has read.
    base::UniqueFd fd(::open(runs.segments[i].c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_error().context("failed to open spill file: " + runs.segments[i].string()));
    state->files.push_back(SpillFile{std::move(fd), runs.segments[i], std::move(runs.segment_sections[i])});
  }
  // The blocks of the runs left in memory go with the stream; the reading
  // phase is over, the others go back to the system.
  runs.pool->release_free_slabs();
  state->pool = std::move(runs.pool);
  Finished finished{{}, std::string(store->hasher_->id()), MergedPostings(std::move(state))};
  {
    std::lock_guard lock(store->documents_mutex_);
    finished.documents = std::move(*store->documents_).into_strings();
  }
  return finished;
}

}  // namespace varno
