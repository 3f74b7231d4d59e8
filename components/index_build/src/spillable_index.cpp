#include "index_build/spillable_index.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <queue>
#include <random>
#include <thread>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "index_build/index_worker_pool.hpp"
#include "index_build/memory_index_postings.hpp"
#include "ordered_parallel.hpp"

namespace varno {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIoBufferSize = 1 << 20;
// The merge holds one reader per segment for each shard it merges, and a
// small memory limit makes many segments: their buffers stay small.
constexpr std::size_t kReadBufferSize = 32 << 10;
// Store memory per merging thread: each holds its segment readers and an
// encoded batch, and batches wait for the writer.
constexpr std::uint64_t kMergeBytesPerThread = 32ull << 20;
// Merged shards between returns of freed pages to the system.
constexpr std::size_t kTrimEveryShards = 16;
// Threads that encode a spilled map: a few keep up with the readers.
std::size_t spill_encode_threads() { return std::min<std::size_t>(available_parallelism(), 8); }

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

void put_u32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
  out.append(bytes, 4);
}

std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

IndexError errno_error() { return IndexError::io_errno(errno); }

// Buffered writes of a segment file; the first failure sticks.
class SegmentWriter {
 public:
  SegmentWriter() : file_(kIoBufferSize) {}
  std::expected<void, IndexError> create(const fs::path& path) {
    if (auto r = file_.create(path); !r) return std::unexpected(IndexError::io_errno(r.error().value()));
    return {};
  }
  void u32(std::uint32_t v) {
    entry_.clear();
    put_u32(entry_, v);
    write(entry_);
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

  base::FileWriter file_;
  std::string entry_;
  std::error_code error_;
};

// Appends one segment entry: key, id count, ids.
void append_entry(std::string& out, NgramKey key, std::span<const DocId> ids) {
  put_u32(out, key);
  put_u32(out, static_cast<std::uint32_t>(ids.size()));
  for (const DocId id : ids) put_u32(out, id);
}

// A spilled segment: its file, open for the merge, and where each store
// shard's entries begin in it (one more offset: the end of the last).
struct SpillFile {
  base::UniqueFd fd;
  fs::path path;
  std::vector<std::uint64_t> shard_offsets;
};

// Buffered reads of one byte range of a segment file (one store shard's
// entries) with a one-entry look-ahead. Reads at offsets, so that several
// threads read one file at once.
class RangeReader {
 public:
  RangeReader(const SpillFile& file, std::uint64_t begin, std::uint64_t end)
      : file_(&file), next_(begin), end_(end), buffer_(std::min<std::uint64_t>(end - begin, kReadBufferSize)) {}

  // Reads the next entry into the look-ahead; none left leaves it empty.
  std::expected<void, IndexError> advance() {
    has_head_ = false;
    if (start_ == filled_ && next_ == end_) return {};
    unsigned char b[8];
    if (auto r = read_exact(b, 8); !r) return r;
    head_key_ = get_u32(b);
    const std::uint32_t count = get_u32(b + 4);
    // A count the range cannot hold is a damaged file, not an allocation.
    if (std::uint64_t{count} * 4 > (end_ - next_) + (filled_ - start_))
      return std::unexpected(IndexError::io(std::make_error_code(std::errc::io_error),
                                            "unexpected end of spill file " + file_->path.string()));
    head_ids_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      unsigned char id[4];
      if (auto r = read_exact(id, 4); !r) return r;
      head_ids_[i] = get_u32(id);
    }
    has_head_ = true;
    return {};
  }

  bool has_head() const { return has_head_; }
  NgramKey head_key() const { return head_key_; }
  const std::vector<DocId>& head_ids() const { return head_ids_; }

 private:
  std::expected<void, IndexError> read_exact(unsigned char* out, std::size_t n) {
    while (n > 0) {
      if (start_ == filled_) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - next_));
        ssize_t got = 0;
        if (want > 0) {
          do got = ::pread(file_->fd.get(), buffer_.data(), want, static_cast<off_t>(next_));
          while (got < 0 && errno == EINTR);
        }
        if (got < 0) return std::unexpected(errno_error());
        if (got == 0)
          return std::unexpected(IndexError::io(std::make_error_code(std::errc::io_error),
                                                "unexpected end of spill file " + file_->path.string()));
        next_ += static_cast<std::uint64_t>(got);
        start_ = 0;
        filled_ = static_cast<std::size_t>(got);
      }
      const std::size_t take = std::min(n, filled_ - start_);
      std::memcpy(out, buffer_.data() + start_, take);
      start_ += take;
      out += take;
      n -= take;
    }
    return {};
  }

  const SpillFile* file_;
  std::uint64_t next_;
  std::uint64_t end_;
  std::vector<unsigned char> buffer_;
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
  NgramKey head_key_ = 0;
  std::vector<DocId> head_ids_;
  bool has_head_ = false;
};

// The merge of one store shard: its range of every segment and its part of
// the map's remainder, as (key, ascending distinct ids) in key order.
class ShardMerge {
 public:
  ShardMerge(const std::vector<SpillFile>& files, std::size_t shard, SpillPostingMap& memory) {
    memory.drain_sorted([&](NgramKey key, std::span<DocId> ids) {
      memory_keys_.push_back(key);
      memory_ids_.insert(memory_ids_.end(), ids.begin(), ids.end());
      memory_ends_.push_back(memory_ids_.size());
    });
    readers_.reserve(files.size());
    for (const SpillFile& file : files) {
      const std::uint64_t begin = file.shard_offsets[shard];
      const std::uint64_t end = file.shard_offsets[shard + 1];
      if (begin < end) readers_.emplace_back(file, begin, end);
    }
  }

  // Reads every source's first entry.
  std::expected<void, IndexError> start() {
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      if (auto r = readers_[i].advance(); !r) return r;
      if (readers_[i].has_head()) heap_.emplace(readers_[i].head_key(), i);
    }
    if (!memory_keys_.empty()) heap_.emplace(memory_keys_.front(), memory_source());
    return {};
  }

  std::expected<bool, IndexError> next(NgramKey& key, std::vector<DocId>& ids) {
    ids.clear();
    if (heap_.empty()) return false;
    const NgramKey current = heap_.top().first;
    while (!heap_.empty() && heap_.top().first == current) {
      const std::size_t source = heap_.top().second;
      heap_.pop();
      if (auto r = take(source, ids); !r) return std::unexpected(std::move(r.error()));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    key = current;
    return true;
  }

 private:
  std::size_t memory_source() const { return readers_.size(); }

  // Appends the source's look-ahead to `ids` and moves it on.
  std::expected<void, IndexError> take(std::size_t source, std::vector<DocId>& ids) {
    if (source == memory_source()) {
      const std::size_t begin = memory_pos_ == 0 ? 0 : memory_ends_[memory_pos_ - 1];
      ids.insert(ids.end(), memory_ids_.begin() + static_cast<std::ptrdiff_t>(begin),
                 memory_ids_.begin() + static_cast<std::ptrdiff_t>(memory_ends_[memory_pos_]));
      if (++memory_pos_ < memory_keys_.size()) heap_.emplace(memory_keys_[memory_pos_], source);
      return {};
    }
    auto& reader = readers_[source];
    const auto& values = reader.head_ids();
    ids.insert(ids.end(), values.begin(), values.end());
    if (auto r = reader.advance(); !r) return r;
    if (reader.has_head()) heap_.emplace(reader.head_key(), source);
    return {};
  }

  std::vector<RangeReader> readers_;
  std::vector<NgramKey> memory_keys_;
  std::vector<std::size_t> memory_ends_;
  std::vector<DocId> memory_ids_;
  std::size_t memory_pos_ = 0;
  using HeapItem = std::pair<NgramKey, std::size_t>;
  std::priority_queue<HeapItem, std::vector<HeapItem>, std::greater<>> heap_;
};

// One shard's merged lists as encoded records, or the error that ended them.
struct EncodedShard {
  EncodedPostingBatch batch;
  std::optional<IndexError> error;
};

}  // namespace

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

// --- SpillPostingBuffer ----------------------------------------------------

SpillPostingBuffer::SpillPostingBuffer(SpillPostingBuffer&& other) noexcept
    : size_(other.size_), capacity_(other.capacity_) {
  if (other.is_inline()) {
    std::memcpy(inline_, other.inline_, sizeof inline_);
  } else {
    heap_ = other.heap_;
  }
  other.size_ = 0;
  other.capacity_ = kInline;
}

SpillPostingBuffer& SpillPostingBuffer::operator=(SpillPostingBuffer&& other) noexcept {
  if (this != &other) {
    this->~SpillPostingBuffer();
    new (this) SpillPostingBuffer(std::move(other));
  }
  return *this;
}

SpillPostingBuffer::~SpillPostingBuffer() {
  if (!is_inline()) std::free(heap_);
  capacity_ = kInline;
  size_ = 0;
}

void SpillPostingBuffer::push_back(DocId id) {
  if (size_ == capacity_) {
    const std::uint32_t next = is_inline() ? 8 : capacity_ * 2;
    auto* grown = static_cast<DocId*>(std::malloc(sizeof(DocId) * next));
    if (grown == nullptr) throw std::bad_alloc();
    std::memcpy(grown, data(), sizeof(DocId) * size_);
    if (!is_inline()) std::free(heap_);
    heap_ = grown;
    capacity_ = next;
  }
  data()[size_++] = id;
}

// --- MergedPostings --------------------------------------------------------

struct MergedPostings::State {
  // Declared first so that it is destroyed last, after the files are closed.
  SpillDirectory spill_dir;
  std::vector<SpillFile> files;
  std::vector<SpillPostingMap> memory;  // the map's remainder, per store shard
  // `next`: the shard being merged.
  std::size_t shard = 0;
  std::optional<ShardMerge> current;
  // `next_batch`: shards merged and encoded on worker threads.
  std::unique_ptr<OrderedParallel<EncodedShard>> encoder;
  std::size_t encode_threads = 1;
  std::size_t merged = 0;  // batches handed out
  bool failed = false;

  std::expected<ShardMerge, IndexError> merge_of(std::size_t index) {
    ShardMerge merge(files, index, memory[index]);
    if (auto r = merge.start(); !r) return std::unexpected(std::move(r.error()));
    return merge;
  }

  void encode(std::size_t index, EncodedShard& out) {
    out.batch.clear();
    auto merge = merge_of(index);
    if (!merge) {
      out.error = std::move(merge.error());
      return;
    }
    NgramKey key;
    std::vector<DocId> ids;
    for (;;) {
      auto got = merge->next(key, ids);
      if (!got) {
        out.error = std::move(got.error());
        return;
      }
      if (!*got) return;
      out.batch.add(key, ids);
    }
  }
};

MergedPostings::MergedPostings(std::unique_ptr<State> state) : state_(std::move(state)) {}
MergedPostings::MergedPostings(MergedPostings&&) noexcept = default;
MergedPostings& MergedPostings::operator=(MergedPostings&&) noexcept = default;
MergedPostings::~MergedPostings() = default;

const fs::path& MergedPostings::spill_dir() const { return state_->spill_dir.path(); }

std::expected<bool, IndexError> MergedPostings::next(NgramKey& key, std::vector<DocId>& ids) {
  ids.clear();
  auto& s = *state_;
  while (!s.failed && s.shard < s.memory.size()) {
    if (!s.current) {
      auto merge = s.merge_of(s.shard);
      if (!merge) {
        s.failed = true;
        return std::unexpected(std::move(merge.error()));
      }
      s.current.emplace(std::move(*merge));
    }
    auto got = s.current->next(key, ids);
    if (!got) s.failed = true;
    if (!got || *got) return got;
    s.current.reset();
    ++s.shard;
  }
  return false;
}

std::expected<bool, IndexError> MergedPostings::next_batch(EncodedPostingBatch& batch) {
  auto& s = *state_;
  if (s.failed) return false;
  if (!s.encoder) {
    // What the reading phase freed goes back before the merge allocates.
    ::malloc_trim(0);
    s.encoder = std::make_unique<OrderedParallel<EncodedShard>>(
        s.memory.size(), s.encode_threads,
        [&s](std::size_t index, EncodedShard& out) { s.encode(index, out); });
  }
  EncodedShard shard;
  if (!s.encoder->next(shard)) return false;
  if (shard.error) {
    s.failed = true;
    return std::unexpected(std::move(*shard.error));
  }
  batch = std::move(shard.batch);
  // The remainder's lists and the reading phase's freed pages: back to the
  // system as the merge goes, rather than kept beside the writer's.
  if (++s.merged % kTrimEveryShards == 0) ::malloc_trim(0);
  return true;
}

// --- SpillableIndex --------------------------------------------------------

// --- SpillPostingMap -------------------------------------------------------

std::size_t SpillPostingMap::home(NgramKey key) const {
  return static_cast<std::size_t>(mix64(seed_ ^ key)) & (slots_.size() - 1);
}

void SpillPostingMap::grow() {
  std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
  std::swap(old, slots_);
  const std::size_t mask = slots_.size() - 1;
  for (Slot& from : old) {
    if (from.ids.size() == 0) continue;
    std::size_t i = home(from.key);
    while (slots_[i].ids.size() != 0) i = (i + 1) & mask;
    slots_[i].key = from.key;
    slots_[i].ids = std::move(from.ids);
  }
}

std::uint64_t SpillPostingMap::add(NgramKey key, DocId doc) {
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(key);; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    const std::uint32_t before = slot.ids.size();
    if (before == 0) {
      slot.key = key;
      slot.ids = SpillPostingBuffer(doc);
      ++count_;
      return kSpillCostNewEntry;
    }
    if (slot.key == key) {
      slot.ids.push_back(doc);
      if (before == 4) return kSpillCostLeaveInline;
      return before > 4 ? kSpillCostHeapId : 0;
    }
  }
}

std::vector<std::pair<NgramKey, SpillPostingBuffer>> SpillPostingMap::take_sorted() {
  std::vector<std::pair<NgramKey, SpillPostingBuffer>> out;
  out.reserve(count_);
  for (Slot& slot : slots_)
    if (slot.ids.size() != 0) out.emplace_back(slot.key, std::move(slot.ids));
  *this = SpillPostingMap(seed_);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void SpillPostingMap::drain_sorted(const std::function<void(NgramKey, std::span<DocId>)>& fn) {
  // Sorting (key, slot) pairs moves 8 bytes an entry, not the buffers.
  std::vector<std::uint64_t> order;
  order.reserve(count_);
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].ids.size() != 0) order.push_back(std::uint64_t{slots_[i].key} << 32 | i);
  std::sort(order.begin(), order.end());
  for (const std::uint64_t entry : order) {
    Slot& slot = slots_[static_cast<std::uint32_t>(entry)];
    fn(slot.key, slot.ids.values());
  }
  *this = SpillPostingMap(seed_);
}

// --- SpillableIndex --------------------------------------------------------

SpillableIndex::SpillableIndex(SpillDirectory dir, std::uint64_t memory_limit, std::unique_ptr<NgramHasher> hasher,
                               SpillBuildContext context, std::uint64_t floor)
    : spill_dir_(std::move(dir)),
      memory_limit_(std::max(memory_limit, floor)),
      hasher_(std::move(hasher)),
      context_(std::move(context)),
      shards_(new Shard[kShards]) {
  for (std::size_t i = 0; i < kShards; ++i) shards_[i].map = SpillPostingMap(thread_generator()());
}

SpillableIndex::~SpillableIndex() = default;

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
  const auto doc = static_cast<DocId>(documents_.size());
  documents_.emplace_back(path);
  return doc;
}

std::expected<void, IndexError> SpillableIndex::insert_postings(DocId doc, std::span<const NgramKey> keys) {
  // A large document (hundreds of thousands of keys) is filed in parts,
  // each followed by the limit check, so that readers filing large
  // documents at once cannot carry the map far past the limit.
  constexpr std::size_t kKeysPerPart = 8192;
  std::size_t begin = 0;
  do {
    const std::size_t end = std::min(keys.size(), begin + kKeysPerPart);
    file_part(doc, keys.subspan(begin, end - begin));
    if (auto r = maybe_spill(); !r) return r;
    begin = end;
  } while (begin < keys.size());
  return {};
}

void SpillableIndex::file_part(DocId doc, std::span<const NgramKey> keys) {
  std::uint64_t cost = 0;
  {
    std::shared_lock epoch(epoch_);
    // Ascending keys come in runs per shard: one lock per run.
    constexpr std::size_t kAhead = 8;
    std::size_t i = 0;
    while (i < keys.size()) {
      const std::size_t shard = shard_of(keys[i]);
      std::size_t end = i + 1;
      while (end < keys.size() && shard_of(keys[end]) == shard) ++end;
      SpillPostingMap& map = shards_[shard].map;
      std::lock_guard lock(shards_[shard].mutex);
      for (; i < end; ++i) {
        if (i + kAhead < end) map.prefetch(keys[i + kAhead]);
        cost += map.add(keys[i], doc);
      }
    }
  }
  estimated_bytes_.fetch_add(cost, std::memory_order_relaxed);
}

std::expected<void, IndexError> SpillableIndex::maybe_spill() {
  if (estimated_bytes_.load(std::memory_order_relaxed) < memory_limit_) return {};
  // One segment is written at a time: a worker that crosses the limit while
  // another writes waits here, so that fast readers cannot queue up full
  // maps beside the one being written.
  std::lock_guard writing(spill_mutex_);
  PostingMap taken;
  taken.reserve(kShards);
  bool empty = true;
  {
    std::unique_lock epoch(epoch_);
    // Workers that crossed the limit together: the first one spills, the
    // others find the estimate reset and write no sliver of a segment.
    if (estimated_bytes_.load(std::memory_order_relaxed) < memory_limit_) return {};
    for (std::size_t i = 0; i < kShards; ++i) {
      empty = empty && shards_[i].map.empty();
      taken.push_back(std::exchange(shards_[i].map, SpillPostingMap(thread_generator()())));
    }
    estimated_bytes_.store(0, std::memory_order_relaxed);
  }
  if (empty) return {};
  auto written = write_segment(std::move(taken));
  // The written map is freed: its pages go back to the system, so that the
  // allocator does not keep them beside the next map.
  ::malloc_trim(0);
  return written;
}

std::expected<void, IndexError> SpillableIndex::write_segment(PostingMap map) {
  const std::uint64_t number = next_segment_.fetch_add(1);
  std::string name = std::to_string(number);
  if (name.size() < 8) name.insert(0, 8 - name.size(), '0');
  const fs::path path = spill_dir_.path() / ("segment_" + name + ".bin");

  std::size_t entries = 0;
  for (const auto& shard : map) entries += shard.size();

  SegmentWriter writer;
  if (auto r = writer.create(path); !r)
    return std::unexpected(std::move(r.error()).context("failed to create spill file: " + path.string()));
  writer.u32(static_cast<std::uint32_t>(entries));
  // Shards hold disjoint, increasing key ranges: sorted shard by shard is
  // sorted overall. Shards are encoded on several threads, so that the
  // readers, which fill the next map meanwhile, rarely wait for the write;
  // each shard is freed once encoded.
  OrderedParallel<std::string> encoded(map.size(), spill_encode_threads(), [&map](std::size_t shard, std::string& out) {
    out.clear();
    map[shard].drain_sorted([&](NgramKey key, std::span<DocId> ids) {
      std::sort(ids.begin(), ids.end());
      append_entry(out, key, ids);
    });
  });
  // Where each shard's entries begin: the merge reads shards apart.
  std::vector<std::uint64_t> offsets;
  offsets.reserve(map.size() + 1);
  std::uint64_t offset = 4;
  for (std::string bytes; encoded.next(bytes);) {
    offsets.push_back(offset);
    offset += bytes.size();
    writer.write(bytes);
  }
  offsets.push_back(offset);
  if (auto r = writer.finish(); !r) return r;
  std::lock_guard lock(segments_mutex_);
  segments_.push_back(path);
  segment_offsets_.push_back(std::move(offsets));
  return {};
}

std::expected<std::optional<DocId>, IndexError> SpillableIndex::insert_document_ngrams(
    std::string_view text, std::vector<NgramKey>& scratch, std::string_view path) {
  TextRuleAccumulator rule(*hasher_, scratch);
  rule.add_text(text);
  if (!rule.finish()) return std::nullopt;
  const DocId doc = register_document(path);
  auto filed = insert_postings(doc, scratch);
  release_large_scratch(scratch);
  if (!filed) return std::unexpected(std::move(filed.error()));
  return doc;
}

std::vector<fs::path> SpillableIndex::segments() const {
  std::lock_guard lock(segments_mutex_);
  return segments_;
}

std::size_t SpillableIndex::document_count() const {
  std::lock_guard lock(documents_mutex_);
  return documents_.size();
}

std::expected<SpillableIndex::Finished, IndexError> SpillableIndex::into_merged_postings(
    std::unique_ptr<SpillableIndex> store) {
  auto state = std::make_unique<MergedPostings::State>();
  state->spill_dir = std::move(store->spill_dir_);
  std::vector<fs::path> segments;
  std::vector<std::vector<std::uint64_t>> offsets;
  {
    std::lock_guard lock(store->segments_mutex_);
    segments = std::move(store->segments_);
    offsets = std::move(store->segment_offsets_);
  }
  {
    std::unique_lock epoch(store->epoch_);
    state->memory.reserve(kShards);
    for (std::size_t i = 0; i < kShards; ++i) state->memory.push_back(std::move(store->shards_[i].map));
  }

  state->encode_threads = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(store->memory_limit_ / kMergeBytesPerThread, 1, available_parallelism()));
  state->files.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    base::UniqueFd fd(::open(segments[i].c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_error().context("failed to open spill file: " + segments[i].string()));
    state->files.push_back(SpillFile{std::move(fd), segments[i], std::move(offsets[i])});
  }

  Finished finished{{}, std::string(store->hasher_->id()), MergedPostings(std::move(state))};
  {
    std::lock_guard lock(store->documents_mutex_);
    finished.documents = std::move(store->documents_);
  }
  return finished;
}

}  // namespace varno
